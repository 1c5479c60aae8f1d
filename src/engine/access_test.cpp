/*
 * Drives the engine's access decisions with hand-made accesses and checks what they leave on a
 * fake host: its ordered call list, saved alerts, stored state, notifications and log. A test sets
 * up processes, signatures, baits and tier responses, hands them over with configure(), passes
 * accesses to HandleAccess and reads the host's records. Settings therefore have to be complete
 * before configure(). Decisions also start tasks that run beside the test, so what an autopsy
 * leads to is checked after settle() has joined them, and saved alerts are mostly matched by
 * content or id. Several table tests build a clock, host and engine per case, so that incidents
 * and frozen records don't carry over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/timeline.h"
#include "base/timex.h"
#include "engine/testing/browsers.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;
using namespace std::chrono_literals;

const std::string kSeed = R"(C:\Users\alex\Documents\seed.txt)";
const std::string kKeys = R"(C:\Users\alex\Documents\keys.txt)";
const std::string kStealer = R"(C:\Users\alex\Downloads\x.exe)";
// A process is identified by its pid together with its creation time. Tests that reuse the pid
// shift the time by one, so 4242 created at 5001 is a different process from 4242 created at 5000.
constexpr std::uint32_t kPID = 4242;
constexpr std::int64_t kCreated = 5000;

// Starts from two baits, a critical tier that freezes and kills, and one running program with no
// signature set up for it. The engine is not configured here, so a test can still change cfg or
// the host before its own configure().
class Decisions : public EngineFixture {
 protected:
  // The base SetUp has to run first, because the baits, cfg and host filled in below belong to it.
  // A test that wants other critical responses overwrites the entry made here before it
  // configures.
  void SetUp() override {
    EngineFixture::SetUp();
    addBait("seed-phrase", "Seed phrase", kSeed);
    addBait("keys", "Keys", kKeys);
    cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill"};
    host.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 0});
  }
  // Stamps the access with the fixture's clock and leaves fields such as Created, UserID, Alias
  // and Exited at their defaults. Image does not follow pid: a call that passes another pid alone
  // still names the stealer as the program. A test with a clock of its own must replace Time.
  detect::Access access(detect::Op op, const std::string& path, std::uint32_t pid = kPID,
                        const std::string& image = kStealer) {
    detect::Access a;
    a.Time = clock.Now();
    a.Op = op;
    a.Path = path;
    a.PID = pid;
    a.Image = image;
    a.User = R"(PC\alex)";
    return a;
  }
  // Joins every task the decisions started (autopsies, evidence looks).
  void settle() { eng.reset(); }
  // Gives the position in the host's call list of the first call with this name, and with these
  // arguments unless args is empty. A missing call gives -1, which is smaller than every real
  // position, so an order check such as EXPECT_LT(freeze, verify) would pass for a freeze that did
  // not happen. That is why the order checks on freezes and kills also test for >= 0.
  int firstCall(const std::string& op, const std::string& args = "") {
    auto calls = host.Calls();
    for (std::size_t i = 0; i < calls.size(); i++) {
      if (calls[i].op == op && (args.empty() || calls[i].args == args)) return static_cast<int>(i);
    }
    return -1;
  }
  // Matches a part of a line, so a test can leave out the pid, path or wording around the phrase
  // it cares about.
  bool logged(const std::string& part) {
    auto log = host.Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  // Evidence tasks save copies of an alert beside the decisions, so saves are matched by
  // content, never by their order.
  bool savedAny(const std::function<bool(const alerts::Alert&)>& pred) {
    // Read once, so that begin and end belong to the same list even while a task is still saving.
    auto saved = host.Saved();
    return std::any_of(saved.begin(), saved.end(), pred);
  }
  // An alert saved several times, by its decision and then by evidence tasks, counts once here.
  // The size is thus the number of alerts, not of saves.
  std::set<std::string> savedIDs() {
    std::set<std::string> ids;
    for (const auto& a : host.Saved()) ids.insert(a.ID);
    return ids;
  }
  // One read of the seed phrase by the stealer on an engine of its own over that host, with the
  // critical tier's responses given; the engine's tasks are joined when it returns.
  void readOnce(testing::FakeHost& fhost, testing::FakeClock& fclock, const std::vector<config::Action>& responses) {
    // Changes a copy, so the responses of one case don't reach cfg and through it the next case.
    config::Config settings = cfg;
    settings.Responses[std::string(config::TierCritical)] = responses;
    // A local engine: its destruction at the end of this function is what joins the tasks, and the
    // host and clock passed in must outlive it.
    testing::TestEngine e(fhost, fclock);
    e.Configure(settings, state);
    auto a = access(detect::Op::Read, kSeed);
    // access() stamped the fixture's clock, while this engine runs on fclock. Left alone, the
    // access would carry a time from another clock.
    a.Time = fclock.Now();
    e.HandleAccess(a);
  }
  // EXPECT_FALSE reports an empty list but doesn't stop the test, so a default alert is returned
  // in that case: back() on an empty vector is undefined. The last save may be an evidence task's
  // copy of an alert rather than the decision's own save.
  alerts::Alert lastSaved() {
    auto saved = host.Saved();
    EXPECT_FALSE(saved.empty());
    return saved.empty() ? alerts::Alert{} : saved.back();
  }
};

// Puts the outcome into the word: a freeze that failed followed by an isolate that worked gives
// {"freeze!", "isolate"}. One comparison then covers the order, the number and the success of the
// results.
std::vector<std::string> words(const alerts::Alert& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Actions) out.push_back(r.Action + (r.OK ? "" : "!"));
  return out;
}

// The reader goes on running while its signature is being checked, so the freeze has to come
// first. The test reads the records twice: before settle() for what the decision itself did, and
// after it for the autopsy and the kill that waits for it.
TEST_F(Decisions, PlainStealerIsFrozenBeforeTheSignatureCheckAndKilledAfterTheAutopsy) {
  configure();
  auto read = access(detect::Op::Read, kSeed);
  // Keeps a second pointer to the timeline, because read is moved into HandleAccess on the next
  // line and can't be asked for it afterwards.
  auto timing = read.Timing = std::make_shared<Timeline>();
  eng->HandleAccess(std::move(read));
  EXPECT_TRUE(timing->Has("frozen")) << "the freeze is on the road's timeline";
  int freeze = firstCall("SuspendTree", std::to_string(kPID));
  int verify = firstCall("Verify", kStealer);
  ASSERT_GE(freeze, 0);
  ASSERT_GE(verify, 0);
  EXPECT_LT(freeze, verify) << "frozen before the signature check";
  EXPECT_EQ(host.SuspendedAs(kPID), kCreated) << "frozen as the process the decision judged";

  auto a = lastSaved();
  EXPECT_EQ(a.Kind, "read");
  EXPECT_EQ(a.Tier, config::TierCritical);
  EXPECT_EQ(a.Status, "open");
  // The kill is already listed in the alert although it still has to wait for the autopsy; its
  // detail says so. That it really ran, and in which order, is checked after settle().
  EXPECT_EQ(words(a), (std::vector<std::string>{"freeze", "kill"}));
  EXPECT_EQ(a.Actions[0].Detail, "1 process(es) frozen");
  EXPECT_EQ(a.Actions[1].Detail, "once the evidence was saved");
  // Only the first 15 characters are compared, as two ids made for the same time may differ after
  // them.
  EXPECT_EQ(a.ID.substr(0, 15), alerts::NewID(a.Time).substr(0, 15)) << "the id carries the decision time";
  auto st = host.State();
  ASSERT_EQ(st.Frozen.size(), 1u);
  EXPECT_EQ(st.Frozen[0].AlertID, a.ID);
  EXPECT_EQ(st.Frozen[0].CreateTime, kCreated);
  EXPECT_EQ(st.Frozen[0].Since, a.Time) << "one decision time for the alert and its records";
  EXPECT_EQ(host.Count("Hold"), 1);
  EXPECT_LT(firstCall("Hold"), firstCall("SaveAlert")) << "the alert went out before its hold was whole";
  EXPECT_EQ(host.Desktop().size(), 1u);

  // The engine is gone from here on, but the host's call list stays and now holds what the tasks
  // did as well.
  settle();
  int autopsy = firstCall("Autopsy");
  int kill = firstCall("KillTree", std::to_string(kPID));
  ASSERT_GE(autopsy, 0);
  ASSERT_GE(kill, 0);
  EXPECT_LT(autopsy, kill) << "ended only once the evidence was saved";
}

// A test request that matches the reader's pid and creation time changes the road: the freeze
// leaves no Hold and no frozen record behind, and the autopsy and the end of the reader happen
// before HandleAccess returns. The alert lists the freeze alone, although KillTree was called too.
TEST_F(Decisions, SelfTestFreezesRunsTheAutopsyAtOnceAndEndsTheReader) {
  host.SetTest(TestRequest{.PID = kPID, .Nonce = "n", .Since = clock.Now(), .CreateTime = kCreated});
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  // Before any task is joined: the test's autopsy ran on the caller's thread.
  EXPECT_EQ(host.Count("Autopsy"), 1);
  EXPECT_EQ(host.Count("ClearTest"), 1);
  EXPECT_GE(firstCall("KillTree", std::to_string(kPID)), 0);
  EXPECT_EQ(host.Count("Hold"), 0);
  auto a = lastSaved();
  EXPECT_EQ(a.Kind, "test");
  EXPECT_TRUE(a.Test);
  EXPECT_EQ(words(a), (std::vector<std::string>{"freeze"}));
  EXPECT_TRUE(host.State().Frozen.empty()) << "the test's frozen records are removed";
}

// The request names creation time 4999 while the process that holds the pid has 5000. With the pid
// alone compared, a real reader that got this number later would be handled as the self-test, and
// the pending request would be used up.
TEST_F(Decisions, SelfTestOfAnEarlierProcessWithThePidIsNoTest) {
  host.SetTest(TestRequest{.PID = kPID, .Nonce = "n", .Since = clock.Now(), .CreateTime = kCreated - 1});
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  EXPECT_EQ(host.Count("ClearTest"), 0);
  EXPECT_FALSE(savedAny([](const alerts::Alert& a) { return a.Test; })) << "a reused pid is never the test reader";
}

// A signed program under Program Files rates as info for this read. The alert is still saved, so
// there is a record, but with the status "noted", no actions and no message to the desktop or
// phone.
TEST_F(Decisions, QuietInfoReadIsNotedWithoutTelling) {
  const std::string app = R"(C:\Program Files\Notes\notes.exe)";
  host.Add({.pid = 600, .created = 7, .image = app});
  host.Sign(app, "Notes Ltd");
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed, 600, app));
  // Joined before the zero counts below: without this, a count of 0 could just mean that an
  // autopsy had not started yet.
  settle();
  auto a = lastSaved();
  EXPECT_EQ(a.Tier, config::TierInfo);
  EXPECT_EQ(a.Status, "noted");
  EXPECT_TRUE(a.Actions.empty());
  EXPECT_TRUE(host.Desktop().empty());
  EXPECT_TRUE(host.Phone().empty());
  EXPECT_EQ(host.Count("Autopsy"), 0);
  EXPECT_EQ(host.Count("SuspendTree"), 0);
  EXPECT_TRUE(logged("which looks legitimate: noted quietly"));
}

// The twelve hours count from the read that was told, not from the latest one. The third read
// comes 2 h after the second but 13 h after the first, and it is told again; were the quiet
// repeats to restart the period, a program reading often enough would not be reported a second
// time.
TEST_F(Decisions, RepeatReadIsToldAgainOnlyAfterTwelveHours) {
  const std::string app = R"(C:\Users\alex\AppData\Local\Tool\tool.exe)";
  host.Add({.pid = 700, .created = 8, .image = app});
  host.Sign(app, "Tool Ltd");
  configure();
  struct Step {
    std::string name;
    std::chrono::hours after;
    std::size_t told;
  };
  // The hours are steps from the previous read: 0, then 11, then 2 more makes 13. The last number
  // is the running total of desktop messages, not those of the step.
  const Step steps[] = {{"first read", 0h, 1}, {"11 h later", 11h, 1}, {"13 h after the first", 2h, 2}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.after);
    // Counted before each read, so the check asks for exactly one new alert id per read, told or
    // not.
    std::size_t before = savedIDs().size();
    eng->HandleAccess(access(detect::Op::Read, kSeed, 700, app));
    EXPECT_EQ(savedIDs().size(), before + 1) << "saved every time";
    EXPECT_EQ(lastSaved().Tier, config::TierWarn);
    EXPECT_EQ(host.Desktop().size(), s.told);
  }
  EXPECT_TRUE(logged("repeat of " + app + " reading seed-phrase, not notified again"));
}

// The same signed program rates as info in the quiet read above. Nothing but Alias differs here,
// so the critical tier, the evasion mark and the freeze all come from the second name.
TEST_F(Decisions, HardLinkReadIsCriticalEvasion) {
  const std::string app = R"(C:\Program Files\Notes\notes.exe)";
  host.Add({.pid = 600, .created = 7, .image = app});
  host.Sign(app, "Notes Ltd");
  configure();
  auto a = access(detect::Op::Read, kSeed, 600, app);
  a.Alias = R"(C:\Users\alex\AppData\Local\Temp\s.txt)";
  eng->HandleAccess(a);
  auto got = lastSaved();
  EXPECT_EQ(got.Tier, config::TierCritical);
  EXPECT_TRUE(got.Verdict.Evasion);
  ASSERT_FALSE(got.Verdict.Reasons.empty());
  EXPECT_TRUE(got.Verdict.Reasons[0].starts_with("it read this through a second name it gave the file (" + a.Alias))
      << got.Verdict.Reasons[0];
  EXPECT_EQ(words(got), (std::vector<std::string>{"freeze", "kill"}));
}

// A signature check that did not finish, as the host reports it.
provenance::Result slowSignature() {
  provenance::Result slow;
  slow.Unknown = true;
  slow.Unchecked = "slow";
  slow.Error = "not checked: slow";
  return slow;
}

// A program standing where the bait's genuine app installs gets a second, longer check when the
// first doesn't finish, and it stays frozen meanwhile. For that time it is listed under Pending in
// the state, and the entry has to go when the decision ends, whatever the check found.
TEST_F(Decisions, SlowOwnerCheckListsTheFrozenAsPendingThenRemovesThem) {
  // Exodus installs per person under Local AppData.
  const std::string exodus = R"(C:\Users\alex\AppData\Local\exodus\exodus.exe)";
  cfg.User = testing::Person();
  addBait("exodus", "Exodus wallet", R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)");
  host.Add({.pid = 800, .created = 9, .image = exodus});
  host.SetSignature(exodus, slowSignature());
  std::vector<config::FrozenProcess> pendingDuring;
  // Copies the list from inside the long check, the one moment at which it is filled: by the time
  // HandleAccess returns, Pending is empty again. It is set before the access so that the check
  // finds it.
  host.OnVerifyWithin([&](const std::string&) { pendingDuring = host.State().Pending; });
  configure();
  eng->HandleAccess(access(detect::Op::Read, R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)", 800, exodus));
  ASSERT_EQ(host.Count("VerifyWithin"), 1);
  EXPECT_LT(firstCall("SuspendTree", "800"), firstCall("VerifyWithin")) << "frozen before the long check";
  EXPECT_EQ(host.SuspendedAs(800), 9) << "frozen as the process the decision judged";
  ASSERT_EQ(pendingDuring.size(), 1u);
  EXPECT_EQ(pendingDuring[0].PID, 800u);
  EXPECT_EQ(pendingDuring[0].CreateTime, 9);
  EXPECT_TRUE(host.State().Pending.empty()) << "removed when the decision ends";
  EXPECT_EQ(eng->PartsForTesting().longChecks.LongChecks(), 0) << "the slot is given back";
  auto a = lastSaved();
  EXPECT_EQ(a.Tier, config::TierCritical);
  ASSERT_EQ(a.Verdict.Reasons.size(), 2u);
  EXPECT_EQ(a.Verdict.Reasons[0],
            "exodus.exe is where the genuine app installs, but VEQ couldn't check its signature even in 30s: it "
            "isn't let go on its place alone");
}

// The file name matches the genuine app but the folder doesn't. The long check is granted by
// place, so this program is frozen and judged critical without one, and its first reason must not
// say that it sits where the app installs.
TEST_F(Decisions, SlowCheckOfALookAlikeOutsideTheAppsFolderIsNotRepeated) {
  const std::string lookAlike = R"(C:\Users\alex\Downloads\exodus.exe)";
  cfg.User = testing::Person();
  addBait("exodus", "Exodus wallet", R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)");
  host.Add({.pid = 800, .created = 9, .image = lookAlike});
  host.SetSignature(lookAlike, slowSignature());
  configure();
  eng->HandleAccess(access(detect::Op::Read, R"(C:\Users\alex\AppData\Roaming\Exodus\seed.seco)", 800, lookAlike));
  EXPECT_EQ(host.Count("VerifyWithin"), 0) << "not where Exodus installs: no long check";
  EXPECT_GE(firstCall("SuspendTree", "800"), 0);
  EXPECT_TRUE(host.State().Pending.empty());
  auto a = lastSaved();
  EXPECT_EQ(a.Tier, config::TierCritical);
  ASSERT_FALSE(a.Verdict.Reasons.empty());
  EXPECT_FALSE(a.Verdict.Reasons[0].starts_with("exodus.exe is where the genuine app installs"))
      << a.Verdict.Reasons[0];
}

// On the fake clock the reads fall at 0 s, at 60 s twice and at 181 s. The one at 60 s adds a
// second bait to the open alert without a new freeze or message; the last one lies outside the
// window and gets an alert of its own.
TEST_F(Decisions, LaterHitWithinTheWindowJoinsTheAlert) {
  // Freeze only: no autopsy ends the reader while the test goes on.
  cfg.Responses[std::string(config::TierCritical)] = {"freeze"};
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  clock.Advance(60s);
  eng->HandleAccess(access(detect::Op::Read, kKeys));
  ASSERT_EQ(savedIDs().size(), 1u) << "no new alert";
  // Looks for some save that holds both baits, as the tasks may have saved copies of the alert in
  // between.
  EXPECT_TRUE(savedAny([](const alerts::Alert& a) { return a.Baits.size() == 2 && a.Baits[1].Path == kKeys; }));
  EXPECT_EQ(host.Desktop().size(), 1u) << "not told again";
  EXPECT_EQ(host.Count("SuspendTree"), 1);

  // The same hit again, in another letter case, changes nothing.
  eng->HandleAccess(access(detect::Op::Read, str::ToUpper(kKeys)));
  EXPECT_FALSE(savedAny([](const alerts::Alert& a) { return a.Baits.size() > 2; }));

  // After the window a new decision starts.
  clock.Advance(121s);
  // This is 121 s after the latest hit and 181 s after the first. The bait is one the earlier
  // alert already holds, so the new id comes from the time that passed and not from a new path.
  eng->HandleAccess(access(detect::Op::Read, kKeys));
  EXPECT_EQ(savedIDs().size(), 2u);
}

// The event log can deliver a read after the autopsy ended the reader: it joins the reader's
// alert when the access names the reader's creation time, while a new program on the reused pid,
// or a pid that nothing ties to the reader, gets an alert of its own.
TEST_F(Decisions, LateReadAfterTheReaderEndedJoinsItsAlert) {
  struct Case {
    std::string name;
    bool reused;
    bool named;  // the late access carries the reader's creation time
    std::size_t alerts;
  };
  // In the second case the late access still carries the reader's pid and image, and yet it gets
  // its own alert: without the creation time nothing proves that the ended process did the
  // reading. The two cases that expect 2 alerts also expect 2 desktop messages.
  const Case cases[] = {{"ended by its autopsy", false, true, 1},
                        {"ended, and nothing names which process read", false, false, 2},
                        {"pid taken by another program", true, false, 2}};
  configure();  // the state the fresh engines below are configured with
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = kPID, .created = kCreated, .image = kStealer});
    testing::TestEngine e(fhost, fclock);
    e.Configure(cfg, state);
    auto a = access(detect::Op::Read, kSeed);
    a.Time = fclock.Now();
    e.HandleAccess(a);
    // The autopsy runs beside the test: wait until it has ended the reader.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (fhost.CreateTime(kPID) != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // The wait above gives up after 30 s, so an autopsy that doesn't end the reader fails here
    // instead of hanging the test.
    ASSERT_EQ(fhost.Count("KillTree"), 1);
    EXPECT_EQ(fhost.KilledAs(kPID), kCreated) << "ended as the process that was frozen";
    ASSERT_EQ(fhost.CreateTime(kPID), 0);
    // The new program takes the same pid with creation time 5001, one more than the reader's,
    // which is what tells them apart.
    if (c.reused) fhost.Add({.pid = kPID, .created = kCreated + 1, .image = R"(C:\Windows\notepad.exe)"});
    // A gap at which a running reader's next hit still joins its alert. A second alert below is
    // therefore due to who read, not to the time that passed.
    fclock.Advance(60s);
    auto late = access(detect::Op::Read, kKeys);
    late.Time = fclock.Now();
    late.Image = c.reused ? R"(C:\Windows\notepad.exe)" : kStealer;
    if (c.named) late.Created = kCreated;
    e.HandleAccess(late);
    std::set<std::string> ids;
    for (const auto& s : fhost.Saved()) ids.insert(s.ID);
    EXPECT_EQ(ids.size(), c.alerts);
    EXPECT_EQ(fhost.Desktop().size(), c.alerts);
  }
}

// Once the person lets a frozen reader go (resume, trust, release: its records go from the state),
// what it goes on with of the bait it was caught reading is that answer's: noted, never a new
// alert, however late the answer came. Another bait is a new catch.
TEST_F(Decisions, AReaderLetGoGoesOnWithoutANewAlert) {
  cfg.Responses[std::string(config::TierCritical)] = {"freeze"};
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  ASSERT_EQ(savedIDs().size(), 1u);
  ASSERT_EQ(host.Count("SuspendTree"), 1);
  // Another program's catch later on sweeps the incidents past their window.
  clock.Advance(10min);
  // A different pid and image, so this catch is an alert of its own and brings the totals to 2
  // alerts and 2 freezes, which the checks after the answer build on.
  host.Add({.pid = kPID + 1, .created = kCreated, .image = R"(C:\Users\alex\Downloads\y.exe)"});
  eng->HandleAccess(access(detect::Op::Read, kKeys, kPID + 1, R"(C:\Users\alex\Downloads\y.exe)"));
  ASSERT_EQ(savedIDs().size(), 2u);

  // The person answers: the reader's records are gone, and it reads on.
  auto st = host.State();
  // The answer reaches the engine solely as the absence of the reader's records in the state; its
  // alert is not touched. The record of the second catch stays, so the state is edited rather than
  // emptied.
  std::erase_if(st.Frozen, [](const config::FrozenProcess& f) { return f.PID == kPID; });
  host.SetState(st);
  clock.Advance(1s);
  // Three reads, to show that the answer is not used up by the first of them. Alerts and
  // SuspendTree calls both stay at the 2 they had before.
  for (int i = 0; i < 3; ++i) eng->HandleAccess(access(detect::Op::Read, kSeed));
  EXPECT_EQ(savedIDs().size(), 2u) << "the answered read raised a new alert";
  EXPECT_EQ(host.Count("SuspendTree"), 2) << "frozen again after the answer";
  EXPECT_TRUE(logged(fmt::format("(pid {}) went on with {} after you let it go", kPID, kSeed)));

  // A bait the answered alert is not about is decided afresh.
  eng->HandleAccess(access(detect::Op::Read, kKeys));
  EXPECT_EQ(savedIDs().size(), 3u);
}

// A reader that ended before the event log's record of its read was handled is still the program
// its open showed the instant road: a trusted one is matched by its rule, never taken for the kernel.
TEST_F(Decisions, AReaderEndedBeforeItWasNamedIsTheProgramItsOpenShowed) {
  config::IgnoreRule rule;
  rule.Path = kStealer;
  cfg.Ignore.push_back(rule);
  cfg.InstantFreeze = true;
  configure();
  // Asked while the process is still running, and the order matters: after Exit the access below
  // comes with an empty image, and the path seen here is what the ignore rule can still be matched
  // by.
  EXPECT_FALSE(eng->PartsForTesting().instant.Decide(kPID, kSeed).freeze);
  host.Exit(kPID);
  eng->HandleAccess(access(detect::Op::Read, kSeed, kPID, ""));
  // The message is built only if the check fails, that is when something was saved, so lastSaved()
  // isn't called on an empty list.
  EXPECT_TRUE(host.Saved().empty()) << lastSaved().Summary;
  EXPECT_TRUE(logged("ignored read of " + kSeed + " by " + kStealer));
}

TEST_F(Decisions, TheAccountMemoryIsClearedOnlyPastItsSize) {
  configure();
  struct Case {
    std::string name;
    std::size_t before;
    std::size_t after;
  };
  // The access adds one account of its own. With 4096 entries the memory is kept and grows to
  // 4097; with 4097 it is past its size, is emptied first and ends with the 1 new entry.
  const Case cases[] = {{"at the size: kept", 4096, 4097}, {"past it: cleared first", 4097, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    eng->PartsForTesting().family.ForgetAccountsForTesting();
    // The pids start at 5000001, well away from kPID, so the access adds a new entry instead of
    // replacing one of these.
    for (std::uint32_t pid = 1; pid <= c.before; ++pid) eng->PartsForTesting().family.NoteAccount(5000000 + pid, "S-1-5-21-1-2-3-1001");
    ASSERT_EQ(eng->PartsForTesting().family.Accounts(), c.before);
    auto a = access(detect::Op::Read, kSeed);
    a.UserID = "S-1-5-21-1-2-3-1000";
    eng->HandleAccess(a);
    EXPECT_EQ(eng->PartsForTesting().family.Accounts(), c.after);
    // Clearing has to come before the new entry is stored. The other way round, the account just
    // learned would be lost with the old ones.
    EXPECT_EQ(eng->PartsForTesting().family.AccountOf(kPID), "S-1-5-21-1-2-3-1000");
    settle();
    // settle() destroyed the engine, so the next case needs a new one, configured again, over the
    // same host and clock.
    eng = std::make_unique<testing::TestEngine>(host, clock);
    configure();
  }
}

// A default Time must not be taken as the time of the read: the delay from it to now would be
// enormous. The hit gets the time at which the decision began, and the delivery delay is 0.
TEST_F(Decisions, AnAccessWithoutATimeIsTimedWhenItsDecisionBegan) {
  configure();
  auto a = access(detect::Op::Read, kSeed);
  a.Time = Time{};
  eng->HandleAccess(a);
  auto got = lastSaved();
  ASSERT_FALSE(got.Baits.empty());
  EXPECT_EQ(got.Baits[0].Time, clock.Now());
  EXPECT_EQ(got.DeliveryMS, 0);
}

TEST_F(Decisions, EachAccessKindNamesItsAlertAndHit) {
  configure();
  struct {
    detect::Op op;
    std::string word;
  } cases[] = {{detect::Op::Read, "read"}, {detect::Op::Write, "write"}, {detect::Op::Delete, "delete"}};
  std::uint32_t pid = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // A new pid for each kind, 701 to 703. With one pid the write and the delete would join the
    // read's alert as later hits and change it, instead of each opening an alert that names its
    // own kind.
    host.Add({.pid = ++pid, .created = kCreated, .image = kStealer, .parent = 0});
    eng->HandleAccess(access(c.op, kSeed, pid));
    EXPECT_TRUE(savedAny([&](const alerts::Alert& a) {
      return a.Kind == c.word && a.Baits.size() == 1 && a.Baits[0].Access == c.word;
    }));
  }
}

// The write comes 5 s after the read, inside the window, so it joins the alert and changes its
// kind and title and adds a last reason. A repeat within the window is otherwise not told again,
// but this change of kind is, which makes 2 messages.
TEST_F(Decisions, WriteAfterAReadAlertTurnsItIntoRansomware) {
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  // The alert already exists, so a write by a claimed process goes straight into it. With no alert
  // yet, the same claim makes the engine keep the write for later, as the last test shows.
  eng->PartsForTesting().claims.Claim(kPID);  // the instant path follows the process now
  clock.Advance(5s);
  eng->HandleAccess(access(detect::Op::Write, kKeys));
  EXPECT_TRUE(savedAny([](const alerts::Alert& a) {
    return a.Kind == "write" && a.Title == "Possible ransomware: x.exe overwrote your bait" &&
           a.Verdict.Reasons.back().starts_with("it went on to overwrite the bait");
  }));
  EXPECT_EQ(host.Desktop().size(), 2u) << "told again on the change of kind";
}

// The freeze is listed as failed with the reason, though SuspendTree was not even called: with the
// process gone, its pid may belong to another one. The configured kill leaves no result at all.
TEST_F(Decisions, ReaderAlreadyGoneIsNeitherFrozenNorKilled) {
  configure();
  auto a = access(detect::Op::Read, kSeed);
  a.Exited = true;
  host.Exit(kPID);
  eng->HandleAccess(a);
  settle();
  EXPECT_EQ(host.Count("SuspendTree"), 0);
  EXPECT_EQ(host.Count("KillTree"), 0);
  auto got = lastSaved();
  ASSERT_EQ(words(got), (std::vector<std::string>{"freeze!"}));
  EXPECT_EQ(got.Actions[0].Detail, "it had already exited");
  ASSERT_TRUE(got.Process);
  EXPECT_TRUE(got.Process->Exited);
}

TEST_F(Decisions, PidReusedBeforeTheKillLeavesTheNewProcessAlone) {
  // Runs during the autopsy, between the freeze and the kill, and swaps the reader for a program
  // with the same pid and creation time 5001. The kill has to compare the creation time again at
  // that point; the check made at the freeze is out of date by then.
  host.OnAutopsy([&](const Case&) {
    host.Exit(kPID);
    host.Add({.pid = kPID, .created = kCreated + 1, .image = R"(C:\Windows\notepad.exe)"});
  });
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));
  settle();
  EXPECT_EQ(host.Count("Autopsy"), 1);
  EXPECT_EQ(host.Count("KillTree"), 0);
  EXPECT_TRUE(logged("is no longer the process frozen for it: left alone"));
}

TEST_F(Decisions, EveryResponseEndsAsOneActionResult) {
  struct Case {
    std::string name;
    std::vector<config::Action> responses;
    std::string failing;  // host operation made to fail; "" for none
    std::vector<std::string> want;
    std::string detail;  // of the failed result
  };
  // A failed response doesn't stop those after it: when SuspendTree fails, isolate still runs. The
  // results follow the engine's order and not the configured one, so {"kill", "freeze"} comes out
  // as freeze, then kill.
  const Case cases[] = {
      {"all succeed", {"freeze", "kill", "isolate", "block-program", "disable-adapters"}, "",
       {"freeze", "kill", "isolate", "block-program", "disable-adapters"}, ""},
      {"freeze fails", {"freeze", "isolate"}, "SuspendTree", {"freeze!", "isolate"}, "could not suspend"},
      {"kill without a freeze fails", {"kill"}, "KillTree", {"kill!"}, "boom"},
      {"isolate fails", {"freeze", "isolate"}, "Isolate", {"freeze", "isolate!"}, "boom"},
      {"block fails", {"block-program"}, "BlockProgram", {"block-program!"}, kStealer + " boom"},
      {"adapters fail", {"disable-adapters"}, "DisableAdapters", {"disable-adapters!"}, "boom"},
      {"kill listed first", {"kill", "freeze"}, "", {"freeze", "kill"}, ""},
  };
  configure();  // the state the fresh engines below are configured with
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = kPID, .created = kCreated, .image = kStealer});
    if (!c.failing.empty()) fhost.Fail(c.failing, Error("boom"));
    readOnce(fhost, fclock, c.responses);
    auto saved = fhost.Saved();
    ASSERT_FALSE(saved.empty());
    // The first save is compared. readOnce has already joined the engine's tasks, so the list no
    // longer changes during the checks.
    const auto& got = saved.front();
    EXPECT_EQ(words(got), c.want);
    // One detail per case is enough, because no case in the table has more than one failed result.
    for (const auto& r : got.Actions) {
      if (!r.OK) {
        EXPECT_EQ(r.Detail, c.detail);
      }
    }
    EXPECT_EQ(fhost.LockViolations(), 0);
  }
}

// In the start-chain tests this is the signed parent at which the freeze has to stop. Suspending
// it would freeze the person's desktop along with the reader.
const std::string kExplorer = R"(C:\Windows\explorer.exe)";

// Another process of a script host is a copy of the reader or of a starter only when it runs the
// same script: the person's own scripts on that interpreter run on.
TEST_F(Decisions, CopiesOfAScriptHostAreThoseRunningTheSameScript) {
  const std::string python = R"(C:\Users\alex\AppData\Local\Temp\py\python.exe)";
  const std::string grab = R"(C:\Users\alex\AppData\Local\Temp\py\grab.py)";
  const std::string own = python + R"( C:\Users\alex\Documents\budget.py)";
  struct Case {
    std::string name;
    bool starter;  // python started the reader, else python is the reader
  };
  for (const Case& c : {Case{"copies of the reader", false}, Case{"copies of a starter", true}}) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = 100, .created = 10, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
    fhost.Add({.pid = 400, .created = 5000, .image = python, .parent = 100, .cmdline = python + " " + grab});
    fhost.Add({.pid = 401, .created = 5001, .image = python, .parent = 100, .cmdline = own});
    // Runs the same script as 400 with an option in front of it, so comparing whole command lines,
    // or taking the first argument as the script, would miss this copy.
    fhost.Add({.pid = 402, .created = 5002, .image = python, .parent = 100, .cmdline = python + " -u " + grab});
    fhost.Add({.pid = 403, .created = 5003, .image = python, .parent = 100, .cmdline = python});
    // With this process the roles change: python 400 becomes the starter of the reader. Without it
    // 400 is the reader itself, and the same four interpreters test the other search for copies.
    if (c.starter) fhost.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 400});
    testing::TestEngine e(fhost, fclock);
    e.Configure(cfg, state);
    auto a = c.starter ? access(detect::Op::Read, kSeed) : access(detect::Op::Read, kSeed, 400, python);
    a.Time = fclock.Now();
    e.HandleAccess(a);
    std::set<std::uint32_t> frozen;
    for (const auto& f : fhost.State().Frozen) frozen.insert(f.PID);
    // Tests single pids rather than the whole set, because in the starter case kPID is frozen as
    // well.
    EXPECT_TRUE(frozen.contains(400) && frozen.contains(402));
    EXPECT_FALSE(frozen.contains(401)) << "the person's own script on the same interpreter was frozen";
    EXPECT_FALSE(frozen.contains(403)) << "an interpreter that names no script was frozen";
  }
}

// Explorer (100) started loader 300, which started the reader; loader 301 runs beside them. The
// freeze takes the reader, climbs to 300, adds 301 as a copy of it and stops below explorer, which
// makes 3 processes.
TEST_F(Decisions, StartChainFreezesWhatStartedTheReaderUpToAProgramNotPartOfIt) {
  const std::string loader = R"(C:\Users\alex\AppData\Local\Temp\loader.exe)";
  cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill", "block-program"};
  host.Add({.pid = 100, .created = 10, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
  host.Add({.pid = 300, .created = 4000, .image = loader, .parent = 100});
  host.Add({.pid = 301, .created = 4100, .image = loader, .parent = 100});  // another copy, running beside
  host.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 300});
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));

  auto a = lastSaved();
  // The second block-program stands for the programs found beyond the reader. Loader runs twice
  // but is one path, so there are 2 block results and 2 blocked entries for 3 frozen processes.
  ASSERT_EQ(words(a), (std::vector<std::string>{"freeze", "kill", "block-program", "block-program"}));
  EXPECT_EQ(a.Actions[0].Detail, "3 process(es) frozen; with it: loader.exe (pid 300), loader.exe (pid 301)");
  EXPECT_EQ(a.Actions[2].Detail, kStealer);
  EXPECT_EQ(a.Actions[3].Detail, "also: " + loader) << "one path, however many copies";
  for (const auto& args : host.Args("SuspendMore")) {
    // The space after 100 keeps a pid such as 1001 from matching.
    EXPECT_FALSE(args.starts_with("100 ")) << "explorer is not part of it: the walk stops there";
  }
  EXPECT_EQ(host.SuspendedAs(300), 4000) << "the starter frozen as the process the decision found";
  EXPECT_EQ(host.SuspendedAs(301), 4100) << "the copy frozen as the process the decision's list found";
  std::set<std::uint32_t> frozen;
  for (const auto& f : host.State().Frozen) frozen.insert(f.PID);
  // Compared as a whole set, so a process frozen by mistake fails the test just as a missed one
  // does.
  EXPECT_EQ(frozen, (std::set<std::uint32_t>{kPID, 300, 301}));
  ASSERT_EQ(host.State().Blocked.size(), 2u);
}

// The reach past the reader keeps to the reader's own account and session: another person's
// copies, starter and named helpers, and the reader's account in another session, run on.
TEST_F(Decisions, TheReachKeepsToTheReadersAccountAndSession) {
  const std::string loader = R"(C:\Users\alex\AppData\Local\Temp\loader.exe)";
  const std::string other = "S-1-5-21-1-2-3-1002";
  host.Add({.pid = 100, .created = 10, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
  host.Add({.pid = 300, .created = 4000, .image = loader, .parent = 100, .sid = other, .desk = 2});
  host.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 300});
  host.Add({.pid = 501, .created = 4101, .image = kStealer, .parent = 100});  // the person's own copy
  host.Add({.pid = 502, .created = 4102, .image = kStealer, .parent = 100, .sid = other, .desk = 2});
  host.Add({.pid = 503, .created = 4103, .image = kStealer, .parent = 100, .desk = 2});  // theirs, elsewhere
  host.Add({.pid = 601, .created = 4201, .image = loader, .parent = 100});
  host.Add({.pid = 602, .created = 4202, .image = loader, .parent = 100, .sid = other, .desk = 2});
  configure();
  auto a = access(detect::Op::Read, kSeed);
  // Both helpers are named by the access and run the same image, so account and session are what
  // separates them: 601 is frozen and 602 is left running.
  a.Helpers = {601, 602};
  eng->HandleAccess(a);

  std::set<std::uint32_t> frozen;
  for (const auto& f : host.State().Frozen) frozen.insert(f.PID);
  // Of the three copies of the reader's program, 501 alone has both its account and its session.
  // The starter 300 is left out too, although it stands directly above the reader.
  EXPECT_EQ(frozen, (std::set<std::uint32_t>{kPID, 501, 601}));
  EXPECT_EQ(host.SuspendedAs(601), 4201) << "a named helper frozen as the process it was found to be";
}

// The reader's own program is cut off only where a person could have put it: a program of the
// whole machine is every account's.
TEST_F(Decisions, AProgramOfTheWholeMachineIsNotBlocked) {
  const std::string cat = R"(Z:\usr\bin\cat)";
  // Set on the warn tier, since that is the tier whose responses this reader gets. The freeze
  // still applies; the refusal concerns the block alone.
  cfg.Responses[std::string(config::TierWarn)] = {"freeze", "block-program"};
  host.Add({.pid = 700, .created = 7000, .image = cat, .parent = 0});
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed, 700, cat));
  auto al = lastSaved();
  // The refused block is reported as a failed result that begins with the path, so the person sees
  // that the program was not cut off. The refusal comes before the host is asked, so there is no
  // BlockProgram call and no blocked entry.
  ASSERT_EQ(words(al), (std::vector<std::string>{"freeze", "block-program!"}));
  EXPECT_TRUE(al.Actions[1].Detail.starts_with(cat)) << al.Actions[1].Detail;
  EXPECT_EQ(host.Count("BlockProgram"), 0);
  EXPECT_TRUE(host.State().Blocked.empty());
}

// The reach of one freeze (start chain, copies of the starter and of the reader) reads one
// process list, taken once, and no step takes a list of its own.
TEST_F(Decisions, TheReachOfAFreezeReadsOneProcessList) {
  const std::string loader = R"(C:\Users\alex\AppData\Local\Temp\loader.exe)";
  cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill", "block-program"};
  host.Add({.pid = 100, .created = 10, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
  host.Add({.pid = 300, .created = 4000, .image = loader, .parent = 100});
  host.Add({.pid = 301, .created = 4100, .image = loader, .parent = 100});
  host.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 300});
  // A copy of the reader next to the starter's copy 301, so both searches for copies have
  // something to find and both must use the shared list.
  host.Add({.pid = 501, .created = kCreated + 1, .image = kStealer, .parent = 100});
  configure();
  eng->HandleAccess(access(detect::Op::Read, kSeed));

  std::set<std::uint32_t> frozen;
  for (const auto& f : host.State().Frozen) frozen.insert(f.PID);
  EXPECT_EQ(frozen, (std::set<std::uint32_t>{kPID, 300, 301, 501})) << "the steps found what they found before";
  // A list per step would cost time while parts of the group still run, and the steps could see
  // different sets of processes.
  EXPECT_EQ(host.Count("Processes"), 1);
  EXPECT_GE(host.Count("AncestorsIn"), 1);
  EXPECT_EQ(host.Count("RunningImageIn"), 2) << "the starter's copies and the reader's";
  EXPECT_EQ(host.Count("RunningImage"), 0);
}

// The alert's process facts (its start chain and tree) come from the list the freeze's reach read:
// the machine as frozen, and no list of their own. A decision whose reach read none takes one.
TEST_F(Decisions, EvidenceReadsTheFreezesProcessList) {
  const std::string loader = R"(C:\Users\alex\AppData\Local\Temp\loader.exe)";
  struct Case {
    const char* name;
    std::vector<config::Action> responses;
  };
  const Case cases[] = {
      {"freeze, start chain and copies", {"freeze", "kill", "block-program"}},
      {"no freeze: the reach reads no list", {"block-program"}},
  };
  configure();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = 100, .created = 10, .image = kExplorer}).Sign(kExplorer, "Microsoft Windows");
    fhost.Add({.pid = 300, .created = 4000, .image = loader, .parent = 100});
    fhost.Add({.pid = kPID, .created = kCreated, .image = kStealer, .parent = 300});
    // A child of the reader, so the tree in the alert has to hold 4242 and 502, in that order,
    // whether the list came from the freeze or from the evidence itself.
    fhost.Add({.pid = 502, .created = kCreated + 1, .image = kStealer, .parent = kPID});
    readOnce(fhost, fclock, c.responses);
    auto saved = fhost.Saved();
    ASSERT_FALSE(saved.empty());
    ASSERT_TRUE(saved.front().Process);
    EXPECT_EQ(saved.front().Process->TreePIDs, (std::vector<std::uint32_t>{kPID, 502}));
    // Together with the two checks below this means one Processes call in each case: Forensics,
    // which would take its own list, stays at 0, and ForensicsIn works on the list it is given.
    EXPECT_EQ(fhost.Count("Processes") + fhost.Count("Forensics"), 1) << "one list for the reach and the evidence";
    EXPECT_EQ(fhost.Count("ForensicsIn"), 1);
    EXPECT_EQ(fhost.Count("Forensics"), 0);
  }
}

// Two groups are frozen here: the reader that set the trick, and the program Windows then started
// as administrator because of it. That program is found by its image, its elevation and its start
// time.
TEST_F(Decisions, AdminPromptTrickFreezesWhatItStartedAsAdministrator) {
  const std::string payload = R"(C:\Users\alex\AppData\Local\Temp\payload.exe)";
  cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill", "block-program"};
  // Started by Windows as administrator a moment after the command was put in place.
  host.Add({.pid = 900, .created = ToFiletime(clock.Now()), .image = payload, .elevated = true});
  // The same image and elevation as 900, but started an hour before the access, so the trick can't
  // have started it.
  host.Add({.pid = 901, .created = ToFiletime(clock.Now().Add(-1h)), .image = payload, .elevated = true});
  configure();
  // The path is empty because no bait file was opened. The alert still gets one bait entry, under
  // the name checked below.
  auto a = access(detect::Op::Elevate, "");
  detect::Elevate trick;
  trick.Point = "ms-settings";
  trick.Where = R"(HKCU\Software\Classes\ms-settings\Shell\Open\command)";
  // The path is quoted and followed by an argument, as in a real command, so the program has to be
  // taken out of this text before it can match the image of pid 900.
  trick.Data = "\"" + payload + "\" --run";
  a.Elevate = std::make_shared<const detect::Elevate>(trick);
  eng->HandleAccess(a);

  auto got = lastSaved();
  EXPECT_EQ(got.Kind, "elevate");
  EXPECT_EQ(got.Tier, config::TierCritical);
  ASSERT_EQ(got.Baits.size(), 1u);
  EXPECT_EQ(got.Baits[0].Name, "Admin prompt shortcut (a trap)");
  ASSERT_EQ(words(got), (std::vector<std::string>{"freeze", "kill", "block-program", "block-program"}));
  EXPECT_EQ(got.Actions[0].Detail,
            "2 process(es) frozen; with it: payload.exe (pid 900), started as administrator by the trick");
  EXPECT_EQ(got.Actions[3].Detail, "also: " + payload);
  EXPECT_EQ(host.Args("SuspendTree"), (std::vector<std::string>{std::to_string(kPID), "900"}))
      << "the copy started an hour ago is not the trick's";
}

// Three signed programs each read the bait of another app, 10 s apart. The third read makes it a
// team: its alert becomes critical, and the freeze takes in 701 and 702 as well, which were left
// running at their own reads.
TEST_F(Decisions, TeamOfReadersIsFrozenTogether) {
  const std::string kWallet = R"(C:\Users\alex\Documents\wallet.txt)";
  addBait("wallet", "Wallet", kWallet);
  cfg.Responses[std::string(config::TierCritical)] = {"freeze", "block-program"};
  struct Member {
    std::uint32_t pid;
    std::string image;
    std::string bait;
  };
  std::vector<Member> team;
  for (int i = 1; i <= 3; i++) {
    std::string image = fmt::format(R"(C:\Users\alex\AppData\Local\Tool{}\tool{}.exe)", i, i);
    host.Add({.pid = static_cast<std::uint32_t>(700 + i), .created = 8, .image = image});
    host.Sign(image, "Tool Ltd");
    // Each member reads a different bait: 701 the seed, 702 the keys, 703 the wallet. That is what
    // gives the 3 different apps in the reason.
    team.push_back({static_cast<std::uint32_t>(700 + i), image, i == 1 ? kSeed : i == 2 ? kKeys : kWallet});
  }
  configure();
  for (const auto& m : team) {
    clock.Advance(10s);
    eng->HandleAccess(access(detect::Op::Read, m.bait, m.pid, m.image));
  }

  auto a = lastSaved();
  EXPECT_EQ(a.Process->PID, 703u);
  EXPECT_EQ(a.Tier, config::TierCritical);
  ASSERT_FALSE(a.Verdict.Reasons.empty());
  EXPECT_TRUE(a.Verdict.Reasons[0].starts_with("3 programs together read the data of 3 different apps"))
      << a.Verdict.Reasons[0];
  ASSERT_EQ(words(a), (std::vector<std::string>{"freeze", "block-program", "block-program"}));
  EXPECT_EQ(a.Actions[0].Detail, "3 process(es) frozen; with it: tool1.exe (pid 701), tool2.exe (pid 702)");
  // The reader's program gets its own block result, and the two others share one that lists both
  // paths.
  EXPECT_EQ(a.Actions[2].Detail, "also: " + team[0].image + ", " + team[1].image);
  std::set<std::uint32_t> frozen;
  for (const auto& f : host.State().Frozen) {
    frozen.insert(f.PID);
    // The records of the earlier two carry the third reader's alert id too, so the whole team is
    // tied to the one alert that froze it.
    EXPECT_EQ(f.AlertID, a.ID);
  }
  EXPECT_EQ(frozen, (std::set<std::uint32_t>{701, 702, 703})) << "the first two alone were not worth a freeze";
}

TEST_F(Decisions, DeleteByTheBaitsOwnerIsNotedQuietly) {
  const std::string owner = "S-1-5-21-1-2-3-1001";
  struct Case {
    std::string name;
    std::string userID;
    bool own;
  };
  const Case cases[] = {{"the person whose bait it is", owner, true}, {"another account", "S-1-5-21-9-9-9-1002", false}};
  // The bait owner's account has to be in cfg before an engine is configured with it, since the
  // decision compares the access's UserID with it.
  cfg.User.SID = owner;
  configure();  // the state the fresh engines below are configured with
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = 100, .created = ToFiletime(fclock.Now().Add(-1h)), .image = kExplorer});
    fhost.Sign(kExplorer, "Microsoft Windows");
    testing::TestEngine e(fhost, fclock);
    e.Configure(cfg, state);
    // Program, bait and operation are the same in both cases; the account alone decides between a
    // quiet note and an open alert with a desktop message.
    auto a = access(detect::Op::Delete, kSeed, 100, kExplorer);
    a.Time = fclock.Now();
    a.UserID = c.userID;
    e.HandleAccess(a);
    auto saved = fhost.Saved();
    ASSERT_FALSE(saved.empty());
    EXPECT_TRUE(saved.back().Actions.empty());
    EXPECT_EQ(saved.back().Status, c.own ? "noted" : "open");
    EXPECT_EQ(fhost.Desktop().size(), c.own ? 0u : 1u);
    auto log = fhost.Log();
    bool noted = std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.find("deleted seed-phrase as the person whose bait it is: noted quietly") != std::string::npos;
    });
    EXPECT_EQ(noted, c.own);
    // The first question takes the mark away, so the second gets false even for the owner's own
    // delete. For the other account both answers are false. The order of these two lines therefore
    // matters.
    EXPECT_EQ(e.OwnDeleted("seed-phrase"), c.own);
    EXPECT_FALSE(e.OwnDeleted("seed-phrase")) << "used once";
  }
}

// A signed program's write arrives while its pid is claimed, so it is kept and nothing is saved
// yet. Once the claim ends, its read opens the alert and the kept write joins it, turning what
// would have been a quiet note into an open alert of kind "write".
TEST_F(Decisions, WriteKeptWhileTheInstantPathDecidedReopensAQuietAlert) {
  const std::string app = R"(C:\Program Files\Notes\notes.exe)";
  host.Add({.pid = 600, .created = 7, .image = app});
  host.Sign(app, "Notes Ltd");
  configure();
  // The instant path follows the process: its write is kept for the alert still to come.
  eng->PartsForTesting().claims.Claim(600);
  eng->HandleAccess(access(detect::Op::Write, kKeys, 600, app));
  EXPECT_TRUE(host.Saved().empty());
  // The claim has to be given back before the read, so that the read is decided here and not left
  // to the instant path.
  eng->Unclaim(600);
  eng->HandleAccess(access(detect::Op::Read, kSeed, 600, app));

  ASSERT_EQ(savedIDs().size(), 1u);
  auto a = lastSaved();
  EXPECT_EQ(a.Kind, "write");
  EXPECT_EQ(a.Status, "open");
  EXPECT_EQ(a.Title, "notes.exe overwrote a bait");
  ASSERT_EQ(a.Baits.size(), 2u);
  // The write happened first but stands second, because the alert was opened by the read and the
  // kept write was added to it.
  EXPECT_EQ(a.Baits[1].Access, "write");
  auto told = host.Desktop();
  // One message, and already as a write: the person isn't first told of a read and then corrected.
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].Kind, "write");
  EXPECT_FALSE(logged("noted quietly"));
}

}  // namespace
}  // namespace veq::engine
