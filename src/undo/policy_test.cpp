// Undo's policy decisions on made-up copies and disks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "undo/policy.h"

namespace veq::undo {
namespace {

using config::UndoCopy;
using std::chrono::hours;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed now keeps the cases at exact bounds from depending on when the tests run.
const Time kNow = Time::FromUnix(1'800'000'000);
constexpr std::string_view kVol = "\\\\?\\Volume{aaaa}\\";

// Ages count back from kNow, so a negative one puts the copy in the future: -minutes(90) is made
// 90 minutes after kNow. The default held is the zero time, which means not held.
UndoCopy copyAt(std::string id, std::chrono::nanoseconds ago, Time held = {}, std::string vol = std::string(kVol)) {
  UndoCopy c;
  c.ID = std::move(id);
  c.Volume = std::move(vol);
  c.Created = kNow.Add(-ago);
  c.Held = held;
  return c;
}

// Joins ID and reason so that one comparison checks which copies were chosen, why, and in what
// order.
std::vector<std::string> why(const std::vector<Drop>& drops) {
  std::vector<std::string> out;
  for (const auto& d : drops) out.push_back(d.Copy.ID + ": " + d.Why);
  return out;
}

// The wanted figures for the first two cases are the defaults of 4 hours, 3 days and 3%. The last
// two show that offered or accepted values come through unchanged.
TEST(Policy, StoredValuesOutsideTheChoicesFallBackToTheDefault) {
  struct Case {
    const char* name;
    int every, keep, cap;
    long wantEvery, wantKeepDays;
    std::int64_t wantCap;
  } cases[] = {
      {"zeros", 0, 0, 0, 4, 3, 3},
      {"not offered", 5, 30, 4, 4, 3, 3},
      {"offered", 8, 7, 5, 8, 7, 5},
      {"accepted cap", 24, 1, 15, 24, 1, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Undo u;
    u.EveryHours = c.every;
    u.KeepDays = c.keep;
    u.CapPercent = c.cap;
    auto p = PolicyOf(u);
    EXPECT_EQ(p.Every.count(), c.wantEvery);
    // Settings give days while the policy holds hours, so 7 days must come out as 168.
    EXPECT_EQ(p.Keep.count(), c.wantKeepDays * 24);
    EXPECT_EQ(p.Cap, c.wantCap);
  }
}

// Runs on the default Policy: Every 4 hours, Slack 1 hour, MinFree 10%, Cap 3%. Most cases come in
// pairs on either side of a bound, so swapping >= and > in Due or Room fails here.
TEST(Policy, DueAndRoomAtTheirBounds) {
  Policy p;
  struct DueCase {
    const char* name;
    std::vector<UndoCopy> own;
    bool due;
  } dues[] = {
      {"no copy of the disk", {copyAt("a", hours(1), {}, "other")}, true},
      {"newest exactly Every old", {copyAt("a", hours(9)), copyAt("b", hours(4))}, true},
      {"newest younger", {copyAt("a", hours(3))}, false},
      {"newest 90 min in the future", {copyAt("a", -minutes(90))}, true},
      {"newest 30 min in the future", {copyAt("a", -minutes(30))}, false},
  };
  for (const auto& c : dues) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Due(p, kVol, c.own, kNow), c.due);
  }
  // The figures in each Space are Total, Free, Known, Used, Max and Others. At the cap, 40 used
  // less 10 of others leaves 30 of 1000, which is 3%; 39 used leaves 29 and passes.
  struct RoomCase {
    const char* name;
    Space s;
    std::string why;
  } rooms[] = {
      {"size unknown", {0, 0, true, 999, 0, 0}, ""},
      {"exactly 10 % free", {1000, 100, false, 0, 0, 0}, ""},
      {"under 10 % free", {1000, 99, false, 0, 0, 0}, "less than 10% of the disk is free"},
      {"own copies at the cap", {1000, 500, true, 40, 100, 10}, "VEQ's copies already take 3% of the disk, its limit"},
      {"just under the cap", {1000, 500, true, 39, 100, 10}, ""},
      {"at the cap but figures unknown", {1000, 500, false, 30, 100, 0}, ""},
  };
  for (const auto& c : rooms) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Room(p, c.s), c.why);
  }
}

