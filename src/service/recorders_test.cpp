/*
 * Drives a Recorders object through fakes kept in a test fixture, and checks which folders carry
 * an audit rule, which audit events it claims, what its health lines and queries say, and how its
 * network watch starts, retries and stops. The fixture's callbacks read and write fixture fields,
 * so a test changes a field, calls sync, recordAudit or health again, and sees the effect. The
 * watch runs on another thread, so tests wait for its calls before looking at what it did. A
 * second fixture adds a browser profile on disk, and one test there swaps most fakes for the
 * system's audit rules and Security log.
 */
#include "service/autopsy_host.h"
#include "platform/testing/matchers.h"
#include "service/recorders.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "config/state.h"
#include "evtlog/evtlog.h"
#include "platform/account.h"
#include "platform/audit.h"
#include "platform/linux/model.h"
#include "platform/privilege.h"
#include "platform/testing/child_process.h"
#include "winsec/winsec.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/unsupported.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// A fixed instant, so window edges and expected texts can be worked out exactly as offsets from
// it.
const Time T0 = Time::FromUnix(1'700'000'000);

// The watch as the service would see it: running until told to stop, or failing as told.
struct FakeWatch {
  // Guards calls and failures inside run and waitCalls. Tests touch those fields directly only
  // before a watch starts or after netOff has ended it.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::vector<Error> failures;  // given out in order, then it runs until the stop

  // A call either uses up one queued failure and returns at once, or reports a start and blocks.
  // With two failures queued, calls 1 and 2 fail and call 3 stays until the stop.
  Status run(std::stop_token stop, netrec::Record& r) {
    {
      // Held for this block only: the wait further down can last the whole test, and waitCalls
      // needs mu to see the count.
      std::lock_guard lock(mu);
      ++calls;
      cv.notify_all();
      if (!failures.empty()) {
        Error e = failures.front();
        failures.erase(failures.begin());
        return Fail(e);
      }
    }
    // Reached only by a call that doesn't fail; T0 is the time the health text later gives after
    // "on since".
    r.Began(T0, nullptr);
    std::mutex m;
    std::condition_variable_any wake;
    std::unique_lock lock(m);
    // The predicate is never true, so nothing but a stop request ends this wait.
    wake.wait(lock, stop, [] { return false; });
    return {};
  }
  // Counts entries into run, failed ones included. It gives up with false after 20 seconds, so a
  // watch that never starts fails the test instead of hanging it.
  bool waitCalls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return calls >= n; });
  }
};

// Holds the state behind the fakes. The callbacks from deps() capture this, so a Recorders built
// from them must not outlive the fixture; the tests keep theirs as locals.
class RecordersTest : public veq::testing::MachineRootFixture {
 protected:
  // What the settings callback returns at the time of each call; reset() stands for settings that
  // aren't loaded.
  std::optional<config::Config> cfg = config::Config{};
  std::string why;  // what the Security log can't do here
  // The bait IDs last handed to the stores callback, kept so a test can check which ones sync left
  // out.
  std::set<std::string> planted;
  std::vector<baits::Store> stores;
  FakeWatch watch;
  // Guards logged, since the retry messages are added while the test's own thread is running.
  std::mutex logMu;
  std::vector<std::string> logged;
  // Filled by health(): the line's name gives its ok flag here and its text in details.
  std::map<std::string, bool> lines;
  std::map<std::string, std::string> details;
  // Moves only when a test sets it, so a window of an hour or a day passes at once.
  Time clock = T0;
  std::set<std::string> rules;                 // folders carrying the recorder's rule
  std::map<std::string, std::string> failing;  // folder -> why putting the rule fails
  std::vector<std::string> saved;              // the state's recorderDirs
  std::string bait;                            // the one bait file
  std::string clearFails;                      // why taking a rule off fails

