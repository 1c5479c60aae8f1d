// Pruning, vanished copies, holds and turning off, against a fake system and an in-memory state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "undo/journal.h"
#include "undo/prune.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeStore;
using testing::FakeSystem;
using ::veq::testing::IsOk;

constexpr std::int64_t GB = std::int64_t{1} << 30;
const std::string kVol = "\\\\?\\Volume{c}\\";
const std::string kVolD = "\\\\?\\Volume{d}\\";
// A fixed clock makes every age exact: a copy created at kNow.Add(-hours(100)) is 100 hours old on
// each run.
const Time kNow = Time::FromUnix(1'800'000'000);

// The copies share one device path, so the tests tell them apart by ID. Held and HeldFor stay at
// their defaults, which means no alert holds the copy.
config::UndoCopy copyAt(std::string id, Time created, std::string volume = kVol) {
  config::UndoCopy c;
  c.ID = std::move(id);
  c.Volume = std::move(volume);
  c.Device = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";
  c.Created = created;
  return c;
}

std::vector<std::string> ids(const std::vector<config::UndoCopy>& copies) {
  std::vector<std::string> out;
  for (const auto& c : copies) out.push_back(c.ID);
  return out;
}

// Each test arranges the record of copies through store.undo() and the disks through sys, then
// checks both afterwards. The functions under test are handed sys but not store.
class Copies : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg.User.Profile = "C:\\Users\\ann";
    cfg.Undo.On = true;
    sys.volumeOf["C:\\Users\\ann"] = kVol;
    for (const auto& v : {kVol, kVolD}) sys.spaces[v] = {{500 * GB, 400 * GB, true, 2 * GB, 50 * GB, 0}, std::nullopt};
    // With no waiting time, a lock already taken fails the setup at once. The result is checked
    // before it is moved out, since a failed one has no lock to give.
    auto l = Lock(std::chrono::milliseconds(0));
    ASSERT_THAT(l, IsOk());
    lock.emplace(std::move(*l));
  }
  void TearDown() override {
    // Members outlive TearDown, so without this reset the lock would still be held while the base
    // fixture clears up.
    lock.reset();
    MachineRootFixture::TearDown();
  }
  // A journal that can't be read gives empty text. A check that something is absent therefore
  // proves little unless the same text is also shown to hold something.
  std::string journal() { return platform::ReadFile(journalFile()).value_or(""); }
  // Appends what the record holds at this moment, so copies recorded later are not listed, and a
  // second call would list the same ones twice.
  void listAll() {
    for (const auto& c : store.undo().Copies) sys.listed[c.Volume].push_back(Copy{c.ID, c.Volume, c.Device, c.Created, false, ""});
  }

  FakeStore store;
  FakeSystem sys;
  config::Config cfg;
  std::optional<Held> lock;
};

// The limit is 3 days, or 72 hours: the copies of 100 and 90 hours are due and the one of 1 hour
// stays. One failed delete must not stop the work on the other disk.
TEST_F(Copies, PruneDeletesOnBothDisksAndPutsBackACopyWhoseDeleteFails) {
  store.undo().Copies = {copyAt("{old-c}", kNow.Add(-hours(100))), copyAt("{new-c}", kNow.Add(-hours(1))),
                         copyAt("{old-d}", kNow.Add(-hours(90)), kVolD)};
  sys.failDelete = {"{old-c}"};
  auto p = PruneNow(*lock, sys, cfg, kNow);
  ASSERT_EQ(p.Drops.size(), 1u);
  EXPECT_EQ(p.Drops[0].Copy.ID, "{old-d}");
  EXPECT_EQ(p.Drops[0].Why, "older than 3 days");
  // A Status is true on success, so false here means that a failure was reported beside the delete
  // that worked.
  ASSERT_FALSE(p.Err);
  EXPECT_THAT(p.Err.error().message(), HasSubstr("deleting {old-c}: access denied"));
  EXPECT_THAT(ids(store.undo().Copies), ElementsAre("{new-c}", "{old-c}")) << "back on the record, at the end";
  EXPECT_THAT(journal(), HasSubstr("{old-d}"));
  // Only a delete that was carried out is journaled; the failed one leaves no trace.
  EXPECT_THAT(journal(), ::testing::Not(HasSubstr("{old-c}")));
}

