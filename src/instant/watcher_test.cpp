// The watcher with real oplocks and a real opener child, and its timing road (the opener found
// by which paused thread woke) with scripted locks and thread snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/runner.h"
#include "instant/internal.h"
#include "platform/ntfile.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::instant {
namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::WaitFor;
using ::veq::testing::IsOk;

// Stamps taken here are compared with the ones the child prints for its opens. That works across
// processes because the steady clock on Linux is one monotonic clock for the whole machine.
std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the callbacks saw, in order, as short lines ("open read [12]", "release", ...).
class Recorder {
 public:
  // The callbacks run on the watcher's threads while the test thread polls the same list, so each
  // access takes the mutex.
  void Add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy made under the lock, so a caller can walk the lines while callbacks go on
  // adding more.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Matches the start of a line only. Log lines begin with "log ", so Count("blocked") counts
  // OnBlocked calls and not the log line about the same event.
  std::size_t Count(std::string_view prefix) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  // Matches anywhere in a line, log lines included, so a part that could stand in both a call and
  // a log line has to be written out far enough to tell them apart.
  bool Has(std::string_view part) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The lambdas keep a reference to the recorder, so it has to outlive the watcher; the tests
// declare it first for that. A test that wants its own handler assigns it after this call and
// before Sync, or this call would overwrite it.
void Record(Watcher& w, Recorder& rec) {
  w.OnOpen = [&rec](const std::string&, const Time&, Intent i, const Pids& p) {
    rec.Add(fmt::format("open {} [{}]", String(i), fmt::join(p, " ")));
  };
  w.OnGhost = [&rec](const std::string&, const Time&, Intent i, const Pids& p, bool beforeAck) {
    rec.Add(fmt::format("ghost {} [{}] {}", String(i), fmt::join(p, " "), beforeAck ? "before" : "after"));
  };
  w.OnOther = [&rec](const std::string&, std::uint32_t access) { rec.Add(fmt::format("other {:#x}", access)); };
  w.OnBlocked = [&rec](const std::string&, const Pids& p) { rec.Add(fmt::format("blocked [{}]", fmt::join(p, " "))); };
  w.Logf = [&rec](std::string_view line) { rec.Add(fmt::format("log {}", line)); };
}

// ---- the timing road, scripted ----

constexpr std::uint32_t kP = 5000001;
constexpr std::uint32_t kQ = 5000002;
// The third number is on the same scale as the scripted Tick, which answers 990 first and 1000
// afterwards. The value 994 of kPEarlier falls between the two, and its case is the one that
// expects the log line about waking late.
const Thread kPNow{kP, 1, 1000, 5};
const Thread kQNow{kQ, 2, 999, 9};
const Thread kPEarlier{kP, 1, 994, 5};

// A lock without a kernel behind it: it breaks at most once, through Take, and writes its
// acknowledgement or release to the recorder, so the order of these against the reports can be
// compared.
class ScriptedLock final : public detail::Lock {
 public:
  ScriptedLock(std::optional<platform::OplockBreak> brk, Pids during, Recorder& rec)
      : brk_(brk), during_(std::move(during)), rec_(rec) {}
  // The exchange empties the field, so the break is handed out once. Without that, scriptedWait
  // would return the same break at each call and the case would never come to rest.
  std::optional<platform::OplockBreak> Take() { return std::exchange(brk_, std::nullopt); }
  // Empty until Granted is called, then the scripted users. The guard built around the lock
  // therefore sees nobody at the grant, and whoever appears later counts as new.
  Pids Users() const override { return granted_ ? during_ : Pids{}; }
  bool UsedBy(std::uint32_t pid) const override {
    return std::find(during_.begin(), during_.end(), pid) != during_.end();
  }
  // An acknowledged lock stays silent in Release from then on, so a normal break leaves one "ack"
  // line and no "release" line.
  Status Acknowledge() override {
    rec_.Add("ack");
    acked_ = true;
    return {};
  }
  void Release() override {
    if (!released_ && !acked_) rec_.Add("release");  // the end of a lock that goes on guarding is no part of a break
    released_ = true;
  }
  void Granted() { granted_ = true; }

