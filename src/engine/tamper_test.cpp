/*
 * Drives changes to Defender's settings through a whole engine on a fake host, then checks what
 * was saved, logged, frozen, killed, blocked and put back. Each change carries an undo that only
 * counts its calls, and the clock is moved by hand, so the 30 s and 120 s windows can be tested on
 * either side. The first case's autopsy runs on its own and saves the alert again, so tests that
 * count saves wait for it first. The wording has its own test, which needs no engine.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "engine/internal.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

const std::string kWriter = R"(C:\Users\alex\Downloads\x.exe)";
const std::string kEvil = R"(C:\Users\alex\Downloads\evil.exe)";
const std::string kPowerShell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";
const std::string kSelf = R"(C:\Program Files\Tessivar\veq.exe)";
constexpr std::uint32_t kPID = 4242;
constexpr std::uint32_t kEvilPID = 4100;
constexpr std::uint32_t kCopyPID = 4300;

// Puts the actions into short words with "!" after a failed one, so a freeze that failed reads
// "freeze!".
std::vector<std::string> words(const alerts::Alert& a) {
  std::vector<std::string> out;
  for (const auto& r : a.Actions) out.push_back(r.Action + (r.OK ? "" : "!"));
  return out;
}

class Tamper : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Only "freeze" is configured, yet "put-back" shows up in the tests below: at critical it
    // doesn't depend on this list.
    cfg.Responses[std::string(config::TierCritical)] = {"freeze"};
    // As a file time, 5000 lies in the year 1601, so the engine takes the process as older than
    // the change without comparing times.
    host.Add({.pid = kPID, .created = 5000, .image = kWriter});
    host.OnAutopsy([this](const Case&) {
      // The autopsy may run on another thread, so the counter is changed under the mutex that
      // autopsied() waits with.
      std::lock_guard lock(autopsyMu);
      autopsies++;
      autopsyRan.notify_all();
    });
  }
  // Waits for the first case's autopsy: the copy it saves with what the program ran is in by then,
  // so the saves a test looks at after this are the ones it made.
  void autopsied() {
    std::unique_lock lock(autopsyMu);
    // Returns at once if the autopsy has already run; the 60 s is only a limit for a hang. A
    // failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(autopsyRan.wait_for(lock, 60s, [&] { return autopsies > 0; })) << "the autopsy never ran";
  }
  // A change of the given key; its put-back is counted.
  detect::Access change(const std::string& key, std::uint32_t pid = kPID, const std::string& kind = "exclusion") {
    auto b = std::make_shared<detect::Blind>();
    b->Kind = kind;
    b->Key = key;
    b->Target = R"(C:\Users\alex\Downloads)";
    // The key is part of the text, so log lines and reasons show which change they belong to.
    b->What = "added a Defender exclusion for " + key;
    b->Setting = R"(HKLM\SOFTWARE\Microsoft\Windows Defender\Exclusions\Paths)";
    // Always reports success, so a put-back action without "!" means the undo was called.
    b->Undo = [this] {
      putBacks++;
      return detect::UndoResult{"removed the exclusion", std::nullopt};
    };
    detect::Access a;
    a.Time = clock.Now();
    a.Op = detect::Op::Blind;
    a.PID = pid;
    a.User = R"(PC\alex)";
    a.Blind = b;
    return a;
  }
  // evil.exe (unsigned, in Downloads) started the writing PowerShell; a second copy of it runs too.
  void evilFamily() {
    host.Add({.pid = kEvilPID, .created = 4000, .image = kEvil});
    // Takes the place of the x.exe that SetUp put under this pid, so the writer is now a
    // PowerShell started by evil.exe.
    host.Add({.pid = kPID, .created = 5000, .image = kPowerShell, .parent = kEvilPID});
    host.Add({.pid = kCopyPID, .created = 4500, .image = kEvil});
    // The same program run by another person: theirs.
    host.Add({.pid = kCopyPID + 1, .created = 4600, .image = kEvil, .sid = "S-1-5-21-1-2-3-1002", .desk = 2});
    // With a valid Microsoft signature on the writer, the blame goes to the unsigned parent.
    host.Sign(kPowerShell, "Microsoft Windows");
  }
  bool logged(const std::string& line) {
    auto log = host.Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  void settle() { eng.reset(); }  // joins the autopsies

  std::atomic<int> putBacks{0};
  std::mutex autopsyMu;
  std::condition_variable autopsyRan;
  int autopsies = 0;
};

// The steps fall at 0, 10 and 31 s. Had the repeat at 10 s renewed the window, it would last until
// 40 s and the change at 31 s would be suppressed as well.
TEST_F(Tamper, RepeatsWithinThirtySeconds) {
  configure();
  eng->HandleAccess(change("C:\\Users\\alex\\Downloads"));
  ASSERT_FALSE(host.Saved().empty());
  // The autopsy saves the alert too, which would upset the count taken next.
  autopsied();
  auto before = host.Saved().size();
  clock.Advance(10s);
  eng->HandleAccess(change("C:\\Users\\alex\\Downloads"));
  EXPECT_EQ(host.Saved().size(), before) << "the repeat makes no alert and joins nothing";
  EXPECT_TRUE(logged("defender watch: added a Defender exclusion for C:\\Users\\alex\\Downloads (reported already)"));

  clock.Advance(21s);  // 31 s after it was judged; the repeat did not renew the window
  eng->HandleAccess(change("C:\\Users\\alex\\Downloads"));
  auto saved = host.Saved();
  ASSERT_EQ(saved.size(), before + 1);
  EXPECT_EQ(saved.back().ID, saved[0].ID) << "judged again, it joins the writer's open case";
  EXPECT_EQ(saved.back().Baits.size(), 2u);

  eng->HandleAccess(change(""));
  eng->HandleAccess(change(""));
  // Two hits from before plus one for each change with an empty key.
  EXPECT_EQ(host.Saved().back().Baits.size(), 4u) << "an empty key is never suppressed";
  EXPECT_EQ(host.Desktop().size(), 1u);
}

TEST_F(Tamper, LaterChangesJoinTheCaseAndArePutBack) {
  configure();
  eng->HandleAccess(change("first"));
  // The copy from the first save, which stays as it was when later changes are added to the alert.
  auto first = host.Saved().at(0);
  EXPECT_EQ(first.Kind, "defender");
  EXPECT_EQ(first.Tier, config::TierCritical);
  EXPECT_EQ(words(first), (std::vector<std::string>{"freeze", "put-back"}));
  EXPECT_EQ(first.Title, "Possible stealer: x.exe hid something from Defender");
  // The "VEQ put it back" at the end shows that the summary was written after the undo had
  // succeeded.
  EXPECT_EQ(first.Summary, "x.exe added a Defender exclusion for first. VEQ put it back");
  EXPECT_EQ(putBacks, 1);
  autopsied();

  // Changes come at 0, 100, 219 and 340 s. The third is well past 120 s from the first but 119 s
  // from the second, so it joins; the fourth comes 121 s after the third and opens a new case.
  clock.Advance(100s);
  eng->HandleAccess(change("second"));
  auto joined = host.Saved().back();
  EXPECT_EQ(joined.ID, first.ID);
  ASSERT_EQ(joined.Baits.size(), 2u);
  EXPECT_EQ(joined.Baits[1].Name, "Defender exclusion");
  EXPECT_EQ(joined.Baits[1].Access, "change");
  EXPECT_EQ(joined.Verdict.Reasons.back(), "it also added a Defender exclusion for second");
  // The second put-back is added to the same alert, while "freeze" stays single because joining
  // freezes nothing.
  EXPECT_EQ(words(joined), (std::vector<std::string>{"freeze", "put-back", "put-back"}));
  EXPECT_EQ(putBacks, 2);
  EXPECT_EQ(host.Desktop().size(), 1u) << "nobody is told again";
  EXPECT_TRUE(logged("alert " + first.ID + ": it also added a Defender exclusion for second"));

  clock.Advance(119s);
  eng->HandleAccess(change("third"));
  EXPECT_EQ(host.Saved().back().ID, first.ID) << "each change keeps the case open for 120 s more";
  clock.Advance(121s);
  eng->HandleAccess(change("fourth"));
  EXPECT_NE(host.Saved().back().ID, first.ID) << "a quiet case is closed";
  EXPECT_EQ(host.Desktop().size(), 2u);
  settle();
}

TEST_F(Tamper, FailedSaveOfAJoinedCaseIsKeptForTheNextSave) {
  configure();
  eng->HandleAccess(change("first"));
  std::string id = host.Saved().at(0).ID;
  autopsied();
  // Fails the saves from here until Heal; the hit of "second" is then kept only on the alert in
  // memory.
  host.Fail("SaveAlert", Error("disk full"));
  eng->HandleAccess(change("second"));
  EXPECT_TRUE(logged("save alert " + id + ": disk full"));
  host.Heal("SaveAlert");
  eng->HandleAccess(change("third"));
  auto last = host.Saved().back();
  EXPECT_EQ(last.ID, id);
  // The three hits are first, second and third, so the save that worked also carried the one that
  // was lost before.
  ASSERT_EQ(last.Baits.size(), 3u) << "the change whose save failed is still on the alert";
  EXPECT_EQ(last.Baits[1].Path, R"(C:\Users\alex\Downloads)");
  EXPECT_EQ(last.Verdict.Reasons.back(), "it also added a Defender exclusion for third");
  settle();
}

TEST_F(Tamper, BlamedAncestorAndItsCopiesAreFrozen) {
  evilFamily();
  configure();
  eng->HandleAccess(change("first"));
  auto a = host.Saved().at(0);
  EXPECT_EQ(a.Tier, config::TierCritical);
  ASSERT_TRUE(a.Process);
  EXPECT_EQ(a.Process->PID, kEvilPID) << "the record is the blamed ancestor's";
  EXPECT_EQ(a.Process->Image, kEvil);
  ASSERT_FALSE(a.Actions.empty());
  EXPECT_EQ(a.Actions[0].Action, "freeze");
  // The three are 4100, its child 4242 and the copy 4300. The writer 4242 came in with its
  // parent's tree and isn't named.
  EXPECT_EQ(a.Actions[0].Detail, "3 process(es) frozen; with it: evil.exe (pid 4100), evil.exe (pid 4300)");
  // The reason still names the writer, although the process on record is the ancestor.
  EXPECT_EQ(a.Verdict.Reasons[0], "powershell.exe added a Defender exclusion for first");
  std::vector<std::uint32_t> held;
  for (const auto& f : host.State().Frozen) {
    EXPECT_EQ(f.AlertID, a.ID);
    held.push_back(f.PID);
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::uint32_t>{kEvilPID, kPID, kCopyPID}));
  // One call holds all the frozen processes together.
  EXPECT_EQ(host.Args("Hold").size(), 1u);
  // Each frozen as the process judged, never as whatever holds its pid by then.
  EXPECT_EQ(host.SuspendedAs(kEvilPID), 4000);
  EXPECT_EQ(host.SuspendedAs(kCopyPID), 4500);
  // The -1 says that no suspend was asked for this pid; its owner differs from that of the blamed
  // process.
  EXPECT_EQ(host.SuspendedAs(kCopyPID + 1), -1) << "another person's copy of the program was frozen";

  // Another tool started by the same ancestor joins its case.
  autopsied();
  // The new writer's own key, w4243:5100, is unknown, but its parent gives a4100:4000, which the
  // open case already has.
  host.Add({.pid = kPID + 1, .created = 5100, .image = R"(C:\Windows\System32\reg.exe)", .parent = kEvilPID});
  eng->HandleAccess(change("second", kPID + 1));
  EXPECT_EQ(host.Saved().back().ID, a.ID);
  // The two calls are for 4100, whose tree includes the writer, and for the copy 4300.
  EXPECT_EQ(host.Count("SuspendTree"), 2) << "the joined change freezes nothing more";
  settle();
  // Counted after settle(), which has waited for the autopsy to end.
  EXPECT_EQ(host.Count("Autopsy"), 1);
}

TEST_F(Tamper, KillLeavesNothingHeld) {
  cfg.Responses[std::string(config::TierCritical)] = {"freeze", "kill"};
  evilFamily();
  configure();
  eng->HandleAccess(change("first"));
  auto a = host.Saved().at(0);
  // A single "kill" for two calls: the result recorded is the ancestor's.
  EXPECT_EQ(words(a), (std::vector<std::string>{"freeze", "kill", "put-back"}));
  EXPECT_EQ(host.Args("KillTree"), (std::vector<std::string>{"4100", "4242"})) << "the ancestor, then the writer";
  EXPECT_EQ(host.KilledAs(kEvilPID), 4000);
  EXPECT_EQ(host.KilledAs(kPID), 5000);
  EXPECT_TRUE(host.State().Frozen.empty());
  EXPECT_EQ(host.Count("Hold"), 0);
  settle();
  // Nothing was left to examine when the case was concluded, so no autopsy was started.
  EXPECT_EQ(host.Count("Autopsy"), 0);
}

// Blocking cuts off the program that made the change, but never a host program that only
// administrators can change: every account runs it.
TEST_F(Tamper, AProgramOfTheWholeMachineIsNotBlocked) {
  struct Case {
    std::string name, writer;
    std::vector<std::string> blocked;
  };
  // Both writers are unsigned and judged critical, so the verdict is the same and only the place
  // of the file decides about the block.
  const Case cases[] = {
      {"a program of the person's", kWriter, {kWriter}},
      {"a program of the whole machine", R"(Z:\usr\bin\dash)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeClock fclock;
    testing::FakeHost fhost(fclock);
    fhost.Add({.pid = kPID, .created = 5000, .image = c.writer});
    config::Config settings = cfg;
    settings.Responses[std::string(config::TierCritical)] = {"freeze", "block-program"};
    testing::TestEngine e(fhost, fclock);
    e.Configure(settings, state);
    auto a = change("first");
    // change() stamps the access with the fixture's clock, while this engine runs on fclock, so
    // the time is set again.
    a.Time = fclock.Now();
    e.HandleAccess(a);
    ASSERT_FALSE(fhost.Saved().empty());
    EXPECT_EQ(fhost.Saved().at(0).Tier, config::TierCritical);
    EXPECT_EQ(fhost.Args("BlockProgram"), c.blocked);
  }
}

TEST_F(Tamper, ReusedWriterPidCountsAsGone) {
  // The process now holding the pid started 5 s after the change.
  host.Add({.pid = kPID, .created = ToFiletime(clock.Now().Add(5s)), .image = kWriter});
  configure();
  auto access = change("first");
  // The process behind the pid isn't the writer, so its path isn't read; the image has to come
  // with the report, or the alert would have no process to show.
  access.Image = kWriter;
  eng->HandleAccess(access);
  auto a = host.Saved().at(0);
  ASSERT_TRUE(a.Process);
  // The 5 s are over the 1 s allowed, so the writer counts as gone, and its pid is left out of the
  // alert.
  EXPECT_EQ(a.Process->PID, 0u);
  EXPECT_TRUE(a.Process->Exited);
  EXPECT_EQ(host.Count("SuspendTree"), 0);
  // The freeze is recorded as failed with nothing suspended, while the put-back still works, since
  // it needs no live process.
  EXPECT_EQ(words(a), (std::vector<std::string>{"freeze!", "put-back"}));
  // The detail was passed in empty, so this text is the error's own.
  EXPECT_EQ(a.Actions[0].Detail, "it had already exited");
}

// Each case makes two changes: the second joins the case the first opened, and is put back on
// the same terms.
TEST_F(Tamper, PutBackOnlyWhenCriticalAndNotBlocked) {
  struct Case {
    std::string name;
    std::string kind;
    bool signedWriter;
    bool blocked;
    std::string tier;
    // Put-backs expected for each change, hence twice as many after the second.
    int putBacks;
    std::string secondReason;
  };
  const std::string exclusionWhy =
      "Defender doesn't look at what an exclusion covers: malware excludes the folder it lives in, or itself, so "
      "Defender can't find it";
  const Case cases[] = {
      {"critical change", "exclusion", false, false, "critical", 1, exclusionWhy},
      {"warn change: advice instead", "exclusion", true, false, "warn", 0, exclusionWhy},
      {"protection Tamper Protection kept", "protection", false, true, "critical", 0,
       "Defender's Tamper Protection kept it as it was. What matters is that a program tried: only malware and a few "
       "\"optimizer\" tools switch Defender off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost h(clock);
    h.Add({.pid = kPID, .created = 5000, .image = kWriter});
    // A valid signature on the writer is what brings this row down to warn.
    if (c.signedWriter) h.Sign(kWriter, "Tool Co");
    testing::TestEngine e(h, clock);
    e.Configure(cfg, state);
    putBacks = 0;
    auto made = [&](const std::string& key) {
      auto access = change(key, kPID, c.kind);
      // A copy with Blocked set. It keeps the counting undo, so a count of 0 means the undo was
      // left alone and not that there was none.
      auto b = std::make_shared<detect::Blind>(*access.Blind);
      b->Blocked = c.blocked;
      access.Blind = b;
      return access;
    };
    e.HandleAccess(made("k" + c.name));
    auto saved = h.Saved();
    // One alert, however often saved: the evidence pass may save it again while this looks.
    ASSERT_FALSE(saved.empty());
    for (const auto& a : saved) ASSERT_EQ(a.ID, saved[0].ID);
    EXPECT_EQ(saved[0].Tier, c.tier);
    EXPECT_EQ(putBacks, c.putBacks);
    // The key differs from the first one, so the change isn't dropped as a repeat and reaches the
    // open case.
    e.HandleAccess(made("second k" + c.name));
    ASSERT_EQ(h.Saved().back().ID, saved[0].ID) << "the second change joins the case";
    EXPECT_EQ(putBacks, 2 * c.putBacks);
    ASSERT_GE(saved[0].Verdict.Reasons.size(), 2u);
    // Index 0 says what happened; the explanation for the kind of change comes next.
    EXPECT_EQ(saved[0].Verdict.Reasons[1], c.secondReason);
    // Both the exclusion and the protection advice begin with these words, so one search covers
    // every row.
    bool advice = str::Join(saved[0].Verdict.Reasons, "\n").find("if that wasn't you") != std::string::npos;
    EXPECT_EQ(advice, c.tier != config::TierCritical);
  }
}

TEST_F(Tamper, NoAlert) {
  struct Case {
    std::string name;
    std::function<void(testing::FakeHost&, config::Config&)> prep;
    std::uint32_t pid;
    std::string log;  // the one line logged; "" for none
  };
  const Case cases[] = {
      {"the service itself", [](auto&, auto&) {}, 7, ""},
      {"the system's own program",
       [](testing::FakeHost& h, config::Config&) {
         h.SelfPath = kSelf;
         // Replaces x.exe under the same pid, so the change is dropped because of the program's
         // path.
         h.Add({.pid = kPID, .created = 5000, .image = kSelf});
       },
       kPID, ""},
      {"ignored by a rule",
       [](testing::FakeHost&, config::Config& c) {
         config::IgnoreRule r;
         // The rule names the path that the host gives for the pid; the access itself carries no
         // image.
         r.Path = kWriter;
         c.Ignore.push_back(r);
       },
       kPID, "defender watch: x.exe added a Defender exclusion for k: ignored ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost h(clock);
    h.Add({.pid = kPID, .created = 5000, .image = kWriter});
    testing::TestEngine e(h, clock);
    config::Config settings = cfg;
    // Must run before Configure, since a row may change the settings or the host.
    c.prep(h, settings);
    e.Configure(settings, state);
    e.HandleAccess(change("k", c.pid));
    EXPECT_TRUE(h.Saved().empty());
    auto log = h.Log();
    if (c.log.empty()) {
      EXPECT_TRUE(log.empty());
    } else {
      ASSERT_EQ(log.size(), 1u);
      // Compared up to the bracket only, as the classifier's reasons follow it.
      EXPECT_TRUE(log[0].starts_with(c.log)) << log[0];
    }
    // The same key again, in the first row now from x.exe, which would raise an alert if judged.
    // It doesn't, because the key was entered before the first change was judged.
    e.HandleAccess(change("k"));
    EXPECT_TRUE(h.Saved().empty()) << "the key entered the repeat window all the same";
  }
}

TEST(TamperWords, ReasonsAndTitles) {
  struct Case {
    std::string name;
    std::string kind;
    bool blocked;
    std::string tier;
    std::string image;
    bool withProgram;
    std::vector<std::string> reasons;
    std::string title;
  };
  const std::string tool = R"(C:\Tools\tweak.exe)";
  const Case cases[] = {
      {"critical exclusion: no advice", "exclusion", false, "critical", tool, false,
       {"tweak.exe did it",
        "Defender doesn't look at what an exclusion covers: malware excludes the folder it lives in, or itself, so "
        "Defender can't find it"},
       "Possible stealer: tweak.exe hid something from Defender"},
      {"warn exclusion: advice", "exclusion", false, "warn", tool, false,
       {"tweak.exe did it",
        "Defender doesn't look at what an exclusion covers: malware excludes the folder it lives in, or itself, so "
        "Defender can't find it",
        "if that wasn't you or an app you allowed, remove it: Windows Security > Virus & threat protection > Manage "
        "settings > Exclusions"},
       "tweak.exe hid something from Defender"},
      {"blocked protection, whatever the tier", "protection", true, "warn", tool, false,
       {"tweak.exe did it",
        "Defender's Tamper Protection kept it as it was. What matters is that a program tried: only malware and a few "
        "\"optimizer\" tools switch Defender off"},
       "tweak.exe tried to switch Defender off"},
      {"protection switched off", "protection", false, "warn", "", false,
       {"A program running as administrator did it",
        "if that wasn't you, turn it back on: Windows Security > Virus & threat protection > Manage settings"},
       "Something switched part of Defender off"},
      {"password protection of a browser", "abe", false, "warn", R"(C:\Windows\System32\reg.exe)", true,
       {"reg.exe did it",
        "nothing on a home PC needs this: stealers switch it off to read the browser's saved passwords and cookies",
        "if that wasn't you or your administrator, delete the policy value: "
        R"(C:\Program Files\Google\Chrome\Application\x.dll)"},
       "Something switched off Chrome's password protection (with reg.exe)"},
      {"file in a browser folder", "browser-file", false, "critical", tool, false,
       {"tweak.exe did it", R"(the file: C:\Program Files\Google\Chrome\Application\x.dll)"},
       "Possible stealer: tweak.exe put a program into Chrome's folder"},
      {"unnamed kind", "other", false, "warn", tool, false, {"tweak.exe did it"}, "tweak.exe blinded Defender"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detect::Blind b;
    b.Kind = c.kind;
    b.Blocked = c.blocked;
    b.What = "did it";
    b.Target = "Chrome";
    // Every row gets this path as its setting, so the "abe" row's advice names a file where a
    // policy value would normally stand.
    b.Setting = R"(C:\Program Files\Google\Chrome\Application\x.dll)";
    auto reasons = blindReasons(b, c.image, c.tier);
    EXPECT_EQ(reasons, c.reasons);
    alerts::Alert a;
    a.Tier = c.tier;
    // An empty image leaves the alert without a process, which gives the titles that begin with
    // "Something".
    if (!c.image.empty()) a.Process = alerts::Process{.PID = 1, .Image = c.image};
    classify::Verdict v;
    v.Reasons = reasons;
    describeBlind(a, b, c.withProgram, v);
    EXPECT_EQ(a.Title, c.title);
    // The alert has no actions here, so the summary is the first reason with nothing added.
    EXPECT_EQ(a.Summary, reasons[0]) << "no put-back succeeded";
  }
  EXPECT_EQ(browserOfFile(R"(C:\Program Files\Microsoft\Edge\Application\x.dll)"), "Edge");
  EXPECT_EQ(browserOfFile(R"(C:\Program Files\BraveSoftware\x.dll)"), "Brave");
  // A browser the function doesn't know gets the general wording, so the title still reads as a
  // sentence.
  EXPECT_EQ(browserOfFile(R"(C:\Program Files\Vivaldi\x.dll)"), "the browser");
}

}  // namespace
}  // namespace veq::engine