  // The lambdas look at the fields when they are called, not when deps() runs, so a field changed
  // after the Recorders is built still reaches it.
  RecorderDeps deps() {
    RecorderDeps d;
    d.settings = [this] { return cfg; };
    d.isBait = [this](std::string_view p) { return p == bait; };
    d.log = [this](const std::string& l) {
      std::lock_guard lock(logMu);
      logged.push_back(l);
    };
    d.why = [this] { return why; };
    d.stores = [this](const std::set<std::string>& p, const config::UserInfo&) {
      planted = p;
      return stores;
    };
    d.watch = [this](std::stop_token st, netrec::Record& r) { return watch.run(st, r); };
    // Keeps the wait between watch attempts short in tests; the logged text says "a minute" all
    // the same.
    d.retry = 1ms;
    d.now = [this] { return clock; };
    d.hasRule = [this](std::string_view f) -> Result<bool> { return rules.contains(std::string(f)); };
    d.setRule = [this](std::string_view f) -> Status {
      // A folder listed in failing gets its text back as the error and no entry in rules.
      if (auto it = failing.find(std::string(f)); it != failing.end()) return Fail(it->second);
      rules.insert(std::string(f));
      return {};
    };
    d.clearRule = [this](std::string_view f) -> Status {
      // On failure the folder stays in rules, so a test can tell a failed removal from a finished
      // one.
      if (!clearFails.empty()) return Fail(clearFails);
      rules.erase(std::string(f));
      return {};
    };
    d.savedDirs = [this] { return saved; };
    d.saveDirs = [this](const std::vector<std::string>& dirs) { saved = dirs; };
    // Only kReader has a start time, a minute before T0, and readsOf asks with that same pid and
    // time. Any other pid gets an error.
    d.startedAt = [](std::uint32_t pid) -> Result<Time> {
      if (pid == kReader) return T0.Add(-1min);
      return Fail("no such process");
    };
    d.parentOf = [](std::uint32_t) { return 7u; };
    d.self = kSelf;
    return d;
  }
  static constexpr std::uint32_t kReader = 4242, kSelf = 99;
  // Builds an already parsed event, so tests can call recordAudit without a log or XML. Unless
  // told otherwise it comes from kReader at T0.
  static evtlog::ObjectAccess access(const std::string& path, std::uint32_t mask, std::uint32_t pid = kReader,
                                     Time at = T0) {
    evtlog::ObjectAccess a;
    a.Time = at;
    a.ObjectName = path;
    a.ProcessID = pid;
    a.ProcessName = "C:\\x\\reader.exe";
    a.AccessMask = mask;
    return a;
  }
  // The reads the flight recorder pins on the reader.
  static std::vector<std::string> readsOf(Recorders& r) {
    std::vector<std::string> out;
    // The window, from an hour before T0 to 48 hours after, holds the accesses made at the default
    // time.
    for (const auto& rd : r.flight().Query({{{kReader, T0.Add(-1min), "C:\\x\\reader.exe"}}, T0.Add(-1h), T0.Add(48h)}).Reads)
      out.push_back(rd.Path);
    return out;
  }
  // Empties both maps first, so a line that is no longer reported shows up as missing instead of
  // keeping its old value.
  void health(Recorders& r) {
    lines.clear();
    details.clear();
    r.health([this](const std::string& name, bool ok, const std::string& detail) {
      lines[name] = ok;
      details[name] = detail;
    });
  }
  // One live bait and one retired, so that sync has something to leave out: only "chrome" may
  // reach the stores callback.
  static config::State withBaits() {
    config::State st;
    st.Baits["chrome"].Status = "ok";
    st.Baits["exodus"].Status = "retired";
    return st;
  }
};