 private:
  std::optional<platform::OplockBreak> brk_;
  Pids during_;
  Recorder& rec_;
  bool granted_ = false;
  bool acked_ = false;
  bool released_ = false;
};

// The stand-ins' wait: the first scripted break among the locks, else the stop or the timeout.
Result<std::optional<LockBreak>> scriptedWait(const std::vector<detail::Lock*>& locks, std::stop_token stop,
                                              std::chrono::milliseconds timeout) {
  // The downcast holds because the tests that install this wait also install an Arm that builds
  // nothing but ScriptedLocks. The index returned with the break is the lock's place in the list
  // that was passed in, which is how the caller can tell which guard broke.
  for (std::size_t i = 0; i < locks.size(); ++i)
    if (auto b = static_cast<ScriptedLock*>(locks[i])->Take()) return std::optional<LockBreak>{LockBreak{i, *b}};
  (void)StopWithin(stop, timeout);
  // A stop and a timeout give the same answer, a success without a break. A failed wait is a
  // different result and has its own test below.
  return std::optional<LockBreak>{};
}

// The calls a recorder saw, without log lines.
std::vector<std::string> callsOf(const Recorder& rec) {
  // Log lines are left out so that the remaining calls can be compared as an exact sequence; their
  // wording is checked separately by substring.
  std::vector<std::string> calls;
  for (const auto& l : rec.Lines())
    if (!l.starts_with("log ")) calls.push_back(l);
  return calls;
}

// Each case scripts what the watcher sees around one break: the paused threads at each look and
// the users of the file. It then checks the exact order of reports and acknowledgement. A report
// before "ack" means that the opener was still held when the callback ran.
TEST(TimingRoad, TheOpenerIsTheOnePausedThreadThatWoke) {
  using Snap = std::vector<Thread>;
  struct Case {
    std::string name;
    std::vector<Snap> snaps;  // settle 1, settle 2, [suspect], before the close, after it
    // Users the lock reports after the grant. One that is not the single paused opener has got in
    // without being stopped, which is what a ghost report stands for.
    Pids newUsers;
    std::uint32_t self;
    std::uint32_t suspect;  // what Suspect answers; Suspect is set when not 0
    // The calls in exact order, without log lines. The field after it is a substring that some log
    // line must contain; when it is empty, nothing about the log is checked.
    std::vector<std::string> want;
    std::string logged;
  };
  const std::string p = std::to_string(kP);
  const std::string q = std::to_string(kQ);
  // In "one woke", P is paused in the first three snapshots and gone from the fourth, taken after
  // the acknowledgement, so P is the opener. In "two woke at once" both P and Q vanish together,
  // so no pid is named. In "a paused opener that never woke, and a user" P is still there at the
  // end, so the open is reported without a pid and Q is reported as a ghost. In "the own process
  // paused" P is Self: it is not named, and Suspect is not even asked.
  const Case cases[] = {
      {"one woke", {{kPNow}, {kPNow}, {kPNow}, {}}, {}, 0, 0,
       {"ack", "open read [" + p + "]"}, "opened by pid " + p + " (paused "},
      {"two woke at once", {{kPNow, kQNow}, {kPNow, kQNow}, {kPNow, kQNow}, {}}, {}, 0, 0,
       {"ack", "open read []"}, "[" + p + " " + q + "] all woke at once; leaving it to the event log"},
      {"a user that was not paused", {{}, {}}, {kQ}, 0, 0,
       {"ghost read [" + q + "] before", "ack"}, "opened by [" + q + "] without being paused (ghost open)"},
      {"the only new user is the paused one", {{kPNow}, {kPNow}}, {kP}, 0, 0,
       {"ghost read [" + p + "] before", "ack"}, "without being paused (ghost open)"},
      {"a paused opener that never woke, and a user", {{kPNow}, {kPNow}, {kPNow}, {kPNow}}, {kQ}, 0, 0,
       {"ack", "ghost read [" + q + "] after", "open read []"}, "ghost open"},
      {"the own process paused", {{kPNow}, {kPNow}, {kPNow}, {}}, {}, kP, kP,
       {"ack", "open read []"}, ""},
      {"woke late", {{kPEarlier}, {kPEarlier}, {kPEarlier}, {}}, {}, 0, 0,
       {"ack", "open read [" + p + "]"}, "the guard woke late; looking back to the open (1 paused since)"},
      {"a known suspect", {{kPNow}, {kPNow}, {kPNow}, {kPNow}, {}}, {}, 0, kP,
       {"suspect [" + p + "]", "open read [" + p + "]", "ack"},
       "opened while pid " + p + " (a known suspect) was paused in it"},
      {"nobody", {{}, {}}, {}, 0, 0, {"ack", "open read []"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    std::atomic<int> arms{0};
    // Counts the looks at the paused threads across the whole case, so the snapshots must be
    // listed in the order in which the watcher asks for them.
    std::atomic<std::size_t> snapIndex{0};
    std::atomic<int> ticks{0};
    {
      // The watcher lives in an inner block, so it is stopped and destroyed before the recorded
      // lines are judged, and before the recorder and counters its callbacks refer to go away.
      Watcher w;
      Record(w, rec);
      w.Self = c.self;
      w.Settle = 3ms;
      if (c.suspect != 0)
        w.Suspect = [&rec, &c](const std::string&, const Pids& paused) {
          // Recording the question as well as answering it shows when Suspect was asked and which
          // pids it was given; a case without this line in its list expects no question.
          rec.Add(fmt::format("suspect [{}]", fmt::join(paused, " ")));
          return c.suspect;
        };
      // The first reading is 990 and later ones are 1000, which leaves a gap of 10 in which a
      // thread can have been paused before the watcher looked.
      w.Test.Tick = [&ticks] { return ticks++ == 0 ? 990u : 1000u; };
      w.Test.Stuck = [&c, &snapIndex]() -> Result<std::vector<Thread>> {
        std::size_t i = snapIndex++;
        // Looks beyond the end of the script repeat the last snapshot, so a case with {{}, {}}
        // stays empty however often the watcher asks.
        return c.snaps[std::min(i, c.snaps.size() - 1)];
      };
      w.Test.Arm = [&](const std::string& path) -> Result<Guard> {
        std::optional<platform::OplockBreak> brk;
        // The first lock alone carries a break. Should the watcher arm again, the new lock stays
        // quiet, so a case has one break to report.
        if (arms++ == 0) brk = platform::OplockBreak{platform::kOplockOutputModesProvided, platform::kGenericRead, 7, 0, 0};
        auto lock = std::make_unique<ScriptedLock>(brk, c.newUsers, rec);
        auto* raw = lock.get();
        Guard g(path, std::move(lock));  // takes the users of the grant: none
        // This has to come after the guard is built. If the lock were granted earlier, the
        // scripted users would be there at the grant and would no longer be new, and the ghost
        // cases would not see them as such.
        raw->Granted();
        return g;
      };
      w.Test.Wait = scriptedWait;
      w.Sync({"C:\\bait.txt"});
      // Waits for at least the expected number of calls, not for the expected list, so a wrong or
      // surplus call shows up as a readable difference in the comparison below instead of a
      // timeout.
      ASSERT_TRUE(WaitFor([&] { return callsOf(rec).size() >= c.want.size(); }));
      w.Stop();
    }
    bool logged = c.logged.empty();
    for (const auto& l : rec.Lines())
      if (l.starts_with("log ") && !c.logged.empty() && l.find(c.logged) != std::string::npos) logged = true;
    EXPECT_EQ(callsOf(rec), c.want);
    EXPECT_TRUE(logged) << "no log line with: " << c.logged;
  }
}

TEST(TimingRoad, ABreakThatAsksNothingReadWriteOrDeleteIsOther) {
  Recorder rec;
  std::atomic<int> arms{0};
  Watcher w;
  Record(w, rec);
  // The access mask 0x40080 is passed on unchanged and printed in hex by the recorder, which gives
  // the "other 0x40080" line expected below.
  w.Test.Arm = [&](const std::string& path) -> Result<Guard> {
    std::optional<platform::OplockBreak> brk;
    if (arms++ == 0) brk = platform::OplockBreak{platform::kOplockOutputModesProvided, 0x40080, 7, 0, 0};
    return Guard(path, std::make_unique<ScriptedLock>(brk, Pids{}, rec));
  };
  w.Test.Wait = scriptedWait;
  w.Sync({"C:\\bait.txt"});
  ASSERT_TRUE(WaitFor([&] { return rec.Count("ack") == 1; }));
  w.Stop();
  // Compares all lines, not just the calls, so a log line for such a break would fail the test
  // too. The order shows that OnOther runs before the opener is let go.
  EXPECT_EQ(rec.Lines(), (std::vector<std::string>{"other 0x40080", "ack"}));
}

TEST(TimingRoad, AStoppedWatcherGuardsNothingMore) {
  std::atomic<int> arms{0};
  Watcher w;
  // Arming is the first thing a running guard would need, so a counter that stays at 0 shows that
  // Sync after Stop started nothing.
  w.Test.Arm = [&](const std::string&) -> Result<Guard> {
    ++arms;
    return Fail("not granted");
  };
  w.Stop();
  w.Sync({"C:\\bait.txt"});  // a reload that runs while the service stops
  EXPECT_EQ(w.Count(), 0u);
  // A second Stop must be accepted. The counter is read after it, when an attempt started by Sync
  // would have had its chance to count.
  w.Stop();
  EXPECT_EQ(arms, 0);
}

TEST(TimingRoad, AWatcherThatCannotGuardSaysWhyAndRecovers) {
  Recorder rec;
  std::atomic<int> arms{0};
  Watcher w;
  Record(w, rec);
  w.Test.Wait = scriptedWait;
  w.Test.Arm = [&](const std::string& path) -> Result<Guard> {
    // Calls 0, 1 and 2 fail and the fourth succeeds, so the watcher has to keep trying by itself;
    // nothing in the test calls Sync again.
    if (arms++ < 3) return Fail("make the oplocks' notification group: Too many open files", 4);
    return Guard(path, std::make_unique<ScriptedLock>(std::nullopt, Pids{}, rec));
  };
  w.Sync({"C:\\bait.txt"});
  ASSERT_TRUE(WaitFor([&] { return !w.Problem().empty(); }));
  EXPECT_EQ(w.Problem(), "make the oplocks' notification group: Too many open files");
  EXPECT_EQ(w.Armed(), 0u);
  // Recovery is seen in two places: the bait counts as armed, and the problem text is empty again.
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  EXPECT_EQ(w.Problem(), "");
  w.Stop();
  // Three failed tries with the same error must give one log line, and the recovery gives one
  // more.
  EXPECT_EQ(rec.Count("log instant: can't guard the baits: make the oplocks' notification group"), 1u)
      << "said once, not at every try";
  EXPECT_EQ(rec.Count("log instant: the baits are guarded again"), 1u);
}

// With every bait guarded the waits are long; one after a failed wait is short, so that the
// problem it left clears as soon as waiting works again.
TEST(TimingRoad, AWaitThatFailedIsTriedAgainAndItsProblemClears) {
  Recorder rec;
  std::atomic<int> waits{0};
  Watcher w;
  Record(w, rec);
  w.Test.Arm = [&](const std::string& path) -> Result<Guard> {
    return Guard(path, std::make_unique<ScriptedLock>(std::nullopt, Pids{}, rec));
  };
  w.Test.Wait = [&](const std::vector<detail::Lock*>& locks, std::stop_token stop,
                    std::chrono::milliseconds timeout) -> Result<std::optional<LockBreak>> {
    // Fails the first wait without looking at the locks, so the guards themselves stay intact and
    // only the waiting is in trouble.
    if (waits++ == 0) return Fail("read oplock events: Bad file descriptor");
    return scriptedWait(locks, stop, timeout);
  };
  w.Sync({"C:\\bait.txt"});
  // A second call proves that the watcher did not give up after the error; the problem text is
  // checked after that, as it can clear only once a wait has worked.
  ASSERT_TRUE(WaitFor([&] { return waits >= 2; }));
  EXPECT_TRUE(WaitFor([&] { return w.Problem().empty(); })) << w.Problem();
  w.Stop();
  EXPECT_EQ(rec.Count("log instant: the baits are guarded again"), 1u);
}

// ---- real oplocks, a real opener ----

class WatcherTest : public testing::MachineRootFixture {
 protected:
  // The base set-up runs before any use of Host. GTEST_SKIP leaves this function at once, so
  // without root no bait is written, and googletest does not run the test body.
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (!procinfo::SelfElevated()) GTEST_SKIP() << "fanotify permission events need root";
    for (const auto* f : {kFile, kOther}) std::ofstream(Host(f)) << "bait";
  }
  // The ready line has to be read here, or the caller would take it for the answer to its first
  // command. The function returns nothing because the ASSERT macros can be used only in void
  // functions.
  void startOpener(ChildProcess& c) {
    ASSERT_TRUE(c.Start({VEQ_PROC_CHILD, "opener", Host(kFile)}));
    auto ready = c.ReadLine();
    ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("(nothing)");
  }
  // Has the child open the file; when its open returned (monotonic ns), or -1 on failure.
  static std::int64_t openedAt(ChildProcess& c, const std::string& command = "open") {
    if (!c.WriteLine(command)) return -1;
    return openedAt(c.ReadLine());
  }
  // When the open of an "opened" line returned, or -1.
  static std::int64_t openedAt(const std::optional<std::string>& line) {
    // The 7 is the length of "opened ", so the search finds the space behind the first number, and
    // the second number is read from there. For "opened 100 250 1" the space is at index 10,
    // parsing starts at 11 and stops at the next space, giving 250. A line that does not end in "
    // 1" counts as a failed open.
    if (!line || !line->starts_with("opened ") || !line->ends_with(" 1")) return -1;
    auto second = line->find(' ', 7);
    std::int64_t t1 = -1;
    std::from_chars(line->data() + second + 1, line->data() + line->size(), t1);
    return t1;
  }
  static constexpr char kFile[] = "C:\\Users\\Public\\bait.txt";
  static constexpr char kOther[] = "C:\\Users\\Public\\other.txt";
};

// Both rounds use one watcher and one child: the write has to be caught by the oplock that already
// reported the read. Suspect names nobody, so the pid must come from timing, seen in the "(paused
// " part of the log line.
TEST_F(WatcherTest, AnOpenerIsReportedWithItsPidAfterTheAcknowledgementAndTheGuardGoesOn) {
  ChildProcess child;
  startOpener(child);
  Recorder rec;
  std::atomic<std::int64_t> suspectAt{0};
  Watcher w;
  Record(w, rec);
  w.Self = platform::CurrentProcessId();
  w.Suspect = [&](const std::string&, const Pids& paused) {
    rec.Add(fmt::format("suspect [{}]", fmt::join(paused, " ")));
    std::this_thread::sleep_for(30ms);  // the service looks it up; the opener waits for it
    // Stamped after the sleep. An opener let go while Suspect was still running would have
    // returned up to 30 ms before this time, and the comparison below would catch it.
    suspectAt = monoNs();
    return 0u;
  };
  w.Sync({kFile});
  struct Case {
    std::string name;
    std::string command;
    std::string intent;
  };
  const Case cases[] = {{"read", "open", "read"}, {"write, on the same oplock", "openw", "write"}};
  const std::string pid = std::to_string(child.pid());
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
    std::int64_t returned = openedAt(child, c.command);
    ASSERT_GT(returned, 0);
    // The report comes after the acknowledgement here, so the child's answer can arrive before the
    // callback has run; the count has to be waited for.
    ASSERT_TRUE(WaitFor([&] { return rec.Count("open ") == n; }));
    EXPECT_TRUE(rec.Has("open " + c.intent + " [" + pid + "]"));
    EXPECT_EQ(rec.Count("suspect [" + pid + "]"), n);
    EXPECT_GT(returned, suspectAt.load()) << "the open returned while the opener was to be held";
    EXPECT_TRUE(rec.Has("log instant: " + std::string(kFile) + " opened by pid " + pid + " (paused "));
  }
  EXPECT_EQ(rec.Count("ghost"), 0u);
}

TEST_F(WatcherTest, AKnownSuspectIsReportedBeforeItsOpenReturns) {
  ChildProcess child;
  startOpener(child);
  Recorder rec;
  std::atomic<std::int64_t> reportedAt{0};
  Watcher w;
  Record(w, rec);
  // Calls whichever process is paused first a known suspect. Zero means nobody, which is also the
  // answer when the list is empty, so paused[0] is never read from an empty list.
  w.Suspect = [&](const std::string&, const Pids& paused) { return paused.empty() ? 0u : paused[0]; };
  w.OnOpen = [&](const std::string&, const Time&, Intent, const Pids& p) {
    rec.Add(fmt::format("open [{}]", fmt::join(p, " ")));
    std::this_thread::sleep_for(30ms);  // a decision takes a while; the opener waits for it
    // Stamped at the end of the handler, so the check covers its whole run and not just its start.
    reportedAt = monoNs();
  };
  w.Sync({kFile});
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  std::int64_t returned = openedAt(child);
  ASSERT_GT(returned, 0);
  // Needed before the comparison: a stamp still at 0 is smaller than any return time, so without
  // this check a missing report would pass as an early one.
  ASSERT_NE(reportedAt.load(), 0) << "no report before the open returned";
  EXPECT_LT(reportedAt.load(), returned);
  w.Stop();
  EXPECT_EQ(rec.Count("open "), 1u);
  EXPECT_TRUE(rec.Has(fmt::format("open [{}]", child.pid())));
  EXPECT_TRUE(rec.Has(fmt::format("opened while pid {} (a known suspect) was paused in it", child.pid())));
}

TEST_F(WatcherTest, HoldNamedOpenerReportsTheOpenerBeforeItsOpenReturns) {
  ChildProcess child;
  startOpener(child);
  Recorder rec;
  std::atomic<std::int64_t> reportedAt{0};
  Watcher w;
  Record(w, rec);
  // With nobody suspected, the opener is known from timing alone. This setting is what makes the
  // report still come before the open returns, where the first test of this fixture has it after.
  w.HoldNamedOpener = true;
  w.Suspect = [](const std::string&, const Pids&) { return 0u; };  // nobody suspected
  w.OnOpen = [&](const std::string&, const Time&, Intent, const Pids& p) {
    rec.Add(fmt::format("open [{}]", fmt::join(p, " ")));
    std::this_thread::sleep_for(30ms);  // a decision takes a while; the opener waits for it
    reportedAt = monoNs();
  };
  w.Sync({kFile});
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  std::int64_t returned = openedAt(child);
  ASSERT_GT(returned, 0);
  ASSERT_NE(reportedAt.load(), 0) << "no report before the open returned";
  EXPECT_LT(reportedAt.load(), returned);
  w.Stop();
  EXPECT_EQ(rec.Count("open "), 1u);
  EXPECT_TRUE(rec.Has(fmt::format("open [{}]", child.pid())));
  EXPECT_TRUE(rec.Has(fmt::format("log instant: {} opened by pid {} (paused ", kFile, child.pid())));
}

TEST_F(WatcherTest, AFileHeldOpenIsReportedOncePerStreak) {
  ChildProcess child;
  startOpener(child);
  // The child holds the file before the watcher exists, so the guard can't be armed from the start
  // and the streak begins with the first try.
  ASSERT_TRUE(child.WriteLine("hold"));
  ASSERT_EQ(child.ReadLine(), "held");

  Recorder rec;
  std::mutex clockMu;
  auto now = std::chrono::steady_clock::now();
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard lock(clockMu);
    now += d;
  };
  std::atomic<int> arms{0};
  Watcher w;
  Record(w, rec);
  w.Self = platform::CurrentProcessId();
  // The watcher reads time from here, and it stands still until advance is called. The length of a
  // streak is thus set by the test, while the tries themselves go on in real time.
  w.Test.Clock = [&] {
    std::lock_guard lock(clockMu);
    return now;
  };
  w.Test.Arm = [&](const std::string& path) {
    ++arms;
    return Arm(path);
  };
  w.Sync({kFile});
  const std::string blocked = fmt::format("blocked [{}]", child.pid());

