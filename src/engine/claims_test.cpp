
/*
 * Checks which road may claim, freeze or resume a process, by moving a fake clock to either side
 * of the window ends and by putting another process behind the same pid. The fixture starts with
 * pid 300, created at 1000, on a fake host, and marks are made and read through the engine's
 * parts. The tests of waiting run the wait on a second thread while the first moves the clock. The
 * later tests cover which processes may be touched, how touches are counted and what the upkeep
 * forgets.
 */
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "platform/testing/heap.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineFixture;

class Claims : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    host.Add({.pid = 300, .created = 1000, .image = R"(C:\x\a.exe)"});
  }
  // Puts another process behind pid 300; its creation time, 2000 against 1000, is what tells the
  // two apart.
  void reuse() { host.Add({.pid = 300, .created = 2000, .image = R"(C:\x\b.exe)"}); }
};

// A case makes its mark, moves the clock, may swap the process, then asks the four questions.
// Steps of 1, 2, 119 and 120 s probe both sides of the 2 s and 120 s window ends.
TEST_F(Claims, WindowsAndPidReuse) {
  struct Case {
    std::string name;
    std::function<void(testing::TestEngine&)> mark;
    std::chrono::nanoseconds later;
    bool reused;
    bool begins;
    bool owns;
    // Stays true in the event-freeze rows, because the event road's own earlier freeze does not
    // refuse it a new one.
    bool eventMayFreeze;
    bool heldLetGo;  // an opener the instant road stopped is resumed
  };
  const Case cases[] = {
      {"nothing", [](auto&) {}, 0s, false, true, false, true, true},
      {"fresh claim", [](auto& e) { e.PartsForTesting().claims.Claim(300); }, 1s, false, false, true, false, false},
      {"claim after 2 s lets a new decision begin", [](auto& e) { e.PartsForTesting().claims.Claim(300); }, 2s, false, true, true, false, true},
      {"claim owns up to 120 s", [](auto& e) { e.PartsForTesting().claims.Claim(300); }, 119s, false, true, true, false, true},
      {"claim expired", [](auto& e) { e.PartsForTesting().claims.Claim(300); }, 120s, false, true, false, true, true},
      {"claim of a reused pid", [](auto& e) { e.PartsForTesting().claims.Claim(300); }, 1s, true, true, false, true, true},
      {"unclaimed", [](auto& e) { e.PartsForTesting().claims.Claim(300); e.Unclaim(300); }, 1s, false, true, false, true, true},
      {"event freeze a moment ago", [](auto& e) { (void)e.PartsForTesting().claims.OwnFreeze(300); }, 1s, false, false, false, true, false},
      {"event freeze blocks", [](auto& e) { (void)e.PartsForTesting().claims.OwnFreeze(300); }, 119s, false, false, false, true, true},
      {"event freeze expired", [](auto& e) { (void)e.PartsForTesting().claims.OwnFreeze(300); }, 120s, false, true, false, true, true},
      {"event freeze of a reused pid", [](auto& e) { (void)e.PartsForTesting().claims.OwnFreeze(300); }, 1s, true, true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A host and engine for each case keep one case's marks out of the next; the clock is the
    // fixture's and simply moves on.
    testing::FakeHost h(clock);
    h.Add({.pid = 300, .created = 1000, .image = R"(C:\x\a.exe)"});
    testing::TestEngine e(h, clock);
    c.mark(e);
    clock.Advance(c.later);
    if (c.reused) h.Add({.pid = 300, .created = 2000, .image = R"(C:\x\b.exe)"});
    // The order of the questions matters: the first two leave no mark, while OwnFreeze comes last
    // because its mark would make Begin refuse.
    EXPECT_EQ(e.PartsForTesting().claims.InstantOwns(300), c.owns);
    bool resumed = false;
    e.LetHeldOpenerGo(300, [&] { resumed = true; });
    EXPECT_EQ(resumed, c.heldLetGo);
    auto finish = e.PartsForTesting().claims.Begin(300);
    EXPECT_EQ(static_cast<bool>(finish), c.begins);
    // Ends the decision without a claim; left pending, it would make OwnFreeze below return false.
    if (finish) finish(false);
    EXPECT_EQ(e.PartsForTesting().claims.OwnFreeze(300), c.eventMayFreeze);
    EXPECT_EQ(h.LockViolations(), 0);
  }
}

TEST_F(Claims, DecisionUnderWayBlocksAndFinishClaims) {
  auto finish = eng->PartsForTesting().claims.Begin(300);
  ASSERT_TRUE(finish);
  EXPECT_FALSE(eng->PartsForTesting().claims.Begin(300)) << "one decision per process";
  EXPECT_TRUE(eng->PartsForTesting().claims.InstantOwns(300));
  EXPECT_FALSE(eng->PartsForTesting().claims.OwnFreeze(300));
  bool resumed = false;
  eng->LetHeldOpenerGo(300, [&] { resumed = true; });
  EXPECT_FALSE(resumed) << "resumed under a decision that may freeze it";
  finish(true);
  EXPECT_TRUE(eng->PartsForTesting().claims.Deciding() == 0);
  EXPECT_TRUE(eng->PartsForTesting().claims.InstantOwns(300)) << "the finish claimed it";
  // Refused now by the fresh claim, which blocks for 2 s on a clock that has not moved, and no
  // longer by the pending entry.
  EXPECT_FALSE(eng->PartsForTesting().claims.Begin(300));
}

TEST_F(Claims, WaitDecisionReturnsAtOnceWithoutOne) {
  eng->PartsForTesting().claims.WaitDecision(300);  // would hang on the fake clock if it waited
  SUCCEED();
}

TEST_F(Claims, WaitDecisionEndsWhenTheDecisionDoes) {
  auto finish = eng->PartsForTesting().claims.Begin(300);
  // The loop below holds the test until this thread is waiting on the fake clock, so the clock
  // cannot be moved before the wait has begun.
  auto waiter = std::async(std::launch::async, [&] { eng->PartsForTesting().claims.WaitDecision(300); });
  while (clock.Waiting() == 0) std::this_thread::yield();
  // Stops 100 ms short of the 2 s limit, so it is the finish that ends the wait.
  clock.Advance(1900ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  finish(false);
  waiter.get();
}

TEST_F(Claims, WaitDecisionGivesUpAfterTwoSeconds) {
  auto finish = eng->PartsForTesting().claims.Begin(300);
  auto waiter = std::async(std::launch::async, [&] { eng->PartsForTesting().claims.WaitDecision(300); });
  while (clock.Waiting() == 0) std::this_thread::yield();
  clock.Advance(1999ms);
  EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);
  // 1999 ms and 1 ms make the full 2 s, reached while the decision is still open.
  clock.Advance(1ms);
  waiter.get();
  finish(false);
}

TEST_F(Claims, EvasionMarks) {
  eng->NoteEvasion(300, "slipped past");
  EXPECT_EQ(eng->PartsForTesting().claims.Evasion(300), "slipped past");
  // Exactly 30 min still counts, since Evasion drops a mark only when it is older than that; one
  // second more ends it.
  clock.Advance(30min);
  EXPECT_EQ(eng->PartsForTesting().claims.Evasion(300), "slipped past");
  clock.Advance(1s);
  EXPECT_EQ(eng->PartsForTesting().claims.Evasion(300), "");
  // Noted under creation time 1000; after the reuse the look-up gives 2000, so even a mark this
  // fresh does not match.
  eng->NoteEvasion(300, "again");
  reuse();
  EXPECT_EQ(eng->PartsForTesting().claims.Evasion(300), "") << "a reused pid inherits no mark";
}

// The answer for the same csrss.exe path turns from true to false once configure has run, so the
// checks must stay on their own side of that call.
TEST_F(Claims, TouchableAndOwnCopy) {
  EXPECT_FALSE(eng->PartsForTesting().setup.Touchable(0, ""));
  EXPECT_FALSE(eng->PartsForTesting().setup.Touchable(4, ""));
  EXPECT_FALSE(eng->PartsForTesting().setup.Touchable(7, R"(C:\x\veq.exe)")) << "the service itself";
  EXPECT_TRUE(eng->PartsForTesting().setup.Touchable(300, R"(C:\Windows\System32\csrss.exe)")) << "no classifier yet";
  configure();
  EXPECT_FALSE(eng->PartsForTesting().setup.Touchable(300, R"(C:\Windows\System32\csrss.exe)"));
  EXPECT_TRUE(eng->PartsForTesting().setup.Touchable(300, R"(C:\x\a.exe)"));

  host.SelfPath = R"(C:\Program Files\Tessivar\veq.exe)";
  // Both processes run the service's own image and differ in elevation, which decides between the
  // admin and the plain answer.
  host.Add({.pid = 301, .created = 5, .image = host.SelfPath, .elevated = true});
  host.Add({.pid = 302, .created = 5, .image = host.SelfPath});
  EXPECT_TRUE(eng->PartsForTesting().readers.OwnCopyOf(301, host.SelfPath).admin);
  EXPECT_TRUE(eng->PartsForTesting().readers.OwnCopyOf(302, host.SelfPath).plain);
  auto other = eng->PartsForTesting().readers.OwnCopyOf(300, R"(C:\x\a.exe)");
  EXPECT_FALSE(other.admin || other.plain);
}

// Of four touches two are counted: the first, and the one in the next second. The second falls in
// the same second as the first, and the third differs only in letter case and the quiet flag, so
// neither is new.
TEST_F(Claims, TouchCountsOncePerPidPathSecond) {
  std::vector<bool> calls;
  eng->Touched = [&](const Time&, bool quiet) { calls.push_back(quiet); };
  detect::Access a;
  a.PID = 300;
  a.Path = R"(C:\Users\alex\Documents\seed.txt)";
  a.Time = Time::FromUnix(1'800'000'000, 100);
  eng->PartsForTesting().readers.TouchCount(a, true);
  a.Time = Time::FromUnix(1'800'000'000, 900'000'000);
  eng->PartsForTesting().readers.TouchCount(a, true);
  a.Path = R"(C:\USERS\alex\Documents\SEED.txt)";
  eng->PartsForTesting().readers.TouchCount(a, false);
  a.Time = Time::FromUnix(1'800'000'001);
  eng->PartsForTesting().readers.TouchCount(a, false);
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
}

// The minute's upkeep forgets each short memory of a read once its window is over, not before:
// a catch released long ago leaves no entry behind in the engine's tables.
TEST_F(Claims, PruneForgetsEachShortMemoryOnceItsWindowIsOver) {
  struct Case {
    std::string name;
    std::function<void(Parts&, const Time&)> mark;
    std::chrono::nanoseconds window;
  };
  const std::string image = R"(C:\x\a.exe)";
  const Case cases[] = {
      {"instant claim", [](Parts& p, const Time&) { p.claims.Claim(300); }, 120s},
      {"event-road freeze", [](Parts& p, const Time&) { (void)p.claims.OwnFreeze(300); }, 120s},
      {"evasion", [](Parts& p, const Time&) { p.claims.NoteEvasion(300, "renamed"); }, 30min},
      {"sweep", [](Parts& p, const Time& t) { (void)p.patterns.Touch(300, "brave", t); }, 120s},
      {"wreck",
       [](Parts& p, const Time& t) {
         (void)p.patterns.Wreck(300, "seed-phrase", R"(C:\Users\alex\Documents\seed.txt)", t);
       },
       120s},
      {"team", [&](Parts& p, const Time& t) { (void)p.patterns.JoinTeam(300, "brave", image, t); }, 120s},
      {"opener's program", [&](Parts& p, const Time&) { p.readers.NoteOpener(300, image); }, 120s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeHost h(clock);
    h.Add({.pid = 300, .created = 1000, .image = image});
    testing::TestEngine e(h, clock);
    c.mark(e.PartsForTesting(), clock.Now());
    // With the 2 s added below, this looks one second before and one second after the end: ages of
    // 119 s and 121 s for a 120 s window. The margin suits both windows that end at their limit
    // and the evasion's, which ends just past it.
    clock.Advance(c.window - 1s);
    // One entry is expected because a case makes a single mark in an engine of its own.
    EXPECT_EQ(e.Prune(), 1u) << "forgotten inside its window";
    clock.Advance(2s);
    EXPECT_EQ(e.Prune(), 0u) << "kept past its window";
  }
}

// The touches told apart are kept in one block made with the engine: counting touches leaves no
// small block behind per touch among the freed work of a catch.
TEST_F(Claims, TouchesCountedLeaveNoBlockBehind) {
  std::vector<bool> calls;
  eng->Touched = [&](const Time&, bool quiet) { calls.push_back(quiet); };
  detect::Access a;
  a.Path = R"(C:\Users\alex\Documents\a rather long name for a bait file.txt)";
  a.Time = Time::FromUnix(1'800'000'000);
  auto touch = [&](std::uint32_t pid) {
    a.PID = pid;
    eng->PartsForTesting().readers.TouchCount(a, true);
  };
  // Comes before the first reading, so that whatever the first touch sets up is not measured.
  touch(1);
  const auto before = veq::testing::MallocInUse();
  for (std::uint32_t pid = 2; pid < 2000; ++pid) touch(pid);
  if (auto after = veq::testing::MallocInUse(); after && before) {
    // 1998 touches lie between the two readings, so even 16 bytes kept for each would make 31,968
    // and break the limit of 16,384.
    EXPECT_LT(static_cast<std::int64_t>(*after) - static_cast<std::int64_t>(*before), 16 * 1024)
        << "a block kept per touch";
  }
  // Both repeat a touch of the same second, so the count stays at 1 + 1998 = 1999.
  touch(1999);
  touch(1000);
  EXPECT_EQ(calls.size(), 1999u) << "a touch of the same pid, path and second counted again";
  // The oldest are forgotten first once the table is full: the newest stay told apart.
  for (std::uint32_t pid = 2000; pid < 2000 + Readers::kTouchesKept; ++pid) touch(pid);
  const auto counted = calls.size();
  // Pid 1 has been pushed out by the newer pids and counts again, while the last pid is still
  // remembered and does not: one more in all.
  touch(1);
  touch(2000 + Readers::kTouchesKept - 1);
  EXPECT_EQ(calls.size(), counted + 1);
}

}  // namespace
}  // namespace veq::engine
