// The service's undo jobs against a fake shadow-copy system and an in-memory state: what a saved
// alert holds and copies, the turn-off notice, the tripwire's alerts, the health line and the loop;
// then the jobs in a running service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "platform/testing/machine_root.h"
#include "config/config.h"
#include "platform/testing/child_process.h"
#include "platform/testing/heap.h"
#include "platform/testing/matchers.h"
#include "service/service.h"
#include "service/undo.h"
#include "service/upkeep.h"
#include "undo/journal.h"
#include "undo/testing/fake.h"

namespace veq::service {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::veq::testing::IsOk;

constexpr std::int64_t GB = std::int64_t{1} << 30;
const std::string kVol = "\\\\?\\Volume{c}\\";

config::UndoCopy copyAt(std::string id, Time created) {
  config::UndoCopy c;
  c.ID = std::move(id);
  c.Volume = kVol;
  c.Device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  c.Created = created;
  return c;
}

// Runs UndoJobs on a fake store, a fake shadow-copy system and a clock that moves only when a test
// sets it. Changes to d must come before the jobs are built, since UndoJobs keeps its own copy of
// the deps.
class UndoJobsTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg.User.Profile = "C:\\Users\\ann";
    cfg.Undo.On = true;
    sys.volumeOf["C:\\Users\\ann"] = kVol;
    sys.spaces[kVol] = {{500 * GB, 400 * GB, true, 0, 50 * GB, 0}, std::nullopt};
    // sys.now is a copy, unlike d.now below, which reads clock at each call: a test that moves
    // clock sets sys.now as well when the fake's time matters.
    sys.now = clock;
    d.sys = &sys;
    d.settings = [this] { return std::optional<config::Config>(cfg); };
    d.alert = [this](std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary) {
      // The loop and the after-catch worker log from their own threads, so both lists are guarded.
      std::lock_guard lock(mu);
      raised.push_back({std::string(kind), std::string(tier), std::string(title), std::string(summary), {}});
    };
    d.log = [this](const std::string& line) {
      std::lock_guard lock(mu);
      logged.push_back(line);
    };
    d.now = [this] { return clock; };
    d.MaintainLockWait = d.CatchLockWait = std::chrono::milliseconds(0);
  }

  alerts::Alert catchOf(std::string kind, Time at, std::string tier = "critical") {
    alerts::Alert a;
    a.Time = at;
    a.ID = alerts::NewID(at);
    a.Kind = std::move(kind);
    a.Tier = std::move(tier);
    a.Process = alerts::Process{};
    a.Process->Image = "C:\\x\\locker.exe";
    EXPECT_TRUE(alerts::Save(a));
    return a;
  }
  // The marker for a missing copy keeps it apart from a copy that nothing holds, which gives an
  // empty list.
  std::vector<std::string> heldFor(std::string_view id) {
    for (const auto& c : store.undo().Copies)
      if (c.ID == id) return c.HeldFor;
    return {"<no copy>"};
  }
  std::size_t lines(std::string_view part) {
    std::lock_guard lock(mu);
    return std::count_if(logged.begin(), logged.end(), [&](const std::string& l) { return l.find(part) != l.npos; });
  }

  undo::testing::FakeStore store;
  undo::testing::FakeSystem sys;
  config::Config cfg;
  Time clock = Time::FromUnix(1'800'000'000);
  UndoDeps d;
  std::mutex mu;
  std::vector<SystemAlertCall> raised;
  std::vector<std::string> logged;
};