  ASSERT_TRUE(WaitFor([&] { return arms >= 2; }));  // a second try: the streak has begun
  EXPECT_EQ(rec.Count("blocked"), 0u);
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_EQ(w.Armed(), 0u);
  // Moves the clock past the point at which a held file is reported, without waiting for it;
  // before this step no report is allowed.
  advance(11s);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("blocked") == 1; }));
  int seen = arms;
  // Two further failed tries after the report show that the same streak is not reported again.
  ASSERT_TRUE(WaitFor([&] { return arms >= seen + 2; }));
  EXPECT_EQ(rec.Count("blocked"), 1u);
  EXPECT_TRUE(rec.Has(blocked));
  EXPECT_TRUE(rec.Has(fmt::format("log instant: {} can't be guarded: held open by [{}]", kFile, child.pid())));

  // The holder lets go: the guard arms, which ends the streak. Holding it again is an open (a
  // break), and the guard goes on guarding while the file is held: no new streak.
  ASSERT_TRUE(child.WriteLine("drop"));
  ASSERT_EQ(child.ReadLine(), "dropped");
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  // Taken while the guard is armed. The counter must still have this value at the end, which shows
  // that one oplock served both the holder's open and the second reader's.
  seen = arms;
  ASSERT_TRUE(child.WriteLine("hold"));
  ASSERT_EQ(child.ReadLine(), "held");
  ASSERT_TRUE(WaitFor([&] { return rec.Count("open ") == 1 && w.Armed() == 1; }));
  // If holding the file again had begun a new streak, this jump would make it due, and the last
  // check would count a second blocked line.
  advance(11s);
  ChildProcess second;
  startOpener(second);
  EXPECT_GT(openedAt(second), 0);
  ASSERT_TRUE(WaitFor([&] { return rec.Count("open ") == 2; })) << "the second reader of a held file was not seen";
  EXPECT_EQ(arms, seen) << "the guard armed again while its oplock went on";
  EXPECT_EQ(rec.Count("blocked"), 1u);
}

