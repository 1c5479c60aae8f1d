/*
 * Compares the file that WriteAt leaves with the exact text expected, or checks that it is gone,
 * and tries ClearAt and Asks on their edge cases.
 */
#include "tour/tour.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/machine_root.h"

namespace veq::tour {
namespace {

class TourTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll("C:\\T"));
  }
  const std::string file = "C:\\T\\welcome-tour.json";
};

TEST_F(TourTest, TheFileListsWhatIsLeftInTheFixedOrderOrIsGone) {
  // 120,000,000 ns is expected as .12, without trailing zeros, and the offset of 3600 s must not
  // shift the 22:13:20.
  const Time at = Time::FromUnix(1700000000, 120000000, 3600);  // written in UTC
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string want;  // "" : no file
  };
  const std::vector<Case> cases = {
      {"three", {"phone", "razariraz", "updates"},
       R"({"left":["phone","razariraz","updates"],"at":"2023-11-14T22:13:20.12Z"})" "\n"},
      {"out of order and twice", {"updates", "phone", "phone"}, R"({"left":["phone","updates"],"at":"2023-11-14T22:13:20.12Z"})" "\n"},
      {"not tour items dropped", {"miners", "undo", "Phone", "clipboard"},
       R"({"left":["clipboard","miners"],"at":"2023-11-14T22:13:20.12Z"})" "\n"},
      {"only updates", {"updates"}, ""},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An old file is there before every row, so the rows that want none prove a deletion and the
    // others a replacement.
    ASSERT_TRUE(platform::WriteFile(file, "old"));
    ASSERT_TRUE(WriteAt(file, c.items, at));
    auto got = platform::ReadFile(file);
    if (c.want.empty()) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, c.want);
    }
    // Holds for both ways: renamed away, or never made.
    EXPECT_FALSE(platform::Exists(file + ".tmp"));
  }
  EXPECT_TRUE(ClearAt(file));  // not there: no error
  EXPECT_TRUE(Asks({"updates", "phone"}));
  // "undo" isn't a tour item, so only "updates" is left.
  EXPECT_FALSE(Asks({"updates", "undo"}));
}

}  // namespace
}  // namespace veq::tour