// The alerts handled are remembered for the service's life, in a heap of their own: a catch's
// id never stays behind among the blocks its short-lived work freed.
TEST(AlertIDsTest, IdsLiveInAHeapOfTheirOwn) {
  AlertIDs ids;
  // 45 characters, past the 23 that fit a short key, so these ids go to the tree-based long_.
  auto id = [](int i) { return fmt::format("20261217-230501-{:06}-a-rather-long-alert-id", i); };
  const auto mallocBefore = mallinfo2();
  // The heap is shared by the whole process, so its growth is measured, not its total.
  const std::size_t keptBefore = AlertIDs::Kept::Heap().InUse();
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(ids.insert(id(i)));
  EXPECT_FALSE(ids.insert(id(7))) << "an id handled twice";
  EXPECT_TRUE(ids.contains(id(1999)));
  EXPECT_FALSE(ids.contains(id(2000)));
  // The texts alone are 45 bytes each, so 2000 of them must show up here as more than 80,000
  // bytes.
  EXPECT_GT(AlertIDs::Kept::Heap().InUse() - keptBefore, 2000u * 40);
#if !defined(__SANITIZE_ADDRESS__)
  const auto mallocAfter = mallinfo2();
  // The same ids in the general heap would add at least 90,000 bytes, far over the 8 KiB allowed
  // for noise.
  EXPECT_LT(static_cast<std::int64_t>(mallocAfter.uordblks) - static_cast<std::int64_t>(mallocBefore.uordblks), 8 * 1024)
      << "ids left in the general heap";
#else
  (void)mallocBefore;
#endif
}

// The service's own ids (20 characters) take a place each in one sorted block, not a tree node
// and a text of their own: a thousand catches cost the undo jobs tens of KiB, not a fifth of a MiB.
// Told apart exactly, whatever the order they come in.
TEST(AlertIDsTest, TheServicesOwnIdsAreKeptCompactAndExact) {
  AlertIDs ids;
  // Seven ids in a row share the time part and differ in the hex tail alone: 13 gives
  // 20261218-030001-000d.
  auto id = [](int i) { return fmt::format("20261218-{:06}-{:04x}", 30000 + i / 7, i); };  // NewID's shape
  constexpr int kIds = 2000;
  const std::size_t keptBefore = AlertIDs::Kept::Heap().InUse();
  const auto mallocBefore = veq::testing::MallocInUse();
  // 7919 and 2000 share no factor, so k * 7919 % 2000 hits each number once: 0, 1919, 1838 and so
  // on. Inserts therefore land inside the sorted block too, not just at its end.
  for (int k = 0; k < kIds; ++k) EXPECT_TRUE(ids.insert(id(k * 7919 % kIds)));  // each once, out of order
  // 2000 keys of 24 bytes are 48,000; the limit of 64,000 leaves room for the vector's spare
  // capacity but not for a tree node per id.
  EXPECT_LT(AlertIDs::Kept::Heap().InUse() - keptBefore, std::size_t{kIds} * 32) << "a block of its own per id";
  if (auto mallocAfter = veq::testing::MallocInUse(); mallocAfter && mallocBefore) {
    EXPECT_LT(static_cast<std::int64_t>(*mallocAfter) - static_cast<std::int64_t>(*mallocBefore), 8 * 1024)
        << "ids left in the general heap";
  }
  // 38 characters, so this one is kept in long_, while its first 20 would make a short key.
  const std::string longer = "20261218-031955-abcd-and-more-after-it";
  EXPECT_TRUE(ids.insert(longer));
  EXPECT_EQ(ids.size(), std::size_t{kIds} + 1);
  struct Case {
    const char* name;
    std::string id;
    bool in;
  };
  // The near misses check that neither container matches by prefix: one character less or more
  // makes a different key.
  const Case cases[] = {
      {"the first", id(0), true},
      {"the last", id(kIds - 1), true},
      {"one in between", id(777), true},
      {"one never handled", id(kIds), false},
      {"the start of one handled", id(5).substr(0, 19), false},
      {"one handled with more after it", id(5) + "0", false},
      {"a longer one handled", longer, true},
      {"the short start of the longer one", longer.substr(0, 20), false},
      {"none", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids.contains(c.id), c.in);
    if (c.in) {
      EXPECT_FALSE(ids.insert(c.id)) << "an id handled twice";
    }
  }
  EXPECT_EQ(ids.size(), std::size_t{kIds} + 1);
}