// The threads of this process.
std::size_t threadCount() {
  // Linux lists one entry in this directory for each thread of the process.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST_F(WatcherTest, OneThreadWaitsForEveryGuardAndEveryOpenerOfAHeldFileIsStoppedAtOnce) {
  std::vector<std::string> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(fmt::format("C:\\Users\\Public\\bait{}.txt", i));
    std::ofstream(Host(files.back())) << "bait";
  }
  // Counted before the watcher exists, so the later difference is the watcher's own: at most one
  // waiting thread and kWorkers workers, however many files are guarded.
  const std::size_t before = threadCount();
  Recorder rec;
  std::mutex mu;
  // Filled by the report handler and read by the test thread, both under mu.
  std::map<std::uint32_t, std::int64_t> reportedAt;
  Watcher w;
  Record(w, rec);
  w.Self = platform::CurrentProcessId();
  w.HoldNamedOpener = true;
  w.Suspect = [](const std::string&, const Pids&) { return 0u; };
  // Answering true tells the watcher that the process was stopped; the calls are only recorded,
  // and the real hold on the opener remains the oplock.
  w.Hold = [&](const std::string&, std::uint32_t pid) {
    rec.Add(fmt::format("hold {}", pid));
    return true;
  };
  w.Let = [&](const std::string&, std::uint32_t pid) { rec.Add(fmt::format("let {}", pid)); };
  w.OnOpen = [&](const std::string&, const Time&, Intent, const Pids& p) {
    rec.Add(fmt::format("open [{}]", fmt::join(p, " ")));
    std::lock_guard lock(mu);
    for (auto pid : p) reportedAt[pid] = monoNs();
  };
  w.Sync(files);
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == files.size(); }));
  EXPECT_LE(threadCount(), before + 1 + detail::kWorkers) << "a thread per guard";

  // A reader that keeps the bait open, and six more that open it at once meanwhile: each is
  // stopped as it is named, reported before its open returns, and let go after.
  ChildProcess holder;
  ASSERT_TRUE(holder.Start({VEQ_PROC_CHILD, "opener", Host(files[0])}));
  ASSERT_TRUE(holder.ReadLine());
  ASSERT_TRUE(holder.WriteLine("hold"));
  ASSERT_EQ(holder.ReadLine(), "held");
  std::vector<ChildProcess> readers(6);
  for (auto& r : readers) {
    ASSERT_TRUE(r.Start({VEQ_PROC_CHILD, "opener", Host(files[0])}));
    ASSERT_TRUE(r.ReadLine());
  }
  // All commands go out before any answer is read. Reading each answer in the same loop would make
  // the opens run one after the other and never at once.
  for (auto& r : readers) ASSERT_TRUE(r.WriteLine("open"));
  for (auto& r : readers) {
    std::int64_t returned = openedAt(r.ReadLine());
    ASSERT_GT(returned, 0);
    std::lock_guard lock(mu);
    // Checked first because operator[] would add a missing pid with the value 0, and 0 is smaller
    // than any return time.
    ASSERT_TRUE(reportedAt.contains(r.pid())) << "the open of pid " << r.pid() << " returned unreported";
    EXPECT_LT(reportedAt[r.pid()], returned);
  }
  // Six readers and the holder make seven processes to let go. Let comes after the report, so it
  // can still be outstanding when the child has answered.
  ASSERT_TRUE(WaitFor([&] { return rec.Count("let ") == readers.size() + 1; }));
  auto lines = callsOf(rec);
  // A line that is missing gets the position after the last one. A missing "open" would therefore
  // fail the check against "let", and missing "let" lines are ruled out by the count above.
  auto at = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
  for (auto& r : readers) {
    SCOPED_TRACE(r.pid());
    EXPECT_LT(at(fmt::format("hold {}", r.pid())), at(fmt::format("open [{}]", r.pid())));
    EXPECT_LT(at(fmt::format("open [{}]", r.pid())), at(fmt::format("let {}", r.pid())));
  }
  EXPECT_EQ(rec.Count("ghost"), 0u);
}