TEST_F(RecordersTest, OnNoStoreShowsWatchedAndEachSaysWhy) {
  // One store with its files on disk, one with no folder at all.
  const std::string root = "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data";
  ASSERT_TRUE(platform::MkdirAll(root + "\\Default"));
  ASSERT_TRUE(platform::WriteFile(root + "\\Default\\Login Data", "x"));
  // Only the first root exists on disk. That gives the counts below: 2 stores, 0 watched because
  // the log can't be read, 1 absent.
  stores = {{"chrome", "your Chrome", "browser", root, {"*/Login Data"}, {}},
            {"ssh", "your SSH keys", "keys", "C:\\Users\\ann\\.ssh", {"id_*"}, {}}};

  for (std::string reason : {std::string("VEQ can't read the Security log here (it isn't running with administrator "
                                         "rights)"),
                             std::string("VEQ can't read the Security log here")}) {
    SCOPED_TRACE(reason);
    why = reason;
    Recorders r(deps());
    r.sync(withBaits());
    EXPECT_EQ(planted, std::set<std::string>{"chrome"}) << "retired baits are no decoys any more";
    auto st = r.flight().Status();
    EXPECT_EQ(st.Stores, 2);
    EXPECT_EQ(st.Watched, 0);
    EXPECT_EQ(st.Absent, 1);
    // Names no process: only the per-store answers are wanted, that is Watched, Why and Absent.
    auto q = r.flight().Query({{}, T0, T0});
    ASSERT_EQ(q.Stores.size(), 2u);
    const std::string& want = reason;
    EXPECT_FALSE(q.Stores[0].Watched);
    EXPECT_EQ(q.Stores[0].Why, want);
    EXPECT_TRUE(q.Stores[1].Absent);

    ASSERT_TRUE(watch.waitCalls(1));
    health(r);
    EXPECT_EQ(lines, (std::map<std::string, bool>{{"Flight recorder", false}, {"Network record", true}}));
    EXPECT_EQ(details["Flight recorder"], want);
    EXPECT_EQ(details["Network record"],
              "on since " + NoteTime(T0) +
                  ": notes which programs send data off this PC, so after a catch VEQ can say whether anything left "
                  "(it never alerts on its own)");
    // Ends this round's watch before the count goes back to 0, so the next round's waitCalls(1)
    // can't be met by a call left over from this one.
    r.netOff("the service stopped");
    watch.calls = 0;
  }
}

// Takes one Recorders through on, a changed memory cap, off, and no settings at all. The syncs
// pick up cfg as it stands at that moment.
TEST_F(RecordersTest, SwitchingOffForgetsTheStoresAndStopsTheNetworkRecord) {
  stores = {{"ssh", "your SSH keys", "keys", "C:\\Users\\ann\\.ssh", {"id_*"}, {}}};
  Recorders r(deps());
  r.sync(withBaits());
  ASSERT_TRUE(watch.waitCalls(1));
  ASSERT_EQ(r.flight().Stores().size(), 1u);
  EXPECT_EQ(r.network().Status().Cap, 32 << 20);  // the network record's heap, as set
  // The setting is in MiB and the cap in bytes: 64 becomes 64 << 20 = 67,108,864, taken up by a
  // sync while the record is on.
  cfg->NetRecordMiB = 64;
  r.sync(withBaits());
  EXPECT_EQ(r.network().Status().Cap, 64 << 20);

  cfg->NoRecorder = true;
  r.sync(withBaits());
  EXPECT_TRUE(r.flight().Stores().empty());
  auto ns = r.network().Status();
  EXPECT_FALSE(ns.Running);
  EXPECT_EQ(ns.Why, "it's switched off (turn it on `veq recorder on`)");
  health(r);
  // Switched off by choice still counts as ok, with the loss spelled out in the detail, and the
  // network record gets no line of its own.
  EXPECT_EQ(lines, (std::map<std::string, bool>{{"Flight recorder", true}}));
  EXPECT_EQ(details["Flight recorder"],
            "off (turn it on `veq recorder on`): after a catch, VEQ can't say whether the program had been at your "
            "real data");

  cfg.reset();  // no settings loaded: nothing is said
  health(r);
  EXPECT_TRUE(lines.empty());
}

// Two queued failures and then a lasting run make three calls and one log line per failure. An
// Unsupported error instead ends the loop after its first call, with nothing logged.
TEST_F(RecordersTest, AFailedWatchIsTriedAgainButNotOneTheSystemCantRun) {
  {
    watch.failures = {Error("the session ended"), Error("the session ended")};
    Recorders r(deps());
    r.netOn();
    ASSERT_TRUE(watch.waitCalls(3));
    r.netOff("the service stopped");
    std::lock_guard lock(logMu);
    EXPECT_EQ(logged, std::vector<std::string>(2, "network record: the session ended; trying again in a minute"));
  }
  logged.clear();
  // The count starts over so that waitCalls(1) can only be met by the second Recorders' watch.
  watch.calls = 0;
  watch.failures = {platform::Unsupported("event tracing")};
  Recorders r(deps());
  r.netOn();
  ASSERT_TRUE(watch.waitCalls(1));
  r.netOff("the service stopped");  // waits for the loop: a retry would have logged before it
  EXPECT_EQ(watch.calls, 1);
  EXPECT_TRUE(logged.empty());
}