TEST_F(UndoJobsTest, AlertRouting) {
  struct Case {
    const char* name;
    std::string kind, tier;
    bool test;
    bool held;    // the copy from before is held for it
    bool copied;  // one more copy is taken after it
  } cases[] = {
      {"write: held, no copy over the damage", "write", "critical", false, true, false},
      {"delete", "delete", "critical", false, true, false},
      {"read: held and one more copy", "read", "critical", false, true, true},
      {"clipper: nothing to hold, a copy", "clipper", "critical", false, false, true},
      {"miner at warn: nothing", "miner", "warn", false, false, false},
      {"a test: nothing", "read", "critical", true, false, false},
      {"tamper: never fed back", "tamper", "critical", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record also clears LastCatchCopy, so one case's copy can't hold back the next one's.
    store.undo() = {};
    store.undo().Copies = {copyAt("{old}", clock.Add(-hours(5)))};
    sys.made.clear();
    auto a = catchOf(c.kind, clock, c.tier);
    a.Test = c.test;
    {
      UndoJobs jobs(d);
      jobs.onAlert(a);
    }  // the after-catch copy is done once the jobs are gone
    EXPECT_EQ(heldFor("{old}"), c.held ? std::vector<std::string>{a.ID} : std::vector<std::string>{});
    EXPECT_EQ(sys.made.size(), c.copied ? 1u : 0u);
    clock = clock.Add(hours(2));  // past the hour between after-catch copies
    sys.now = clock;
  }
}

TEST_F(UndoJobsTest, OneAfterCatchCopyAnHourAndOneReactionPerAlert) {
  store.undo().Copies = {copyAt("{old}", clock.Add(-hours(5)))};
  std::optional<UndoJobs> jobs(std::in_place, d);
  auto read = catchOf("read", clock);
  // The second and third call find the id in seen and in copied, so neither the hold nor the copy
  // repeats.
  for (int i = 0; i < 3; ++i) jobs->onAlert(read);
  jobs.emplace(d);  // the copy is done once the jobs that took it are gone
  EXPECT_EQ(lines("holding VEQ's copies"), 1u);
  EXPECT_EQ(lines("took a copy (after catch " + read.ID + ")"), 1u);
  // The time lives in the store, so the hour limit holds across the new jobs made here, whose seen
  // and copied start empty.
  EXPECT_EQ(store.undo().LastCatchCopy, clock);

  clock = clock.Add(minutes(10));
  // A new alert id passes copied, so the hour check in catchCopy is what refuses this one.
  jobs->onAlert(catchOf("clipper", clock));
  jobs.emplace(d);
  EXPECT_EQ(sys.made.size(), 1u) << "10 min after the last";
  clock = clock.Add(minutes(51));
  sys.now = clock;
  jobs->onAlert(catchOf("clipper", clock));
  jobs.reset();
  EXPECT_EQ(sys.made.size(), 2u) << "61 min after the last";
}

TEST_F(UndoJobsTest, AHoldThatFailedIsStoredBeforeTheNextPruning) {
  // Three days are 72 hours, so {old}, 100 hours old, would be pruned without a hold.
  cfg.Undo.KeepDays = 3;
  // The copy from before the catch is past its age; the newer one was made after the catch began.
  store.undo().Copies = {copyAt("{old}", clock.Add(-hours(100))), copyAt("{new}", clock.Add(-minutes(30)))};
  for (const auto& c : store.undo().Copies) sys.listed[kVol].push_back({c.ID, kVol, c.Device, c.Created, true, ""});
  UndoJobs jobs(d);
  auto a = catchOf("write", clock.Add(-hours(2)));
  // Makes HoldCopies fail to store, so the alert lands in unheld rather than in seen.
  store.failForever = true;
  jobs.onAlert(a);
  EXPECT_EQ(lines("couldn't hold VEQ's copies for alert " + a.ID), 1u);
  store.failForever = false;

  // holdAgain stores the hold first, then PruneNow runs in the same pass; in the other order {old}
  // would be gone.
  jobs.maintain();
  EXPECT_THAT(heldFor("{old}"), ElementsAre(a.ID));
  EXPECT_THAT(sys.deleted, IsEmpty()) << "held before the pruning looked";
  jobs.onAlert(a);  // saved again: seen now
  EXPECT_EQ(lines("holding VEQ's copies"), 1u);
}

TEST_F(UndoJobsTest, TurnedOffNotice) {
  struct Case {
    bool wasOn, on;
    int copies, keepDays;
    const char* middle;  // empty: no alert
  } cases[] = {
      {true, false, 0, 3, "It had no copies yet"},
      {true, false, 1, 7, "Its copy stays until it's 7 days old, so files can still be put back meanwhile"},
      {true, false, 3, 1, "Its 3 copies stay until they're 1 days old, so files can still be put back meanwhile"},
      {false, false, 3, 3, ""},
      {false, true, 0, 3, ""},
      {true, true, 0, 3, ""},
  };
  // One object serves all cases, because the setting it compares with is WasOn in the store, which
  // each case resets.
  UndoJobs jobs(d);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    store.undo() = {};
    store.undo().WasOn = c.wasOn;
    // Doubled braces print as single ones: the ids are {c0}, {c1} and so on.
    for (int i = 0; i < c.copies; ++i) store.undo().Copies.push_back(copyAt(fmt::format("{{c{}}}", i), clock));
    raised.clear();
    cfg.Undo.On = c.on;
    cfg.Undo.KeepDays = c.keepDays;
    jobs.noticeOff(cfg);
    // Stored in each case, with or without an alert, so that the next call compares with the
    // present setting.
    EXPECT_EQ(store.undo().WasOn, c.on);
    if (std::string(c.middle).empty()) {
      EXPECT_THAT(raised, IsEmpty());
      continue;
    }
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].Kind + "/" + raised[0].Tier + "/" + raised[0].Title, "tamper/warn/Ransomware undo was turned off");
    EXPECT_EQ(raised[0].Summary, std::string("VEQ takes no new copies of your disk. ") + c.middle +
                                     ". If you didn't turn it off, something else did: turn it back on in Settings › "
                                     "Undo, and check this PC.");
  }
}

