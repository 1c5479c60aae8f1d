#include "platform/env.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/pathname.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;

TEST(Environment, NamesCompareWithoutRegardToCase) {
  ASSERT_TRUE(SetEnvironmentVariable("VeqEnvProbe", "one"));
  EXPECT_EQ(GetEnvironmentVariable("VeqEnvProbe"), "one");
  EXPECT_EQ(GetEnvironmentVariable("VEQENVPROBE"), "one");

  // Setting under another case replaces the entry rather than adding a second one.
  ASSERT_TRUE(SetEnvironmentVariable("VEQENVPROBE", "two"));
  auto all = GetEnvironmentStrings();
  auto count = std::count_if(all.begin(), all.end(), [](const std::string& e) {
    return e.size() > 12 && (e.starts_with("VeqEnvProbe=") || e.starts_with("VEQENVPROBE="));
  });
  EXPECT_EQ(count, 1);
  EXPECT_NE(std::find(all.begin(), all.end(), "VEQENVPROBE=two"), all.end());

  ASSERT_TRUE(RemoveEnvironmentVariable("veqenvprobe"));
  EXPECT_FALSE(GetEnvironmentVariable("VEQENVPROBE"));
  EXPECT_TRUE(RemoveEnvironmentVariable("veqenvprobe"));  // removing an absent name is fine

  EXPECT_FALSE(SetEnvironmentVariable("", "x"));
  EXPECT_FALSE(SetEnvironmentVariable("A=B", "x"));
}

class WindowsFolder : public testing::MachineRootFixture {};

TEST_F(WindowsFolder, IsTheMachinesWhileItExists) {
  EXPECT_EQ(GetSystemWindowsDirectory(), "C:\\Windows");
  testing::RemoveTree(Host("C:\\Windows"));
  auto gone = GetSystemWindowsDirectory();
  ASSERT_THAT(gone, HasCode(codes::kPathNotFound));
}

TEST_F(WindowsFolder, LongPathNamesAreImmediate) {
  // No 8.3 names on the stand-in: an existing path is its own long form, a missing one fails.
  EXPECT_EQ(GetLongPathNameWithin("C:\\Windows", std::chrono::seconds(1)), "C:\\Windows");
  EXPECT_FALSE(GetLongPathNameWithin("C:\\NOSUCH~1", std::chrono::seconds(1)));
  EXPECT_FALSE(GetLongPathNameWithin("Q:\\x", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace veq::platform