// Feeds starts and an exit straight into the network record, without a watch, and then asks for
// the ancestors of pid 200.
TEST_F(RecordersTest, LineageComesFromTheNetworkRecord) {
  Recorders r(deps());
  Time parent = T0.Add(-10s), child = T0.Add(-5s);
  r.network().StartedSeq(100, 4, parent, "C:\\x\\parent.exe", 1, 0);
  r.network().StartedSeq(200, 100, child, "C:\\x\\child.exe", 2, 1);
  // The parent ends at T0-1s, after its child started at T0-5s. It must still be found, marked as
  // exited.
  r.network().Exited(100, parent, T0.Add(-1s));
  auto got = r.lineage(200, ToFiletime(child));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].PID, 100u);
  EXPECT_EQ(got[0].Image, "C:\\x\\parent.exe");
  EXPECT_EQ(got[0].CreateTime, ToFiletime(parent));
  EXPECT_TRUE(got[0].Exited);
  // A create time of 0 doesn't match the recorded start of pid 200, so the pid alone yields no
  // lineage.
  EXPECT_TRUE(r.lineage(200, 0).empty());
}

// The person's Chrome profile on disk, and a store with no folder.
class RecorderRulesTest : public RecordersTest {
 protected:
  const std::string root = "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\User Data";
  const std::string profile = root + "\\Default";
  const std::string login = profile + "\\Login Data";
  void SetUp() override {
    RecordersTest::SetUp();
    ASSERT_TRUE(platform::MkdirAll(profile + "\\Network"));
    ASSERT_TRUE(platform::WriteFile(login, "x"));
    // Lies one level below the profile folder, for the case that a folder's rule doesn't make its
    // subfolders the recorder's.
    ASSERT_TRUE(platform::WriteFile(profile + "\\Network\\Cookies", "x"));
    // The first store's only pattern finds Login Data in Default, so that folder, and not Network,
    // is the one expected to carry the rule.
    stores = {{"chrome", "your Chrome", "browser", root, {"*/Login Data"}, {}},
              {"ssh", "your SSH keys", "keys", "C:\\Users\\ann\\.ssh", {"id_*"}, {}}};
  }
};

// Checks first what a sync changes, then what recordAudit claims. True means the recorder took the
// event; false leaves it to the caller to pass on.
TEST_F(RecorderRulesTest, SyncRulesTheStoreFoldersAndReadsThereAreNoted) {
  saved = {"C:\\Old\\Profile"};  // left ruled by an earlier run
  bait = profile + "\\Bait";
  // None of the fakes lists ruled folders, so the saved list is what leads sync to this one.
  rules = {"C:\\Old\\Profile"};
  Recorders r(deps());
  r.sync(withBaits());
  EXPECT_EQ(rules, std::set<std::string>{profile}) << "the stale rule comes off, the store folder's goes on";
  EXPECT_EQ(saved, std::vector<std::string>{profile});
  auto st = r.flight().Status();
  EXPECT_EQ(st.Watched, 1);
  ASSERT_TRUE(watch.waitCalls(1));
  health(r);
  EXPECT_TRUE(lines["Flight recorder"]);
  // Two stores are set up, but the ssh one has no folder and isn't counted, hence 1 of 1 and not 1
  // of 2.
  EXPECT_EQ(details["Flight recorder"],
            "on, watching 1 of the 1 places your passwords, cookies, wallets and keys are kept (it never alerts on "
            "its own)");

  struct Case {
    std::string what;
    evtlog::ObjectAccess a;
    bool taken;
  };
  // Claimed and noted are different things: four of these six are claimed, yet the check after the
  // loop expects only Login Data among the reader's reads.
  const std::vector<Case> cases = {
      {"a read in the ruled folder", access(login, 0x1), true},
      {"a bait file goes on to the bait road", access(profile + "\\Bait", 0x1), false},
      {"our own read is taken, not noted", access(profile + "\\Web Data", 0x1, kSelf), true},
      {"a write is counted, not noted", access(profile + "\\Preferences", 0x2), true},
      {"a subfolder is not the ruled folder", access(profile + "\\Network\\Cookies", 0x1), false},
      {"case does not matter", access(str::ToUpper(profile) + "\\History", 0x20), true},
  };
  for (const auto& c : cases) EXPECT_EQ(r.recordAudit(c.a), c.taken) << c.what;
  EXPECT_EQ(readsOf(r), std::vector<std::string>{login});

  // A rule that can't be put: the store is not watched, and says why.
  rules.clear();
  failing[profile] = "access denied";
  // The failed sync happens at T0+1min and the query asks about T0+2min alone, so the earlier
  // stretch, when the folder was watched, stays out of the answer.
  clock = T0.Add(1min);
  r.sync(withBaits());
  clock = T0.Add(2min);
  auto q = r.flight().Query({{}, clock, clock});
  ASSERT_FALSE(q.Stores.empty());
  EXPECT_FALSE(q.Stores[0].Watched);
  EXPECT_EQ(q.Stores[0].Why, "VEQ couldn't put its audit rule on " + profile + " (access denied)");
  EXPECT_FALSE(r.recordAudit(access(login, 0x1)));
  failing.clear();

  // Switched off: the rules come off and nothing more is the recorder's.
  cfg->NoRecorder = true;
  r.sync(withBaits());
  EXPECT_TRUE(rules.empty());
  EXPECT_TRUE(saved.empty());
  EXPECT_FALSE(r.recordAudit(access(login, 0x1)));
}