TEST_F(WatcherTest, SyncReleaseStopCountAndArmed) {
  std::atomic<int> arms{0};
  Recorder rec;
  Watcher w;
  Record(w, rec);
  w.Test.Arm = [&](const std::string& path) {
    ++arms;
    return Arm(path);
  };
  EXPECT_EQ(w.Count(), 0u);
  // Three paths with one given twice make two guards.
  w.Sync({kFile, kOther, kFile});
  EXPECT_EQ(w.Count(), 2u);
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 2; }));
  w.Sync({kOther, kFile});  // the same set: nothing new starts
  EXPECT_EQ(w.Count(), 2u);

  w.Release({kOther});
  EXPECT_EQ(w.Count(), 1u);
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  // An empty set is a valid one: it ends the guards that are left, and the watcher can still be
  // given new files afterwards.
  w.Sync({});
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.Armed(), 0u);
  w.Sync({kOther});
  EXPECT_EQ(w.Count(), 1u);
  w.Stop();
  EXPECT_EQ(w.Count(), 0u);
  EXPECT_EQ(w.Armed(), 0u);
  // Two arms belong to the first set. The third is for kOther after the empty set, and Stop may
  // come before that one is tried, so both 2 and 3 are right.
  EXPECT_GE(arms, 2);
  EXPECT_LE(arms, 3) << "a path is armed once while nothing breaks";
  // Stopped guards hold nobody: a plain open goes through at once.
  EXPECT_TRUE(std::ifstream(Host(kFile)).good());
  EXPECT_EQ(rec.Count("open "), 0u);
}