// At 100 hours {old} is past the age limit, so the hold set by the hook is the one thing that can
// save it.
TEST_F(Copies, AHoldMadeWhilePruningWins) {
  cfg.Undo.On = false;  // no refit: the disk's figures are read by the pruning alone
  store.undo().Copies = {copyAt("{old}", kNow.Add(-hours(100))), copyAt("{new}", kNow.Add(-hours(1)))};
  // A catch is saved between the policy's look and the copy's removal from the record.
  sys.onSpace = [&] { store.undo().Copies[0].Held = kNow.Add(hours(24)), store.undo().Copies[0].HeldFor = {"a1"}; };
  auto p = PruneNow(*lock, sys, cfg, kNow);
  EXPECT_THAT(p.Drops, IsEmpty());
  // The copy is looked up in the record again before the system is asked to delete it, so a late
  // hold means no delete is even tried.
  EXPECT_THAT(sys.deleted, IsEmpty());
  EXPECT_THAT(ids(store.undo().Copies), ElementsAre("{old}", "{new}"));
}

TEST_F(Copies, VanishedCopies) {
  struct Case {
    const char* name;
    std::vector<std::string> gone;    // of {a} (oldest), {b}, {c}
    std::vector<std::string> listed;  // still listed by the system
    // Free space out of the 500 GB set up for the disk: 60 is the case under pressure, 400 the
    // case with ample room.
    std::int64_t freeGB;
    // The fake log's answer when it is asked whether Windows removed the copies.
    bool evicted;
    std::vector<std::string> want;
    bool byWindows;
    // The log is consulted only when the figures don't settle it: not when nothing vanished, nor
    // when just the oldest went on a tight disk.
    bool askedLog;
  } cases[] = {
      {"device gone but still listed", {"{a}"}, {"{a}"}, 400, false, {}, false, false},
      {"oldest gone under pressure", {"{a}"}, {}, 60, false, {"{a}"}, true, false},
      {"oldest gone, room enough: the log says no", {"{a}"}, {}, 400, false, {"{a}"}, false, true},
      {"all gone: the log decides", {"{a}", "{b}", "{c}"}, {}, 60, true, {"{a}", "{b}", "{c}"}, true, true},
      {"the two newest gone: not oldest first", {"{b}", "{c}"}, {}, 60, false, {"{b}", "{c}"}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the list of vanished copies too; otherwise {a} from an earlier case would count as
    // already told and be left out.
    store.undo() = {};
    store.undo().Copies = {copyAt("{a}", kNow.Add(-hours(30))), copyAt("{b}", kNow.Add(-hours(20))),
                           copyAt("{c}", kNow.Add(-hours(10)))};
    sys.listed.clear();
    for (const auto& id : c.listed) sys.listed[kVol].push_back(Copy{id, kVol, "", kNow, false, ""});
    sys.gone = {c.gone.begin(), c.gone.end()};
    sys.spaces[kVol].Space.Free = c.freeGB * GB;
    sys.evicted = c.evicted;
    sys.evictedAsked = 0;
    auto v = Vanished(sys, cfg);
    EXPECT_THAT(ids(v.Copies), ::testing::ElementsAreArray(c.want));
    EXPECT_EQ(v.ByWindows, c.byWindows);
    EXPECT_EQ(sys.evictedAsked > 0, c.askedLog);
    // A loss that Windows explains is not remembered here; one without an explanation is.
    EXPECT_EQ(ids(store.undo().Vanished), c.byWindows ? std::vector<std::string>{} : c.want);
    // Vanished copies leave the record whoever removed them: with {b} and {c} gone, 3 - 2 = 1
    // remains.
    EXPECT_EQ(store.undo().Copies.size(), 3 - c.want.size());
  }
}

TEST_F(Copies, AVanishedCopyIsToldOnceAndSixtyFourAreKept) {
  // The doubled braces are literal, giving {v0} to {v63}, so the list is full before the call.
  for (int i = 0; i < 64; ++i) store.undo().Vanished.push_back(copyAt(fmt::format("{{v{}}}", i), kNow));
  store.undo().Copies = {copyAt("{V3}", kNow.Add(-hours(2))), copyAt("{new}", kNow.Add(-hours(1)))};
  sys.gone = {"{V3}", "{new}"};
  auto v = Vanished(sys, cfg);
  EXPECT_THAT(ids(v.Copies), ElementsAre("{new}")) << "{V3} was told already (letter case aside)";
  EXPECT_THAT(store.undo().Copies, IsEmpty());
  ASSERT_EQ(store.undo().Vanished.size(), 64u);
  // {new} would be the 65th entry, so the oldest, {v0}, makes way. {V3} adds nothing because {v3}
  // is there.
  EXPECT_EQ(store.undo().Vanished.front().ID, "{v1}");
  EXPECT_EQ(store.undo().Vanished.back().ID, "{new}");
  EXPECT_THAT(journal(), HasSubstr("\"op\":\"gone\""));
  EXPECT_THAT(Vanished(sys, cfg).Copies, IsEmpty()) << "off the record, never told again";
}

// The catch is 2 hours old: the copy of 5 hours precedes it and the copy of 1 hour does not.
TEST_F(Copies, HoldsAndReleases) {
  store.undo().Copies = {copyAt("{before}", kNow.Add(-hours(5))), copyAt("{after}", kNow.Add(-hours(1)))};
  alerts::Alert a;
  a.ID = "a1";
  a.Time = kNow.Add(-hours(2));
  ASSERT_TRUE(HoldCopies(a, kNow));
  a.ID = "a2";
  ASSERT_TRUE(HoldCopies(a, kNow.Add(hours(1))));
  const auto& held = store.undo().Copies[0];
  EXPECT_THAT(held.HeldFor, ElementsAre("a1", "a2"));
  // The second hold was made an hour later and lasts 14 days, so it ends 1 + 336 = 337 hours after
  // kNow and replaces the earlier end.
  EXPECT_EQ(held.Held, kNow.Add(hours(1 + 14 * 24)));
  EXPECT_TRUE(store.undo().Copies[1].HeldFor.empty()) << "made after the catch began";
  ASSERT_TRUE(ReleaseFor("a2"));
  EXPECT_THAT(store.undo().Copies[0].HeldFor, ElementsAre("a1"));
  // Releasing one alert does not shorten the time: a1 alone asked for 336 hours, yet 337 stays.
  EXPECT_EQ(store.undo().Copies[0].Held, kNow.Add(hours(1 + 14 * 24))) << "still held for the other alert";
  ASSERT_TRUE(ReleaseFor("a1"));
  // The end of the hold is cleared only when the last alert lets go.
  EXPECT_TRUE(store.undo().Copies[0].Held.IsZero());
  // Stays on for the rest of the test, so this check has to come last.
  store.failForever = true;
  EXPECT_FALSE(HoldCopies(a, kNow)) << "a hold that isn't stored says so";
}

TEST_F(Copies, OffTellsWhatAgesOut) {
  EXPECT_THAT(Off(sys), IsEmpty());
  store.undo().Copies = {copyAt("{a}", kNow)};
  EXPECT_THAT(Off(sys), ElementsAre("VEQ's copy stays until it ages out"));
  // Adds {0} to {3} to the one copy already there, 5 in all, to reach the plural wording.
  for (int i = 0; i < 4; ++i) store.undo().Copies.push_back(copyAt(fmt::format("{{{}}}", i), kNow));
  EXPECT_THAT(Off(sys), ElementsAre("VEQ's 5 copies stay until they age out"));
}

// Each disk stands for one reason to put a limit back or leave it. Before is the limit to return
// to, 10 GB in most records, and Set is the one VEQ made.
TEST_F(Copies, PutLimitsBack) {
  auto rec = [](std::string vol, std::int64_t before, std::int64_t set) {
    config::UndoStorage r;
    r.Volume = std::move(vol);
    r.Before = before;
    r.Set = set;
    return r;
  };
  const std::string kE = "\\\\?\\Volume{e}\\", kF = "\\\\?\\Volume{f}\\", kG = "\\\\?\\Volume{g}\\";
  sys.spaces[kVolD] = {{1000 * GB, 500 * GB, true, 3 * GB, 40 * GB, 0}, std::nullopt};
  // Differs from the disk before it only in the 12 GB in use, which would not fit under the former
  // 10 GB; the 3 GB there does.
  sys.spaces[kE] = {{1000 * GB, 500 * GB, true, 12 * GB, 40 * GB, 0}, std::nullopt};
  sys.spaces[kF] = {{1000 * GB, 500 * GB, true, 3 * GB, 40 * GB, 0}, std::nullopt};
  sys.spaces[kG] = {{0, 0, false, 0, 0, 0}, Error("the disk is gone")};
  auto theirs = rec(kF, 10 * GB, 40 * GB);
  // The figures match those of kVolD, so this mark alone decides: the limit is not touched and the
  // record is dropped.
  theirs.Theirs = true;
  store.undo().Copies = {copyAt("{a}", kNow)};
  store.undo().Storage = {rec(kVol, 10 * GB, 40 * GB),  rec(kVolD, 10 * GB, 40 * GB), rec(kE, 10 * GB, 40 * GB),
                          theirs,                       rec(kG, 10 * GB, 40 * GB),    rec(kG, 20 * GB, 20 * GB)};
  auto lines = PutLimitsBack(sys);
  EXPECT_THAT(lines, ElementsAre("put Windows' shadow storage limit back as it was",
                                 "Windows' shadow storage limit left as it is: putting it back now would make Windows "
                                 "delete shadow copies (System Restore points too) to fit"));
  ASSERT_EQ(sys.resized.size(), 1u);
  // Of six records only kVolD's leads to a resize, back to its 10 GB.
  EXPECT_EQ(sys.resized[0], std::make_pair(kVolD, 10 * GB));
  std::vector<std::string> kept;
  // The former limit is part of the text because kG has two records, 10 and 20, which the volume
  // alone could not tell apart.
  for (const auto& r : store.undo().Storage) kept.push_back(r.Volume + " " + std::to_string(r.Before / GB));
  EXPECT_THAT(kept, ElementsAre(kVol + " 10", kE + " 10", kG + " 10", kG + " 20"))
      << "a disk with a copy, one that would not fit, and one that could not be read stay";
}

TEST_F(Copies, TurnOffDeletesEveryCopyAndKeepsTheOnesThatFail) {
  EXPECT_THAT(TurnOff(*lock, sys).Lines, ElementsAre("there were none"));
  store.undo().Copies = {copyAt("{a}", kNow), copyAt("{b}", kNow), copyAt("{c}", kNow)};
  listAll();
  sys.failDelete = {"{b}"};
  auto off = TurnOff(*lock, sys);
  EXPECT_THAT(off.Lines, ElementsAre("deleted VEQ's 2 copies"));
  ASSERT_FALSE(off.Err);
  EXPECT_THAT(off.Err.error().message(), HasSubstr("{b}"));
  EXPECT_THAT(ids(store.undo().Copies), ElementsAre("{b}"));
  // With the failure lifted, the next call finds {b} still on the record and deletes just that
  // one.
  sys.failDelete.clear();
  EXPECT_THAT(TurnOff(*lock, sys).Lines, ElementsAre("deleted VEQ's 1 copy"));
  EXPECT_THAT(TurnOff(*lock, sys).Lines, ElementsAre("there were none"));
}

// The state's record stays empty here; the copy is known from its "made" line in the journal and
// is still listed by the system.
TEST_F(Copies, TurnOffFindsCopiesOnlyTheJournalKnows) {
  auto lost = copyAt("{lost}", kNow);
  note("made", lost);
  sys.listed[kVol] = {Copy{lost.ID, lost.Volume, lost.Device, lost.Created, false, ""}};
  auto off = TurnOff(*lock, sys);
  EXPECT_THAT(off.Lines, ElementsAre("deleted VEQ's 1 copy"));
  ASSERT_EQ(sys.deleted.size(), 1u);
  EXPECT_EQ(sys.deleted[0].ID, "{lost}");
}

}  // namespace
}  // namespace veq::undo
