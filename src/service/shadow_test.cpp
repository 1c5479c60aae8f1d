/*
 * Checks how shadow-copy object names become drive paths at three levels: the pure path functions,
 * the cache that decides when the drive map is fetched again, and the two steps that rewrite an
 * access record in place. Maps, clocks and predicates are handed in by these tests, so the
 * expected answers follow from the test body alone. The last test instead adds copies to the
 * shadow-copy store and reads them back through ShadowDrives. Map keys are lower-case device
 * names, while the paths keep the case they were written in.
 */
#include "service/shadow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "platform/linux/model.h"
#include "platform/shadow.h"
#include "platform/testing/machine_root.h"

namespace veq::service {
namespace {

TEST(ShadowPaths, ObjectNames) {
  // Copy 7 is in the map with a value that is no drive, so its lookup succeeds and the value
  // itself has to be refused.
  const DriveMap drives = {{"harddiskvolumeshadowcopy12", "C:"}, {"harddiskvolumeshadowcopy7", "Drive D"}};
  struct Case {
    std::string name, in;
    std::optional<std::string> want;
  };
  // The literals double each backslash: "12\\\\\\x.txt" is a path with three of them, all dropped
  // before "C:\" is put in front. A rest with ".." is refused, not resolved.
  const std::vector<Case> cases = {
      {"device form", "\\Device\\HarddiskVolumeShadowCopy12\\Users\\a\\Documents\\x.txt",
       "C:\\Users\\a\\Documents\\x.txt"},
      {"\\\\?\\ form, any case", "\\\\?\\GLOBALROOT\\Device\\HARDDISKVOLUMESHADOWCOPY12\\Users\\a\\x.txt", "C:\\Users\\a\\x.txt"},
      {"\\\\.\\ form", "\\\\.\\globalroot\\device\\harddiskvolumeshadowcopy12\\x.txt", "C:\\x.txt"},
      {"extra backslashes dropped", "\\Device\\HarddiskVolumeShadowCopy12\\\\\\x.txt", "C:\\x.txt"},
      {"no digits", "\\Device\\HarddiskVolumeShadowCopy\\x.txt", std::nullopt},
      {"no backslash after the digits", "\\Device\\HarddiskVolumeShadowCopy12x\\x.txt", std::nullopt},
      {"empty rest", "\\Device\\HarddiskVolumeShadowCopy12\\\\", std::nullopt},
      {"dot dot in the rest", "\\Device\\HarddiskVolumeShadowCopy12\\a\\..\\..\\x.txt", std::nullopt},
      {"device not in the map", "\\Device\\HarddiskVolumeShadowCopy3\\x.txt", std::nullopt},
      {"map value that is no drive", "\\Device\\HarddiskVolumeShadowCopy7\\x.txt", std::nullopt},
      {"another device", "\\Device\\HarddiskVolume3\\x.txt", std::nullopt},
      {"a drive path", "C:\\x.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(onDrive(c.in, drives), c.want);
  }
  // The split keeps the case as written, so lower-casing belongs to the map lookup, whose keys are
  // lower-case.
  auto split = shadowRest("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy12\\Users\\X.txt");
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Device, "HarddiskVolumeShadowCopy12");
  EXPECT_EQ(split->Rest, "Users\\X.txt");
}

TEST(ShadowPaths, GuessesTheDriveInOrder) {
  std::vector<std::string> tried;
  auto p = fromShadow("\\Device\\HarddiskVolumeShadowCopy9\\bait.txt", [&](const std::string& c) {
    tried.push_back(c);
    return c == "D:\\bait.txt";
  });
  EXPECT_EQ(p, "D:\\bait.txt");
  // The search ends at the first accepted candidate: D: is the second one asked, and E: onwards is
  // not tried.
  EXPECT_EQ(tried, (std::vector<std::string>{"C:\\bait.txt", "D:\\bait.txt"}));
  tried.clear();
  // Refusing each candidate forces the whole walk through the letters.
  EXPECT_FALSE(fromShadow("\\Device\\HarddiskVolumeShadowCopy9\\bait.txt", [&](const std::string& c) {
    tried.push_back(c.substr(0, 1));
    return false;
  }));
  ASSERT_EQ(tried.size(), 26u);
  EXPECT_EQ(tried.front(), "C");
  // C to Z is 24 letters, so Z sits at index 23 and A and B follow at 24 and 25.
  EXPECT_EQ(tried[23], "Z");
  EXPECT_EQ(tried[24], "A");
  EXPECT_EQ(tried[25], "B");
  // This predicate accepts anything, so only the refusal of ".." can make the answer empty.
  EXPECT_FALSE(fromShadow("\\Device\\HarddiskVolumeShadowCopy9\\..\\x", [](const std::string&) { return true; }));
}

TEST(ShadowPaths, NewDeviceRefreshesAtMostEvery10Seconds) {
  std::atomic<int> calls{0};
  // The cache's time moves only when the test changes `seconds`, which makes the 10 s limit exact.
  auto t0 = std::chrono::steady_clock::now();
  int seconds = 0;
  DriveMap served;
  ShadowMap m(
      [&]() -> Result<DriveMap> {
        ++calls;
        return served;
      },
      [&] { return t0 + std::chrono::seconds(seconds); });
  const std::string newCopy = "\\Device\\HarddiskVolumeShadowCopy4\\x.txt";
  EXPECT_FALSE(m.drives("C:\\plain.txt"));
  EXPECT_EQ(calls, 0);
  // The fetch succeeds with no copies, so the answer is a present but empty map. This try, at
  // second 0, starts the 10 s window.
  EXPECT_TRUE(m.drives(newCopy));
  seconds = 9;
  served = {{"harddiskvolumeshadowcopy4", "C:"}};
  auto again = m.drives(newCopy);  // the second event within 10 s: no second call
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(again->contains("harddiskvolumeshadowcopy4"));
  // The limit is inclusive: 10 s after the try at second 0 a new fetch is allowed, while at 9 s it
  // was not.
  seconds = 10;
  EXPECT_TRUE(m.drives(newCopy)->contains("harddiskvolumeshadowcopy4"));
  EXPECT_EQ(calls, 2);
  seconds = 100;  // a known device is answered from the cache however old
  EXPECT_TRUE(m.drives(newCopy)->contains("harddiskvolumeshadowcopy4"));
  EXPECT_EQ(calls, 2);
}

TEST(ShadowPaths, RouterAndAdmissionSteps) {
  ShadowMap m([]() -> Result<DriveMap> { return DriveMap{{"harddiskvolumeshadowcopy12", "C:"}}; });
  struct Case {
    std::string name, object, wantObject, wantShadow;
  };
  const std::vector<Case> cases = {
      {"from the drive map", "\\Device\\HarddiskVolumeShadowCopy12\\Users\\a\\x.txt", "C:\\Users\\a\\x.txt",
       "\\Device\\HarddiskVolumeShadowCopy12\\Users\\a\\x.txt"},
      {"guessed through a recorder folder", "\\Device\\HarddiskVolumeShadowCopy5\\Users\\a\\Rec\\y.db",
       "E:\\Users\\a\\Rec\\y.db", ""},
      {"left alone", "\\Device\\HarddiskVolumeShadowCopy5\\elsewhere\\y.db",
       "\\Device\\HarddiskVolumeShadowCopy5\\elsewhere\\y.db", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    evtlog::ObjectAccess a;
    a.ObjectName = c.object;
    EXPECT_EQ(unshadow(m, a, [](const std::string& folder) { return folder == "e:\\users\\a\\rec"; }), c.wantShadow);
    EXPECT_EQ(a.ObjectName, c.wantObject);
  }

  detect::Access acc;
  acc.Path = "\\Device\\HarddiskVolumeShadowCopy9\\Users\\a\\pw.txt";
  std::set<std::string> baits = {"D:\\Users\\a\\pw.txt"};
  // No drive map takes part here: the C: candidate is no bait, the D: one is, and that settles the
  // drive.
  ASSERT_TRUE(unshadowBait(acc, [&](const std::string& p) { return baits.contains(p); }));
  EXPECT_EQ(acc.Path, "D:\\Users\\a\\pw.txt");
  EXPECT_EQ(acc.Shadow, "\\Device\\HarddiskVolumeShadowCopy9\\Users\\a\\pw.txt");
  detect::Access other;
  other.Path = "\\Device\\HarddiskVolumeShadowCopy9\\x.txt";
  EXPECT_FALSE(unshadowBait(other, [&](const std::string& p) { return baits.contains(p); }));
  EXPECT_TRUE(other.Shadow.empty());
}

class ShadowStore : public testing::MachineRootFixture {};

TEST_F(ShadowStore, DrivesOfTheCopies) {
  // A store without copies is a success with an empty map, not an error.
  auto none = ShadowDrives();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Two copies of one volume give two keys with the same drive, since the map goes by device and
  // not by drive.
  auto c1 = platform::AddShadowCopyForTests("C:\\");
  auto c2 = platform::AddShadowCopyForTests("C:\\");
  ASSERT_TRUE(c1 && c2);
  auto m = ShadowDrives();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (DriveMap{{"harddiskvolumeshadowcopy1", "C:"}, {"harddiskvolumeshadowcopy2", "C:"}}));
  EXPECT_EQ(onDrive(c2->DeviceObject + "\\Users\\x.txt", *m), "C:\\Users\\x.txt");
}

}  // namespace
}  // namespace veq::service