// Keep is the default 72 hours, so a copy of 73 hours is too old. Space is short at 50 free of
// 1000, under the 10% floor, and over the share at 31 used, above the 30 that 3% allows.
TEST(Policy, PruneCases) {
  Policy p;
  Time heldLong = kNow.Add(hours(100));
  // Plenty free and nothing used, so cases with this disk test age, clock and volume without the
  // space pass joining in.
  Space roomy{1000, 900, true, 0, 100, 0};
  struct Case {
    const char* name;
    std::vector<UndoCopy> own;
    Space s;
    std::vector<std::string> want;
  } cases[] = {
      {"held copy 20 days old stays", {copyAt("h", hours(480), heldLong)}, roomy, {}},
      {"held copy from the future goes", {copyAt("h", -hours(48), heldLong)}, roomy,
       {"h: made while the clock was wrong"}},
      {"old and unheld", {copyAt("o", hours(73)), copyAt("n", hours(1))}, roomy, {"o: older than 3 days"}},
      {"short of space: oldest unheld, once", {copyAt("a", hours(3)), copyAt("b", hours(2)), copyAt("c", hours(1))},
       {1000, 50, true, 0, 100, 0}, {"a: less than 10% of the disk was free"}},
      {"short of space, single copy stays", {copyAt("a", hours(3))}, {1000, 50, true, 0, 100, 0}, {}},
      {"over the share", {copyAt("a", hours(3), heldLong), copyAt("b", hours(2)), copyAt("c", hours(1))},
       {1000, 900, true, 31, 100, 0}, {"b: VEQ's copies took more than 3% of the disk"}},
      {"another disk is not looked at", {copyAt("x", hours(500), {}, "other")}, roomy, {}},
  };
  // An empty want also proves that nothing else was chosen, since the whole list is compared.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(why(Prune(p, kVol, c.own, c.s, kNow)), c.want);
  }
}

// Copies are a minute apart with c0 the oldest at 60 minutes, so 34 of them lose c0 and c1. The
// empty Space has Total 0, which turns the space pass off and leaves the count as the only reason
// to drop.
TEST(Policy, PruneKeepsAtMost32AndNeverAHeldOne) {
  Policy p;
  std::vector<UndoCopy> own;
  for (int i = 0; i < 34; ++i) own.push_back(copyAt("c" + std::to_string(i), minutes(60 - i)));
  EXPECT_THAT(why(Prune(p, kVol, own, {}, kNow)), ElementsAre("c0: more than 32 copies", "c1: more than 32 copies"));
  // With each copy held, the count loop finds none to drop and must end with all 34 still there.
  for (auto& c : own) c.Held = kNow.Add(hours(1));
  EXPECT_THAT(Prune(p, kVol, own, {}, kNow), IsEmpty());
}

// 36 hours is not a whole number of days and stays in hours. The last two lines fix the rounding
// point at half an hour.
TEST(Policy, Days) {
  EXPECT_EQ(days(hours(72)), "3 days");
  EXPECT_EQ(days(hours(24)), "a day");
  EXPECT_EQ(days(hours(1)), "an hour");
  EXPECT_EQ(days(hours(36)), "36 hours");
  EXPECT_EQ(days(minutes(30)), "an hour");
  EXPECT_EQ(days(minutes(29)), "0 days");
}

