/*
 * Checks loading, marking fresh and version parsing, mostly through tables of cases. The file
 * tests share one path in a folder that SetUp creates, so each case first puts that path into the
 * state it needs and then calls LoadAt or MarkFreshAt on it. Loading is judged by the base and the
 * ids returned, marking by the exact bytes written. Parsing needs no files and so runs without the
 * fixture.
 */
#include "whatsnew/whatsnew.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/testing/machine_root.h"

namespace veq::whatsnew {
namespace {

using Ids = std::vector<std::string>;
// In built-in order, because the vector comparisons are order-sensitive; it is also the expected
// answer for a record that can't be used.
const Ids kAll = {"app", "razariraz", "undo"};

class WhatsNewTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll("C:\\D"));
  }
  const std::string file = "C:\\D\\whats-new.json";
};

// A valid record padded with blanks to exactly n bytes.
std::string padded(std::size_t n) {
  // Blanks after the closing brace keep the JSON valid, so only the size differs between the
  // 16,384 and 16,385 cases. n must be at least the record's own length, as the subtraction is
  // unsigned.
  std::string s = R"({"base":"v1.0.0","seen":["undo"],"at":"2024-01-02T03:04:05Z"})";
  return s + std::string(n - s.size(), ' ');
}

TEST_F(WhatsNewTest, LoadTellsMissingFromDamagedAndKeepsOnlyBuiltInIds) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string base;
    Ids seen;
  };
  const std::vector<Case> cases = {
      {"missing: nothing seen", std::nullopt, "", {}},
      {"damaged: everything seen", "{\"seen\": [", "", kAll},
      {"wrong type: everything seen", R"({"seen":"app"})", "", kAll},
      {"16,384 bytes are read", padded(16384), "v1.0.0", {"undo"}},
      {"16,385 bytes are too many", padded(16385), "", kAll},
      {"unknown ids dropped, built-in order", R"({"seen":["undo","stickers","app","undo"],"at":"2024-01-02T03:04:05Z"})",
       "", {"app", "undo"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)platform::RemoveFile(file);  // absent already in the first case
    if (c.content) {
      ASSERT_TRUE(platform::WriteFile(file, *c.content));
    }
    State got = LoadAt(file);
    EXPECT_EQ(got.Base, c.base);
    EXPECT_EQ(got.Seen, c.seen);
  }
  ASSERT_TRUE(platform::RemoveFile(file));
  // A folder at the path is neither a missing file nor a readable one, so it has to count as
  // unreadable rather than as nothing seen.
  ASSERT_TRUE(platform::MkdirAll(file));  // not a file: everything seen
  EXPECT_EQ(LoadAt(file).Seen, kAll);
}

TEST_F(WhatsNewTest, MarkFreshSeesEverythingWithAParsedBase) {
  // 500 nanoseconds and an offset of two hours: the expected text is in UTC, 22:13:20, with the
  // fraction .0000005.
  const Time at = Time::FromUnix(1700000000, 500, 7200);
  struct Case {
    std::string version;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"v0.12.3-rc.1", R"({"base":"v0.12.3-rc.1","seen":["app","razariraz","undo"],"at":"2023-11-14T22:13:20.0000005Z"})" "\n"},
      {"dev", R"({"seen":["app","razariraz","undo"],"at":"2023-11-14T22:13:20.0000005Z"})" "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    // A leftover temporary file must neither block the new write nor survive it.
    ASSERT_TRUE(platform::WriteFile(file + ".tmp", "left by a write that died"));
    ASSERT_TRUE(MarkFreshAt(file, c.version, at));
    EXPECT_EQ(*platform::ReadFile(file), c.file);
    EXPECT_FALSE(platform::Exists(file + ".tmp"));
    EXPECT_EQ(LoadAt(file).Seen, kAll);
  }
}

TEST(Parse, Versions) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t major, minor, patch;
  };
  // The last case overflows 64 bits, which must fail rather than wrap.
  const std::vector<Case> cases = {
      {"v1.2.3", true, 1, 2, 3},      {" 0.10.3+build.7 ", true, 0, 10, 3}, {"v2.0.1-beta.2", true, 2, 0, 1},
      {"dev", false, 0, 0, 0},        {"v1.2", false, 0, 0, 0},             {"v1.2.3.4", false, 0, 0, 0},
      {"vv1.2.3", false, 0, 0, 0},    {"v1..3", false, 0, 0, 0},            {"v1.-2.3", false, 0, 0, 0},
      {"v1.2.99999999999999999999", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Parsed p = parse(c.text);
    EXPECT_EQ(p.ok, c.ok);
    // The numbers are compared only for versions that parse.
    if (c.ok) {
      EXPECT_EQ((std::vector<std::uint64_t>{p.major, p.minor, p.patch}),
                (std::vector<std::uint64_t>{c.major, c.minor, c.patch}));
    }
  }
}

}  // namespace
}  // namespace veq::whatsnew