// 300 events at T0 and 299 at T0+1h make 599 in the first window. A nanosecond later the count
// starts again, so 599 more still stay below the limit of 600.
TEST_F(RecorderRulesTest, SixHundredEventsInAnHourDropTheFolderForADay) {
  Recorders r(deps());
  r.sync(withBaits());
  ASSERT_TRUE(rules.contains(profile));
  // ASSERT_TRUE returns from this lambda only: the loop ends at the first unclaimed event, but the
  // test goes on.
  auto events = [&](int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(r.recordAudit(access(profile + "\\History", 0x1)));
  };
  // The window is fixed from its first event: one exactly an hour later still counts in it, a
  // later one starts a new count.
  events(300);
  clock = T0.Add(1h);
  events(299);
  clock = T0.Add(1h + 1ns);
  events(599);
  EXPECT_TRUE(rules.contains(profile)) << "599 events of the new hour";
  EXPECT_TRUE(logged.empty());
  // The drop has to hold even when the rule can't be taken off. The 600th event is still claimed,
  // and the next one is refused although rules still holds the folder.
  clearFails = "the folder is held";
  events(1);  // the 600th
  clearFails.clear();
  EXPECT_FALSE(r.recordAudit(access(login, 0x1))) << "the 601st: the folder is no longer the recorder's";
  // The day counts from here: at 23 hours a sync leaves the folder off, at exactly 24 hours it
  // puts the rule back.
  const Time dropped = clock;
  clock = dropped.Add(1min);
  {
    std::lock_guard lock(logMu);
    // Comparing the whole vector also checks the order: the failed removal is logged before the
    // drop.
    EXPECT_EQ(logged, (std::vector<std::string>{
                          "flight recorder: taking the audit rule off " + profile + ": the folder is held",
                          "flight recorder: " + profile +
                          " logged 600 opens within an hour (by C:\\x\\reader.exe, among others); not watched for a "
                          "day"}));
  }
  // An empty store list and a watched store both read as "watched", so Stores[0].Why is asked for
  // only when there is an entry and it isn't watched.
  auto why = [&] {
    auto q = r.flight().Query({{}, clock, clock});
    return q.Stores.empty() || q.Stores[0].Watched ? std::string("watched") : q.Stores[0].Why;
  };
  EXPECT_EQ(why(), "Windows was logging too many opens of it (reader.exe opens it all the time), so VEQ stopped "
                   "watching " + profile + " for a day, to keep the Security log for the baits");

  // Syncs within the day take it off (again) and say when it comes back; the first one after puts
  // it back.
  clock = dropped.Add(23h);
  // clearFails is empty again, so the removal that failed at the drop now succeeds.
  r.sync(withBaits());
  EXPECT_FALSE(rules.contains(profile));
  EXPECT_EQ(why(), "Windows was logging too many opens of " + profile + ", so VEQ isn't watching it until " +
                       NoteTime(dropped.Add(24h)));
  clock = dropped.Add(24h);
  r.sync(withBaits());
  EXPECT_TRUE(rules.contains(profile));
  EXPECT_EQ(why(), "watched");
}