// A file is guarded only as the file its ID names: another file at the path is never guarded,
// and the same path handed again with the new file's ID is guarded afresh.
TEST_F(WatcherTest, AGuardGoesOnlyOnTheFileItsIDNames) {
  auto idOf = [](const char* path) {
    auto h = platform::OpenForAttributes(path);
    EXPECT_TRUE(h);
    auto info = platform::GetFileInformationByHandle(*h);
    EXPECT_TRUE(info);
    // The cast to 64 bits must come before the shift, as a 32-bit value can't be shifted by 32.
    // With a high part of 1 and a low part of 5 the index is 4294967301.
    return platform::OplockFileId{info->VolumeSerialNumber,
                                  (static_cast<std::uint64_t>(info->FileIndexHigh) << 32) | info->FileIndexLow};
  };
  Recorder rec;
  Watcher w;
  Record(w, rec);
  // Pairs the path of one file with the ID of another, as if the file at the path had been
  // replaced after its ID was taken.
  w.SyncFiles({{kFile, idOf(kOther)}});
  ASSERT_TRUE(WaitFor([&] { return rec.Has("can't be guarded"); })) << fmt::format("{}", fmt::join(rec.Lines(), "\n"));
  EXPECT_EQ(w.Armed(), 0u);
  EXPECT_TRUE(std::ifstream(Host(kFile)).good()) << "an open of a file never guarded goes through";
  // The path is the same and just the ID differs, so the watcher must compare both to notice the
  // change; the count stays at 1 because the new guard takes the place of the old.
  w.SyncFiles({{kFile, idOf(kFile)}});
  EXPECT_EQ(w.Count(), 1u);
  EXPECT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  w.Stop();
  EXPECT_EQ(rec.Count("open "), 0u);
}

