// The pool list file's checks, its load into memory and the match of looked-up names.
#include "minertrap/pools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::minertrap {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Gives n distinct valid names, one per line: n = 2 makes "p0.example" and "p1.example". The table
// uses it on both sides of the limit, with 1000 and 1001.
std::string numbered(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += fmt::format("p{}.example\n", i);
  return s;
}

// An empty `err` means the text must parse. Otherwise it must fail with a message that contains
// `err`, so a row can hold just the part of the message that matters, and `want` isn't looked at.
TEST(ParsePools, Cases) {
  struct Case {
    std::string name, text;
    std::vector<std::string> want;
    std::string err;
  } cases[] = {
      {"comments only", "# pools\n\n   # more\n", {}, "it lists no pools"},
      {"case and comment", "\n  Pool.Example.COM  # main\nb.example\n", {"pool.example.com", "b.example"}, ""},
      {"later duplicate", "a.example\nb.example\nA.EXAMPLE\n", {}, "line 3: a.example is listed twice"},
      {"crlf", "a.example\r\nb.example\r\n", {"a.example", "b.example"}, ""},
      {"leading hyphen", "a.example\n-a.example\n", {}, "line 2: \"-a.example\" isn't a mining pool's name"},
      {"label of 64", std::string(64, 'a') + ".example", {}, "line 1: \"" + std::string(64, 'a') + ".example\" isn't"},
      {"label of 63", std::string(63, 'a') + ".example", {std::string(63, 'a') + ".example"}, ""},
      {"one label", "localhost\n", {}, "line 1: \"localhost\" isn't"},
      {"digits last", "pool.123\n", {}, "isn't a mining pool's name"},
      {"underscore", "my_pool.example\n", {}, "isn't a mining pool's name"},
      {"non-ascii", "p\xc3\xb6ol.example\n", {}, "isn't a mining pool's name"},
      {"empty label", "a..example\n", {}, "isn't a mining pool's name"},
      {"bom", "\xef\xbb\xbf# list\na.example\n", {}, "line 1: \"\xef\xbb\xbf\" isn't a mining pool's name"},
      {"1000", numbered(1000), {}, ""},
      {"1001", numbered(1001), {}, "it lists 1001 pools; at most 1000 make sense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParsePools(c.text);
    if (c.err.empty()) {
      ASSERT_THAT(got, IsOk());
      // The row with 1000 names leaves `want` empty, so only the count is compared; without this
      // branch it would be checked against an empty list and fail.
      if (c.name == "1000") {
        EXPECT_EQ(got->size(), 1000u);
      } else {
        EXPECT_EQ(*got, c.want);
      }
    } else {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.err), std::string::npos) << got.error().message();
    }
  }
}

TEST(Match, Cases) {
  // The shorter pool stands before the longer one that lies below it, which lets the table show
  // that list order decides and not the length of the match.
  SetPools({"pool.example", "eu.pool.example", "other.example"});
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"pool.example", "pool.example"},
      {"x.pool.example", "pool.example"},
      {"EU.Pool.Example.", "pool.example"},  // the first on the list wins over the longer one
      {"  other.example  ", "other.example"},
      {"xpool.example", std::nullopt},
      {"example", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Match(c.name), c.want);
  }
  // The list is shared by the whole process, so it is emptied again for the tests that follow.
  SetPools({});
}

class LoadPoolsTest : public veq::testing::MachineRootFixture {};

// Takes one path through missing, good, damaged and unreadable, and checks after the last two that
// the names of the good load are still in memory.
TEST_F(LoadPoolsTest, ErrorsNameTheFileAndKeepTheOldList) {
  auto file = PoolsFile();
  SetPools({});
  auto missing = LoadPools();
  ASSERT_FALSE(missing);
  // rfind with position 0 finds the text only at the very start, so this is a starts-with check;
  // what follows the colon is left open.
  EXPECT_EQ(missing.error().message().rfind(fmt::format("the list of mining pools ({}) is missing: ", file), 0), 0u)
      << missing.error().message();
  EXPECT_THAT(missing, HasCode(codes::kFileNotFound));

  ASSERT_TRUE(platform::MkdirAll(file.substr(0, file.rfind('\\'))));
  ASSERT_TRUE(platform::WriteFile(file, "a.example\nb.example\n"));
  auto good = LoadPools();
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(Pools(), (std::vector<std::string>{"a.example", "b.example"}));

  // The first line is valid, so a load that stored names while parsing would show here as a list
  // with "a.example" alone.
  ASSERT_TRUE(platform::WriteFile(file, "a.example\nbad name\n"));
  auto damaged = LoadPools();
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            fmt::format("the list of mining pools ({}) is damaged: line 2: \"bad name\" isn't a mining pool's name", file));
  EXPECT_EQ(Pools(), (std::vector<std::string>{"a.example", "b.example"}));

  ASSERT_TRUE(platform::RemoveFile(file));
  ASSERT_TRUE(platform::MkdirAll(file));  // a folder in its place can't be read as a file
  auto unreadable = LoadPools();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message().rfind(fmt::format("the list of mining pools ({}) can't be read: ", file), 0), 0u)
      << unreadable.error().message();
  EXPECT_EQ(Pools().size(), 2u);
  SetPools({});
}

}  // namespace
}  // namespace veq::minertrap
