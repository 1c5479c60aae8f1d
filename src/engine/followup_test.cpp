/*
 * Checks how alerts change after they are raised, in two ways. The Did cases call the function
 * directly on alerts built by readAlert and need no engine. The fixture cases drive a whole engine
 * through PartsForTesting against a scripted host and clock, then look at what the host was asked
 * to do or what the engine still holds. Between them they cover escalation, the limit on long
 * checks, pending records, a crashing autopsy, early accesses and the pruning of incidents.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/internal.h"
#include "engine/testing/fixture.h"

namespace veq::engine {
namespace {

using testing::EngineFixture;

// Starts with one read of seed.txt on record, so a test can send a duplicate of it or a new hit.
// The test flag also changes the kind to "test", which alone keeps did from escalating.
alerts::Alert readAlert(std::string_view tier, bool instant = false, bool test = false) {
  alerts::Alert a;
  a.ID = "20270115-080000-ab12";
  a.Kind = test ? "test" : "read";
  a.Tier = std::string(tier);
  a.Test = test;
  a.Instant = instant;
  a.Title = "x.exe read a bait";
  alerts::Process p;
  p.Image = R"(C:\Users\alex\Downloads\x.exe)";
  a.Process = p;
  a.Baits.push_back({"seed", "Seed", R"(C:\b\seed.txt)", "read", {}});
  return a;
}

TEST(Did, AddsNewHitsAndEscalatesReadAlerts) {
  struct Case {
    std::string name;
    alerts::Alert alert;
    std::vector<alerts::BaitHit> hits;
    bool lastAdded;
    std::string kind;
    std::string title;
  };
  // In the two-hit case the write turns "read" into "write"; the delete is then added as a new
  // access, but the kind is no longer "read", so the write's title stays.
  const Case cases[] = {
      {"same read in another case", readAlert("critical"), {{"seed", "Seed", R"(C:\B\SEED.TXT)", "read", {}}}, false,
       "read", "x.exe read a bait"},
      {"write on a critical alert", readAlert("critical"), {{"k", "K", R"(C:\b\k.txt)", "write", {}}}, true, "write",
       "Possible ransomware: x.exe overwrote your bait"},
      {"write on a warn alert", readAlert("warn"), {{"k", "K", R"(C:\b\k.txt)", "write", {}}}, true, "write",
       "x.exe overwrote a bait"},
      {"delete after a write keeps the write",
       readAlert("critical"),
       {{"k", "K", R"(C:\b\k.txt)", "write", {}}, {"k", "K", R"(C:\b\k.txt)", "delete", {}}},
       true,
       "write",
       "Possible ransomware: x.exe overwrote your bait"},
      {"delete on an instant alert", readAlert("critical", true), {{"k", "K", R"(C:\b\k.txt)", "delete", {}}}, true,
       "delete", "Possible wiper or ransomware: x.exe went to delete your bait"},
      {"a test is never escalated", readAlert("critical", false, true), {{"k", "K", R"(C:\b\k.txt)", "write", {}}},
       true, "test", "x.exe read a bait"},
  };
  // Taken by value because did changes the alert, while the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    hitAdded last;
    // Only the last hit's result is kept, so lastAdded speaks for the final hit, while kind and
    // title show the effect of all of them.
    for (const auto& h : c.hits) last = did(c.alert, h);
    EXPECT_EQ(last.added, c.lastAdded);
    EXPECT_EQ(c.alert.Kind, c.kind);
    EXPECT_EQ(c.alert.Title, c.title);
    if (last.copy) {
      EXPECT_EQ(last.copy->Baits.size(), c.alert.Baits.size());
      // The returned copy must own its list of baits, or saving it without the lock would read the
      // live alert.
      EXPECT_NE(&last.copy->Baits, &c.alert.Baits);
    }
  }
}

// Within this namespace the name means the fixture and hides the engine's class, which the tests
// reach as PartsForTesting().followUp.
class FollowUp : public EngineFixture {};

TEST_F(FollowUp, AtMostFourLongChecksAtOnce) {
  // Holds the releases so that the four slots stay taken until the test gives one back.
  std::vector<Release> held;
  for (int i = 0; i < 4; i++) {
    auto slot = eng->PartsForTesting().longChecks.LongCheck();
    ASSERT_TRUE(slot) << "slot " << i;
    held.push_back(std::move(slot));
  }
  EXPECT_FALSE(eng->PartsForTesting().longChecks.LongCheck()) << "the fifth";
  EXPECT_EQ(eng->PartsForTesting().longChecks.LongChecks(), 4);
  held[0].Run();
  EXPECT_TRUE(eng->PartsForTesting().longChecks.LongCheck()) << "a slot came back";
}

TEST_F(FollowUp, PendingReleaseRemovesOnlyItsOwnRecords) {
  host.Add({.pid = 10, .created = 100, .image = "a.exe"});
  config::State s = config::NewState();
  // Pid 10 runs with creation time 100, so this record with 99 differs from the one made below
  // only by that time. A release matching on pid alone would remove both and leave one record
  // instead of two.
  s.Pending.push_back({10, 99, "old.exe", "", {}});  // the same pid, an earlier process
  s.Pending.push_back({11, 5, "b.exe", "", {}});
  host.SetState(s);
  auto rec = eng->PartsForTesting().longChecks.Record({10}, "a.exe");
  EXPECT_TRUE(rec.recorded);
  ASSERT_EQ(host.State().Pending.size(), 3u);
  ASSERT_TRUE(rec.release());
  auto left = host.State().Pending;
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].CreateTime, 99);
  EXPECT_EQ(left[1].PID, 11u);

  // When the state can't be written, Record must say that nothing was recorded.
  host.Fail("UpdateState", Error("locked"));
  EXPECT_FALSE(eng->PartsForTesting().longChecks.Record({10}, "a.exe").recorded);
}

TEST_F(FollowUp, AutopsyThatCrashesStillEndsTheFrozen) {
  host.Add({.pid = 20, .created = 200, .image = "x.exe"});
  host.Add({.pid = 21, .created = 210, .image = "y.exe"});
  host.OnAutopsy([](const Case&) { throw std::runtime_error("bad record"); });
  auto a = std::make_shared<alerts::Alert>(readAlert("critical"));
  Case c;
  c.AlertID = a->ID;
  // A test case skips the deep evidence pass, so the throwing autopsy is the first step to run.
  c.Test = true;
  // Pid 20 was created at 200 as listed and is ended. Pid 21 was created at 210, not 999, so it is
  // left alone.
  eng->PartsForTesting().followUp.Autopsy(a, {{20, 200}, {21, 999}}, c);
  auto log = host.Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "PANIC in the autopsy of 20270115-080000-ab12: bad record"), log.end());
  EXPECT_EQ(host.Args("KillTree"), (std::vector<std::string>{"20"})) << "21 is another process by now";
}

TEST_F(FollowUp, AccessBeforeTheAlertIsKeptForIt) {
  addBait("seed", "Seed", R"(C:\b\seed.txt)");
  configure();
  detect::Access a;
  a.Op = detect::Op::Write;
  a.PID = 30;
  a.Path = R"(C:\b\seed.txt)";
  eng->PartsForTesting().followUp.NoteAfter(a);
  // Swap has no word in wordOf, so this second access is dropped before it reaches the incidents
  // and one hit remains.
  a.Op = detect::Op::Swap;
  eng->PartsForTesting().followUp.NoteAfter(a);
  auto kept = eng->PartsForTesting().incidents.Kept(30);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Access, "write");
  // A hit kept for an alert to come belongs to no alert yet, so there is nothing to save.
  EXPECT_TRUE(host.Saved().empty());
}

// Past the window an incident goes, but a frozen process's waits for the person's answer: only
// while that process lives, since each keeps its whole alert.
TEST_F(FollowUp, PastTheWindowAFrozenProcessesIncidentStaysOnlyWhileItLives) {
  struct Row {
    std::uint32_t pid;
    bool froze;
    bool ends;
    bool recent;  // its last access came inside the window
    bool kept;
  };
  const Row rows[] = {
      {40, true, false, false, true},   // frozen, waiting for the answer
      {41, true, true, false, false},   // frozen, ended since
      {42, false, false, false, false}, // never frozen
      {43, true, true, true, true},     // ended, but a late access may still join it
  };
  auto& incidents = eng->PartsForTesting().incidents;
  const Time start = clock.Now();
  for (const auto& r : rows) {
    host.Add({.pid = r.pid, .created = 100 + r.pid});
    auto al = std::make_shared<alerts::Alert>(readAlert("critical"));
    if (r.froze) al->AddAction(config::ActFreeze, std::nullopt, "");
    // The clock moves on 121 s below: a recent incident is then 1 s old, the others 121 s, just
    // past the 120 s window.
    Time last = r.recent ? start.Add(kIncidentWindow) : start;
    // The creation time matches the one given to the host, so Prune sees the process as living
    // until Exit is called.
    incidents.Put(r.pid, std::make_shared<incident>(incident{al, 100 + r.pid, last}));
    if (r.ends) host.Exit(r.pid);
  }
  clock.Advance(kIncidentWindow + std::chrono::seconds(1));
  incidents.Prune();
  for (const auto& r : rows) EXPECT_EQ(incidents.Has(r.pid), r.kept) << "pid " << r.pid;
}

}  // namespace
}  // namespace veq::engine
