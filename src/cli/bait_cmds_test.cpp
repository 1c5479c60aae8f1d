// `bait`: what is left behind after a bait is taken away, and the path an elevated `bait add`
// is handed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/winpath.h"
#include "cli/testing/captured.h"
#include "cli/testing/world.h"
#include "platform/fs.h"
#include "platform/shell.h"
#include "platform/testing/machine_root.h"

namespace veq::cli::detail {
namespace {

using ::testing::HasSubstr;

class BaitLeftovers : public veq::testing::MachineRootFixture {};

TEST_F(BaitLeftovers, ChangedUnchangedLinkedAndGone) {
  ASSERT_TRUE(platform::MkdirAll(R"(C:\W)"));
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\same.txt)", "fake passwords"));
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\edited.txt)", "fake passwords, then someone's own"));
  ASSERT_TRUE(platform::WriteFile(R"(C:\W\target.txt)", "fake passwords"));
  ASSERT_TRUE(platform::CreateSymlink(R"(C:\W\target.txt)", R"(C:\W\linked.txt)"));
  auto same = platform::Stat(R"(C:\W\same.txt)");
  auto target = platform::Stat(R"(C:\W\target.txt)");
  ASSERT_TRUE(same && target);
  const Time made = Time::FromUnix(1772719629, 500'000'000);  // 2026-03-05T14:07:09.5Z
  struct Case {
    LeftFile file;
    std::string says;  // "": no line
  } cases[] = {
      {{R"(C:\W\same.txt)", static_cast<std::int64_t>(same->size), same->modified}, "in place: it's still there."},
      {{R"(C:\W\edited.txt)", 14, made}, "it changed after VEQ made it, so it may be something else's now (34 bytes"},
      {{R"(C:\W\edited.txt)", 14, made}, "VEQ's was 14 bytes, written 2026-03-05T14:07:09.5Z)"},
      // Looked at by its own name: the file a link points to doesn't make it VEQ's.
      {{R"(C:\W\linked.txt)", static_cast<std::int64_t>(target->size), target->modified}, "it changed after VEQ made it"},
      {{R"(C:\W\gone.txt)", 14, made}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.path);
    auto got = leftovers({c.file});
    if (c.says.empty()) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_THAT(got[0], HasSubstr("left " + c.file.path + " in place: "));
    EXPECT_THAT(got[0], HasSubstr(c.says));
  }
}

TEST(BaitAdd, ARelativePathIsMadeAbsoluteBeforeTheElevatedCopy) {
  EXPECT_EQ(absoluteBaitPath(R"(notes\pw.txt)", R"(C:\Users\ann)"), R"(C:\Users\ann\notes\pw.txt)");
  EXPECT_EQ(absoluteBaitPath(R"(..\pw.txt)", R"(C:\Users\ann)"), R"(C:\Users\pw.txt)");
  EXPECT_EQ(absoluteBaitPath(R"(D:\x\.\pw.txt)", R"(C:\Users\ann)"), R"(D:\x\pw.txt)");

  testing::World w;
  auto o = w.ops();
  auto opts = w.options(o);
  opts.Elevated = [] { return false; };
  std::string params;
  opts.Elevate = [&](const std::string&, const std::string& p, const std::string&,
                     int) -> Result<std::optional<std::uint32_t>> {
    params = p;
    return std::optional<std::uint32_t>(0);
  };
  auto r = testing::runCaptured({"veq", "bait", "add", "pw-list.txt"}, opts);
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string abs = winpath::Join({platform::CurrentDirectory(), "pw-list.txt"});
  EXPECT_THAT(params, HasSubstr(abs));
}

}  // namespace
}  // namespace veq::cli::detail
