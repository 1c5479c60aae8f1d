// Taking copies and sizing shadow storage against a fake system and an in-memory state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "undo/internal.h"
#include "undo/manage.h"
#include "undo/testing/fake.h"

namespace veq::undo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::FakeStore;
using testing::FakeSystem;
using ::veq::testing::IsOk;

constexpr std::int64_t GB = std::int64_t{1} << 30;
// Unescaped, this is \\?\Volume{c}\, the form in which Windows names a volume by its identifier.
const std::string kVol = "\\\\?\\Volume{c}\\";

// Each row gives FitLimit a record, the disk's figures and the wanted share, then the expected
// limit, change flag and record. The storage fields run Volume, Before, Created, Set, Theirs; in
// Space, use and limit are the fourth and fifth. The two rows that start from 35 GB differ only in
// use: the target is 10 + 10 = 20 GB and the margin 2.5 GB, so 5 GB in use lets the limit fall and
// 18 GB doesn't.
TEST(FitLimit, EightRules) {
  config::UndoStorage rec{"", 10 * GB, false, 10 * GB, false};
  // Edits a copy of rec, so that no row affects another.
  auto with = [&](auto f) {
    auto r = rec;
    f(r);
    return std::optional<config::UndoStorage>(r);
  };
  struct Case {
    const char* name;
    std::optional<config::UndoStorage> record;
    Space s;
    std::int64_t wanted;
    std::int64_t limit;
    bool change;
    std::optional<config::UndoStorage> stored;
  } cases[] = {
      {"1 unknown figures", std::nullopt, {500 * GB, 0, false, 0, 10 * GB, 0}, 15 * GB, 0, false, std::nullopt},
      {"1 no area", rec, {500 * GB, 0, true, 0, 0, 0}, 15 * GB, 0, false, rec},
      {"2 first seen unbounded", std::nullopt, {500 * GB, 0, true, 0, -1, 0}, 15 * GB, 0, false,
       config::UndoStorage{"", -1, false, -1, false}},
      {"3 first seen: share on top", std::nullopt, {500 * GB, 0, true, 0, 10 * GB, 0}, 15 * GB, 25 * GB, true,
       config::UndoStorage{"", 10 * GB, false, 25 * GB, false}},
      {"4 theirs", with([](auto& r) { r.Theirs = true; }), {500 * GB, 0, true, 0, 3 * GB, 0}, 15 * GB, 0, false,
       with([](auto& r) { r.Theirs = true; })},
      {"5 changed by someone", rec, {500 * GB, 0, true, 0, 12 * GB, 0}, 15 * GB, 0, false,
       with([](auto& r) { r.Theirs = true, r.Set = 12 * GB; })},
      {"6 huge before", with([](auto& r) { r.Before = r.Set = 300 * GB; }), {500 * GB, 0, true, 0, 300 * GB, 0},
       15 * GB, 0, false, with([](auto& r) { r.Before = r.Set = 300 * GB; })},
      {"7 raised", rec, {500 * GB, 0, true, 0, 10 * GB, 0}, 15 * GB, 25 * GB, true,
       with([](auto& r) { r.Set = 25 * GB; })},
      {"7 lowered with room above use", with([](auto& r) { r.Set = 35 * GB; }), {500 * GB, 0, true, 5 * GB, 35 * GB, 0},
       10 * GB, 20 * GB, true, with([](auto& r) { r.Set = 20 * GB; })},
      {"8 not lowered under use plus margin", with([](auto& r) { r.Set = 35 * GB; }),
       {500 * GB, 0, true, 18 * GB, 35 * GB, 0}, 10 * GB, 0, false, with([](auto& r) { r.Set = 35 * GB; })},
      {"7 created: the share alone", with([](auto& r) { r.Before = 0, r.Created = true; }),
       {500 * GB, 0, true, 0, 10 * GB, 0}, 15 * GB, 15 * GB, true,
       with([](auto& r) { r.Before = 0, r.Created = true, r.Set = 15 * GB; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fit = FitLimit(c.record, c.s, c.wanted);
    EXPECT_EQ(fit.Limit, c.limit);
    EXPECT_EQ(fit.Change, c.change);
    EXPECT_EQ(fit.Record, c.stored);
  }
}

// Starts each test with one 500 GB disk, 2 GB of its shadow storage used and a limit of 10 GB, and
// holds the undo lock throughout.
class Take : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    cfg.User.Profile = "C:\\Users\\ann";
    sys.volumeOf["C:\\Users\\ann"] = kVol;
    sys.spaces[kVol] = {{500 * GB, 400 * GB, true, 2 * GB, 10 * GB, 0}, std::nullopt};
    // Waits no time at all: a lock still held elsewhere fails the test at once instead of stalling
    // it.
    auto l = Lock(std::chrono::milliseconds(0));
    ASSERT_THAT(l, IsOk());
    lock.emplace(std::move(*l));
  }
  void TearDown() override {
    // The lock is given up before the base class tears down the machine root.
    lock.reset();
    MachineRootFixture::TearDown();
  }
  // The undo:: is needed: inside the fixture, a bare Take names the class and not the function.
  Taken take() { return undo::Take(*lock, sys, cfg, sys.now); }
  // Writes records named {0}, {1} and so on straight into the state; the fake system and the
  // journal know nothing of them.
  void ownCopies(int n) {
    for (int i = 0; i < n; ++i) store.undo().Copies.push_back({fmt::format("{{{}}}", i), kVol, "", sys.now, {}, {}});
  }

  FakeStore store;
  FakeSystem sys;
  config::Config cfg;
  std::optional<Held> lock;
};

TEST_F(Take, OneCopyPerDiskUpTo32) {
  ownCopies(32);
  auto t = take();
  EXPECT_THAT(t.Made, IsEmpty());
  EXPECT_THAT(t.Skips, ElementsAre("VEQ already has 32 copies of this disk"));
  // A true Status is success: a full disk is a skip, not a failure, and the try is still recorded
  // below.
  EXPECT_TRUE(t.Err);
  EXPECT_EQ(store.undo().LastSkip, "VEQ already has 32 copies of this disk");
  EXPECT_EQ(store.undo().LastError, "");
  EXPECT_EQ(store.undo().LastTry, sys.now);

  // With 31 on record there is room for exactly one more, which brings the count back to 32.
  store.undo().Copies.pop_back();
  t = take();
  ASSERT_EQ(t.Made.size(), 1u);
  EXPECT_TRUE(t.Made[0].Ours);
  EXPECT_EQ(t.Made[0].Kind, "VEQ");
  EXPECT_EQ(store.undo().Copies.size(), 32u);
  EXPECT_EQ(store.undo().Copies.back().ID, t.Made[0].ID);
  EXPECT_THAT(store.logged, ::testing::Contains(HasSubstr("ransomware undo: made " + t.Made[0].ID)));
  // The journal's IDs are looked up in lower case.
  EXPECT_TRUE(journaled().contains(str::ToLower(t.Made[0].ID)));
  // Shows that Take ended by refreshing the disk figures.
  EXPECT_EQ(store.undo().Disks.size(), 1u);
}

TEST_F(Take, BaselineIsMeasuredBeforeRoomIsAsked) {
  // Other programs' copies already take more than VEQ's 3 %: with the baseline counted first,
  // VEQ's own share is still empty and the copy is taken.
  sys.spaces[kVol].Space.Used = 20 * GB;
  auto t = take();
  EXPECT_EQ(t.Made.size(), 1u) << (t.Skips.empty() ? "" : t.Skips[0]);
  EXPECT_EQ(store.undo().Baselines[str::ToLower(kVol)], 20 * GB);
  // With a copy on record the stored baseline is used, not measured again.
  sys.spaces[kVol].Space.Used = 40 * GB;
  (void)take();
  EXPECT_EQ(store.undo().Baselines[str::ToLower(kVol)], 20 * GB);
}

// A limit of 0 makes Take create the copy first and then read the figures again, here a 50 GB
// limit with 1 GB used.
TEST_F(Take, FreshStorageAreaIsSizedAfterTheCopy) {
  sys.spaces[kVol].Space.Max = 0;
  sys.spacesAfterCreate[kVol] = {{500 * GB, 400 * GB, true, 1 * GB, 50 * GB, 0}, std::nullopt};
  auto t = take();
  ASSERT_EQ(t.Made.size(), 1u);
  ASSERT_EQ(store.undo().Storage.size(), 1u);
  const auto& r = store.undo().Storage[0];
  EXPECT_TRUE(r.Created);
  EXPECT_EQ(r.Volume, kVol);
  std::int64_t wanted = 500 * GB / 100 * 3;
  // The share alone, 15 GB, and not 50 + 15: in an area that VEQ's copy created there was no
  // earlier limit to add to. Lowering is allowed, as 1 GB used plus the 2.5 GB margin fits.
  EXPECT_EQ(r.Set, wanted);
  EXPECT_THAT(sys.resized, ElementsAre(std::pair(kVol, wanted)));
}

TEST_F(Take, FailedResizeTakesNoCopyAndKeepsTheRecord) {
  // Set matches the fake's limit of 10 GB, so FitLimit asks for 25 GB and Resize is reached; any
  // other value would be taken for someone's change.
  store.undo().Storage.push_back({kVol, 10 * GB, false, 10 * GB, false});
  auto before = store.undo().Storage;
  sys.resizeError = Error("access denied (run as administrator)");
  auto t = take();
  EXPECT_THAT(t.Made, IsEmpty());
  ASSERT_FALSE(t.Err);
  EXPECT_EQ(t.Err.error().message(), "setting the space limit: access denied (run as administrator)");
  // The record was stored with 25 GB before the resize failed, so equality here proves that it was
  // put back.
  EXPECT_EQ(store.undo().Storage, before);
  EXPECT_THAT(sys.made, IsEmpty());
}

TEST_F(Take, CopyThatCannotBeRecordedIsDeletedAndStaysInTheJournal) {
  // A fresh storage area and a copy on record: no state edit comes before the copy, and every one
  // after it fails for good.
  sys.spaces[kVol].Space.Max = 0;
  // One copy on record keeps Take from measuring the baseline, which would be a state edit before
  // the copy.
  store.undo().Copies.push_back({"{old}", kVol, "", sys.now, {}, {}});
  store.failForever = true;
  auto t = take();
  EXPECT_THAT(t.Made, IsEmpty());
  ASSERT_EQ(sys.made.size(), 1u);
  ASSERT_EQ(sys.deleted.size(), 1u);
  EXPECT_EQ(sys.deleted[0].ID, sys.made[0].ID);
  ASSERT_FALSE(t.Err);
  // Only this failure is named: the results of the sizing after the copy and of the final summary
  // are dropped.
  EXPECT_EQ(t.Err.error().message(), "recording it: state.json: the disk is full");
  EXPECT_TRUE(journaled().contains(str::ToLower(sys.made[0].ID)));
}

TEST_F(Take, NothingToProtectLeavesTheStateAlone) {
  cfg.User = {};
  auto t = take();
  ASSERT_FALSE(t.Err);
  EXPECT_EQ(t.Err.error().message(), "VEQ doesn't know whose files to protect");
  // Take returns before its first state edit, so not even the time of the try is stored.
  EXPECT_FALSE(store.state.Undo.has_value());
  // Support is asked about before the volumes, so this error wins although there is still no user.
  sys.unsupported = ErrUnsupported();
  EXPECT_EQ(take().Err.error().message(), "ransomware undo isn't available on this system");
}

TEST(Volumes, OnePerDiskInFirstSeenOrder) {
  FakeSystem sys;
  config::UserInfo u;
  u.Profile = "C:\\Users\\ann";
  u.Documents = "D:\\Docs";
  u.Downloads = "E:\\Down";
  sys.volumeOf["C:\\Users\\ann"] = "\\\\?\\Volume{A}\\";
  // The same volume in other letter case: it must merge with the first, whose spelling is kept.
  sys.volumeOf["D:\\Docs"] = "\\\\?\\volume{a}\\";
  auto v = Volumes(sys, u);
  ASSERT_TRUE(v);
  EXPECT_THAT(*v, ElementsAre("\\\\?\\Volume{A}\\")) << "E: does not resolve and is left out";
  // With nothing resolving, the result is an error and not an empty list.
  sys.volumeOf.clear();
  EXPECT_FALSE(Volumes(sys, u));
}

}  // namespace
}  // namespace veq::undo