TEST_F(UndoJobsTest, VanishedCopiesRaiseOneAlert) {
  for (bool evicted : {true, false}) {
    SCOPED_TRACE(evicted);
    store.undo() = {};
    store.undo().Copies = {copyAt("{a}", clock.Add(-hours(3))), copyAt("{b}", clock.Add(-hours(2)))};
    sys.gone = {"{a}", "{b}"};
    sys.evicted = evicted;
    raised.clear();
    UndoJobs jobs(d);
    // The first look reports both copies in one alert; the second must find nothing new to report.
    jobs.watch();
    jobs.watch();
    ASSERT_EQ(raised.size(), 1u);
    if (evicted) {
      EXPECT_EQ(raised[0].Tier, "info");
      EXPECT_EQ(raised[0].Title, "Windows removed 2 of VEQ's restore copies");
    } else {
      EXPECT_EQ(raised[0].Tier, "critical");
      EXPECT_THAT(raised[0].Summary, ::testing::StartsWith("2 of VEQ's restore copies of your disk were deleted"));
    }
  }
}

TEST_F(UndoJobsTest, HealthLine) {
  ASSERT_EQ(setenv("TZ", "UTC", 1), 0);  // local times print in UTC
  // Undo was turned on five minutes ago and has no copy yet, which should read as the first being
  // taken, not as a problem.
  cfg.Undo.OnSince = clock.Add(-minutes(5));
  UndoJobs jobs(d);
  std::vector<std::string> got;
  auto add = [&](const std::string& name, bool ok, const std::string& detail) {
    got.push_back(fmt::format("{} {} {}", name, ok ? "ok" : "not ok", detail));
  };
  jobs.health(add);
  // 1,800,000,000 seconds after the start of 1970 is 08:00 UTC, as the line expects.
  store.undo().Copies = {copyAt("{a}", Time::FromUnix(1'800'000'000).UTC())};
  jobs.health(add);
  sys.unsupported = Error("ransomware undo isn't available on this system");
  jobs.health(add);
  // With undo off health adds nothing, so four calls give three lines.
  cfg.Undo.On = false;
  jobs.health(add);
  EXPECT_THAT(got, ElementsAre("Ransomware undo ok on; the first copy is being taken",
                               "Ransomware undo ok on, 1 copy, the newest from 08:00",
                               HasSubstr("Ransomware undo not ok ")));
}

TEST_F(UndoJobsTest, TheLoopMaintainsAtAKickAndEndsAtTheStop) {
  d.FirstWait = std::chrono::nanoseconds(0);
  // With periods of an hour, just the kick can bring a second pass within the test's 30 seconds.
  d.MaintainEvery = d.WatchEvery = hours(1);
  UndoJobs jobs(d);
  std::stop_source stop;
  std::jthread loop([&] { jobs.loop(stop.get_token()); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines("took a copy (scheduled)") < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(sys.made.size(), 1u) << "the first pass takes the first copy";
  // Five hours on, so that a scheduled copy is due again when the kick arrives.
  clock = clock.Add(hours(5));
  sys.now = clock;
  jobs.kick();
  while (lines("took a copy (scheduled)") < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(lines("took a copy (scheduled)"), 2u);
  stop.request_stop();
  loop.join();

  sys.unsupported = Error("no shadow copies here");
  // This token can never be stopped, so a loop that started waiting would hang here.
  jobs.loop(std::stop_token{});  // returns at once
}

// No fake store here: the service keeps its record in the stored state under the test's machine
// root, and config::LoadState reads it back.
class UndoJobsInTheService : public veq::testing::MachineRootFixture {};

// The service record runs the jobs: the loop's first pass takes a copy, and a saved catch holds it.
TEST_F(UndoJobsInTheService, TheFirstPassTakesACopyAndASavedCatchHoldsIt) {
  config::Config c = config::Default();
  c.User.Profile = "C:\\Users\\ann";
  c.Undo.On = true;
  c.Undo.OnSince = Now();
  ASSERT_TRUE(config::SaveConfig(c));
  undo::testing::FakeSystem sys;
  sys.volumeOf["C:\\Users\\ann"] = kVol;
  sys.spaces[kVol] = {{500 * GB, 400 * GB, true, 0, 50 * GB, 0}, std::nullopt};
  // The copy is dated an hour back, so it's from before the catch saved further down and can be
  // held for it.
  sys.now = Now().Add(-hours(1));
  Options o;
  o.Version = "v9";
  o.UndoSystem = &sys;
  // Without this the loop would sit out its default two minutes before the first pass, longer than
  // the 60-second wait below.
  o.tuneUndo = [](UndoDeps& d) { d.FirstWait = std::chrono::nanoseconds(0); };
  Server srv(false, o);
  std::stop_source ctx;
  // Written by the runner thread, so it's read after the join.
  Status result;
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(std::chrono::seconds(60)));
  auto own = [] {
    auto st = config::LoadState();
    return st && st->Undo ? st->Undo->Copies : std::vector<config::UndoCopy>{};
  };
  EXPECT_TRUE(veq::testing::WaitFor([&] { return own().size() == 1; }, std::chrono::seconds(60)));

  alerts::Alert a;
  a.Time = Now();
  a.ID = alerts::NewID(a.Time);
  // A "write" catch gets a hold but no after-catch copy, so the count stays at one.
  a.Kind = "write";
  a.Tier = "critical";
  a.Process = alerts::Process{};
  a.Process->Image = "C:\\x\\locker.exe";
  (void)srv.roles().host.storage.SaveAlert(a);
  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
  // Read after the service has ended, so the hold is shown to be stored, not just remembered.
  auto copies = own();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].HeldFor, ElementsAre(a.ID));
}

}  // namespace
}  // namespace veq::service