TEST_F(WatcherTest, AThrowingHandlerIsLoggedAndTheOpenerLetThrough) {
  ChildProcess child;
  startOpener(child);
  Recorder rec;
  std::atomic<int> calls{0};
  Watcher w;
  Record(w, rec);
  w.OnOpen = [&](const std::string&, const Time&, Intent, const Pids&) {
    ++calls;
    // Thrown after the call is counted, so the counter shows that the handler ran and the log line
    // shows that the exception was caught.
    throw std::runtime_error("boom");
  };
  w.Sync({kFile});
  // The second round matters most: the guard must be armed again and report another open after a
  // handler has thrown.
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
    EXPECT_GT(openedAt(child), 0);
    ASSERT_TRUE(WaitFor([&] { return calls == i; }));
  }
  ASSERT_TRUE(WaitFor([&] { return rec.Count("log instant freeze handler panicked: boom") == 2; }));
}

// Uses a guard directly, without a watcher, to check the two functions timing rests on:
// StuckThreads must list the held opener, and Woke must name it after the release and not before.
TEST_F(WatcherTest, AnOpenerHeldByAGuardIsStuckUntilTheBreakIsAcknowledged) {
  ChildProcess child;
  startOpener(child);
  auto g = Arm(kFile);
  ASSERT_THAT(g, IsOk());
  ASSERT_TRUE(child.WriteLine("open"));
  // A default stop token can never be asked to stop, so this waits until the break comes or the
  // wait fails. The child's answer is not read yet, since its open can't return before the
  // release.
  auto brk = g->lock().System()->WaitForBreak(std::stop_token{});
  ASSERT_TRUE(brk && *brk);

  std::vector<Thread> held;
  ASSERT_TRUE(WaitFor([&] {
    auto all = StuckThreads(0);
    // Cleared at each poll, so the list holds the child's threads from the latest look and not
    // leftovers of an earlier one.
    held.clear();
    if (all)
      for (const auto& t : *all)
        if (t.PID == child.pid()) held.push_back(t);
    return !held.empty();
  }));
  // The argument is a pid to leave out; 0 above leaves out nobody. A watcher can use this to keep
  // its own threads from being taken for openers.
  auto skipped = StuckThreads(child.pid());
  ASSERT_TRUE(skipped);
  for (const auto& t : *skipped) EXPECT_NE(t.PID, child.pid());
  EXPECT_TRUE(Woke(held, 0, 3ms).empty()) << "left its wait before the acknowledgement";
  g->Release();
  EXPECT_EQ(Woke(held, 0, 3ms), Pids{child.pid()});
  // Reads the answer to the "open" sent before the break, which shows that the held open succeeded
  // in the end.
  EXPECT_GT(openedAt(child.ReadLine()), 0);
}

TEST_F(WatcherTest, AnOpenByTheServiceItselfIsReportedWithoutAPid) {
  Recorder rec;
  Watcher w;
  Record(w, rec);
  w.Self = platform::CurrentProcessId();
  w.Suspect = [&](const std::string&, const Pids&) {
    rec.Add("suspect");
    return 0u;
  };
  w.Sync({kFile});
  ASSERT_TRUE(WaitFor([&] { return w.Armed() == 1; }));
  // The open comes from a thread of this process, so its pid is Self. The join returning shows
  // that the watcher let its own process through.
  std::jthread reader([&] { EXPECT_TRUE(std::ifstream(Host(kFile)).good()); });
  reader.join();
  ASSERT_TRUE(WaitFor([&] { return rec.Count("open ") == 1; }));
  w.Stop();
  EXPECT_TRUE(rec.Has("open read []"));
  // The only paused process is the watcher's own, so there is nobody to ask about and Suspect must
  // not be called.
  EXPECT_EQ(rec.Count("suspect"), 0u);
}

}  // namespace
}  // namespace veq::instant