// The real road: the rule on the folder, the Security log's record of a child's read, the router's
// hand-off.
TEST_F(RecorderRulesTest, AChildsReadOfTheRealStoreReachesTheRecorder) {
  if (!platform::CurrentToken().localSystem) GTEST_SKIP() << "the Security log's object-access source needs root";
  // Windows lets a process read or change a folder's audit entries only with this privilege
  // enabled in its token, not merely held.
  auto luid = platform::LookupPrivilegeValue("SeSecurityPrivilege");
  ASSERT_TRUE(luid && *platform::AdjustTokenPrivilege(*luid));
  // An audit rule on a folder logs nothing until the system policy covers the file system
  // subcategory. Success events are enough, as the reads here succeed.
  ASSERT_TRUE(platform::AuditSetSystemPolicy(winsec::kFileSystemSubcategory, platform::kPolicyAuditEventSuccess));
  // The bait lies in the ruled folder too, so its read is logged like the other one, and isBait is
  // what makes recordAudit leave it.
  bait = profile + "\\Bookmarks";
  ASSERT_TRUE(platform::WriteFile(bait, "x"));
  auto d = deps();
  d.now = nullptr;  // the log's times are real
  d.hasRule = nullptr;
  // The system's rule itself; holding the folder as the person is the bait layer's, tested there.
  d.setRule = [](std::string_view f) { return winsec::SetRecorderAudit(f); };
  d.clearRule = [](std::string_view f) { return winsec::ClearRecorderAudit(f); };
  // With neither callback given, the ruled folders are kept in the state file, which the LoadState
  // checks in this test read back.
  d.savedDirs = nullptr;
  d.saveDirs = nullptr;
  d.startedAt = nullptr;
  d.parentOf = nullptr;
  d.self = 0;
  Recorders r(std::move(d));
  r.sync(withBaits());
  EXPECT_TRUE(winsec::HasRecorderAudit(profile).value_or(false)) << r.flight().Query({{}, veq::Now(), veq::Now()}).Stores[0].Why;
  auto st = config::LoadState();
  ASSERT_THAT(st, IsOk());
  EXPECT_EQ(st->RecorderDirs, std::vector<std::string>{profile});

  // 4663 is the Windows event for an access to an audited object. The subscription is made before
  // the children start, so their reads come after it.
  auto sub = evtlog::Subscription::Subscribe("Security", "*[System[EventID=4663]]", "");
  ASSERT_THAT(sub, IsOk());
  std::mutex mu;
  std::vector<std::string> baitRoad;
  // Declared after r, sub, mu and baitRoad, so it is stopped and joined before they go, even when
  // an ASSERT leaves the test early.
  std::jthread routing([&](std::stop_token stop) {
    (void)(*sub)->Run(stop, [&](const std::string& xml) {
      auto e = evtlog::Parse(xml);
      if (!e) return;
      auto a = evtlog::AsObjectAccess(*e);
      if (!a || r.recordAudit(*a)) return;
      std::lock_guard lock(mu);
      baitRoad.push_back(a->ObjectName);
    });
  });
  // Keeps both children until the test ends, as the start time of the first is looked up after the
  // loop.
  std::vector<std::unique_ptr<veq::testing::ChildProcess>> children;
  for (const auto& path : {login, bait}) {
    auto& child = children.emplace_back(std::make_unique<veq::testing::ChildProcess>());
    ASSERT_TRUE(child->Start({VEQ_PROC_CHILD, "opener", Host(path)}));
    ASSERT_EQ(child->ReadLine().value_or("").rfind("ready ", 0), 0u);
    // The child reads only when told to. Waiting for its answer puts the read before the drain
    // that follows the loop.
    ASSERT_TRUE(child->WriteLine("read"));
    ASSERT_EQ(child->ReadLine().value_or("").rfind("read ", 0), 0u);
  }
  platform::DrainObjectAccessSourceForTests();
  const std::uint32_t reader = children[0]->pid();
  auto start = procinfo::StartedAt(reader);
  ASSERT_THAT(start, IsOk());
  auto reads = [&] {
    std::vector<std::string> out;
    for (const auto& rd : r.flight().Query({{{reader, *start, ""}}, start->Add(-1min), veq::Now().Add(1min)}).Reads)
      out.push_back(rd.Path);
    return out;
  };
  // Events reach the recorder through the log some time after the read, so this polls for up to 60
  // seconds instead of looking once.
  EXPECT_TRUE(veq::testing::WaitFor([&] { return reads() == std::vector<std::string>{login}; }, 60s));
  EXPECT_TRUE(veq::testing::WaitFor([&] {
    std::lock_guard lock(mu);
    return std::find(baitRoad.begin(), baitRoad.end(), bait) != baitRoad.end();
  }, 60s)) << "the bait's read went on to the bait road";
  // Ends the calls to recordAudit from the routing thread before the recorder is switched off.
  routing.request_stop();
  routing.join();

  cfg->NoRecorder = true;
  r.sync(withBaits());
  // value_or(true) makes a failed lookup fail this check, just as value_or(false) does where the
  // rule is expected to be there.
  EXPECT_FALSE(winsec::HasRecorderAudit(profile).value_or(true));
  st = config::LoadState();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->RecorderDirs.empty());
}