// The cut is 2 hours ago. On the first disk, b at 3 hours is the newest copy before it, a is older
// and "later" was made after it; the other disk's only copy is chosen on its own.
TEST(Policy, HoldAndRelease) {
  auto a = copyAt("a", hours(5)), b = copyAt("b", hours(3)), after = copyAt("later", hours(1));
  auto other = copyAt("o", hours(10), {}, "other");
  std::vector<UndoCopy> own{a, b, after, other};
  Time before = kNow.Add(-hours(2)), until = kNow.Add(hours(14 * 24));
  auto held = Hold(own, before, "alert-1", until);
  EXPECT_EQ(own[1].HeldFor, std::vector<std::string>{}) << "the given list is not changed";
  EXPECT_TRUE(held[0].Held.IsZero());
  EXPECT_EQ(held[1].Held, until);
  EXPECT_THAT(held[1].HeldFor, ElementsAre("alert-1"));
  EXPECT_TRUE(held[2].Held.IsZero()) << "made after the start";
  EXPECT_EQ(held[3].Held, until) << "each disk's newest before the start";

  // The second call offers a hold of 1 hour against the 14 days already there, and the same alert
  // again.
  auto twice = Hold(held, before, "alert-1", kNow.Add(hours(1)));
  EXPECT_THAT(twice[1].HeldFor, ElementsAre("alert-1"));
  EXPECT_EQ(twice[1].Held, until) << "a hold is never shortened";
  auto both = Hold(twice, before, "alert-2", until);
  EXPECT_THAT(both[1].HeldFor, ElementsAre("alert-1", "alert-2"));

  auto one = Release(both, "alert-1");
  EXPECT_EQ(one[1].Held, until) << "still held for the other alert";
  auto none = Release(one, "alert-2");
  EXPECT_TRUE(none[1].Held.IsZero());
  EXPECT_THAT(none[1].HeldFor, IsEmpty());
  EXPECT_EQ(Release(one, "ALERT-2")[1].Held, until) << "alert ids compare exactly";
}

// Covers letter case, a trailing backslash, a sibling sharing the prefix, a path that climbs out
// with .., folders that match nothing, and a drive root.
TEST(Policy, WithinAndScope) {
  struct Case {
    const char* path;
    const char* folder;
    bool in;
  } cases[] = {
      {"C:\\Users\\ann\\docs\\x\\a.txt", "c:\\users\\ANN", true},
      {"C:\\Users\\ann", "C:\\Users\\ann\\", true},
      {"C:\\Users\\anna\\a.txt", "C:\\Users\\ann", false},
      {"C:\\Users\\ann\\..\\bob", "C:\\Users\\ann", false},
      {"C:\\x", "", false},
      {"C:\\x", ".", false},
      {"C:\\x", "C:\\", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
    EXPECT_EQ(within(c.path, c.folder), c.in);
  }

  // Desktop lies inside the profile and adds no root, Documents on D: does, and the unset
  // Downloads is passed over. The rules on dot folders and AppData apply to the profile alone, so
  // D:\Docs\.git is kept.
  config::UserInfo u;
  u.Profile = "C:\\Users\\ann\\";
  u.Desktop = "C:\\Users\\ann\\Desktop";
  u.Documents = "D:\\Docs";
  auto s = Scope(u);
  EXPECT_THAT(s.Roots, ElementsAre("C:\\Users\\ann", "D:\\Docs"));
  EXPECT_TRUE(s.Skip("C:\\Users\\ann\\appdata\\Local\\x"));
  EXPECT_TRUE(s.Skip("C:\\Users\\ann\\.ssh\\id"));
  EXPECT_FALSE(s.Skip("C:\\Users\\ann"));
  EXPECT_FALSE(s.Skip("C:\\Users\\ann\\Desktop\\.hidden"));
  EXPECT_FALSE(s.Skip("D:\\Docs\\.git\\config"));
  EXPECT_THAT(Scope({}).Roots, IsEmpty());
}

// Matching takes the whole name: "Icon" without its carriage return and "thumbs.db.bak" are
// ordinary files.
TEST(Policy, IgnoredNames) {
  for (const char* n : {"Thumbs.db", "DESKTOP.INI", ".DS_Store", "Icon\r", ".localized"}) EXPECT_TRUE(ignoredName(n)) << n;
  EXPECT_FALSE(ignoredName("Icon"));
  EXPECT_FALSE(ignoredName("thumbs.db.bak"));
}

}  // namespace
}  // namespace veq::undo