// One Recorders answers all three rows, because the settings come with each query. An empty second
// value means nothing stands in the way, and being switched off wins over the Security log's
// reason.
TEST_F(RecordersTest, TheAutopsysQuestionsSayWhyTheyCantVouch) {
  Recorders r(deps());
  struct {
    const char* name;
    bool off;
    std::string securityLog;
    std::string flightWhy, networkWhy;
  } cases[] = {
      {"on", false, "", "", ""},
      {"the Security log can't", false, "auditing is off", "auditing is off", ""},
      {"switched off", true, "auditing is off", "it's switched off (turn it on `veq recorder on`)",
       "it's switched off (turn it on `veq recorder on`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config settings;
    settings.NoRecorder = c.off;
    why = c.securityLog;
    EXPECT_EQ(r.flightQuery({}, settings).second, c.flightWhy);
    EXPECT_EQ(r.networkQuery({}, settings).second, c.networkWhy);
  }
}

// Checks how autopsyCase puts the alert, the settings, the state and the given stores together.
TEST_F(RecordersTest, TheAutopsyCaseTakesThePersonsBaitsAndStores) {
  engine::Case ec;
  ec.AlertID = "a1";
  ec.PID = 40;
  ec.Frozen = {40};
  ec.Hijacked = true;
  ec.HijackedName = "Chrome";
  config::Config settings;
  settings.User.Profile = R"(C:\Users\ann)";
  config::State st;
  config::BaitState b;
  b.ID = "b1";
  b.Name = "Chrome passwords";
  b.Files.resize(1);
  // The case maps each bait file's path to its bait's name, so both are set here and looked up
  // again below.
  b.Files[0].Path = R"(C:\u\Login Data)";
  b.Status = "ok";
  st.Baits["b1"] = b;
  baits::Store recorded;
  recorded.ID = "edge";
  auto c = autopsyCase(ec, settings, &st, {recorded});
  EXPECT_EQ(c.PID, 40u);
  EXPECT_EQ(c.Hijacked, "Chrome");
  EXPECT_EQ(c.User.Profile, R"(C:\Users\ann)");
  EXPECT_EQ(c.BaitFiles.at(R"(C:\u\Login Data)"), "Chrome passwords");
  ASSERT_EQ(c.Stores.size(), 1u);
  EXPECT_EQ(c.Stores[0].ID, "edge");
  EXPECT_FALSE(c.NoBaitReads);
  Recorders r(deps());
  EXPECT_FALSE(serviceAutopsy(ec, std::nullopt, r, nullptr).has_value());
}

}  // namespace
}  // namespace veq::service
