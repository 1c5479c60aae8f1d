/*
 * Checks the zone parser, the wording and the JSON form on literal texts, so no real stream is
 * opened. A table covers the parsing rules; the limits of 400 bytes for an address and 8192 for a
 * stream have tests of their own. The last two tests build Origin values directly, which keeps
 * them independent of the parser.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/jsonx.h"
#include "origin/origin.h"

namespace veq::origin {
namespace {

const std::string kFile = "C:\\Users\\alex\\Downloads\\tool.exe";

// A row with kept false expects no Origin at all, so its address columns stay empty and are not
// compared. Rows that repeat a key pin down which line wins: the last ZoneId, but the last useful
// address.
TEST(ParseZoneTest, Table) {
  struct Case {
    std::string name, text;
    bool kept;
    std::string url, referrer;
  } cases[] = {
      {"about:internet only", "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=about:internet\r\n", true, "", ""},
      {"intranet zone", "[ZoneTransfer]\r\nZoneId=2\r\nHostUrl=https://a.example/x\r\n", false, "", ""},
      {"no zone", "[ZoneTransfer]\r\nHostUrl=https://a.example/x\r\n", false, "", ""},
      {"lower key, blanks, restricted", "[ZoneTransfer]\nzoneid = 4\nhosturl = https://a.example/x \n", true,
       "https://a.example/x", ""},
      {"referrer and host", "ZoneId=3\nReferrerUrl=https://ref.example/\nHostUrl=https://dl.example/f.exe\n", true,
       "https://dl.example/f.exe", "https://ref.example/"},
      {"about:blank referrer, case", "ZoneId=3\nReferrerUrl=ABOUT:BLANK\n", true, "", ""},
      {"byte order mark", "\xEF\xBB\xBFZoneId=3\nHostUrl=https://b.example/\n", true, "https://b.example/", ""},
      {"not a number counts as 0", "ZoneId=three\nHostUrl=https://b.example/\n", false, "", ""},
      {"last zone counts", "ZoneId=3\nZoneId=1\n", false, "", ""},
      {"last useful address counts", "ZoneId=3\nHostUrl=https://one/\nHostUrl=about:internet\nHostUrl=https://two/\n",
       true, "https://two/", ""},
      {"controls dropped", "ZoneId=3\nHostUrl=https://a\t.exam\x1bple/\xc2\x85z\n", true, "https://a.example/z", ""},
      {"invalid bytes dropped", "ZoneId=3\nHostUrl=https://a\xff.example/\n", true, "https://a.example/", ""},
      {"value keeps its equals signs", "ZoneId=3\nHostUrl=https://a.example/?q=1&r=2\n", true,
       "https://a.example/?q=1&r=2", ""},
  };
  for (const auto& c : cases) {
    auto o = parseZone(kFile, c.text);
    // An assertion rather than an expectation, since the lines below dereference o; a mismatch
    // ends the whole table.
    ASSERT_EQ(o.has_value(), c.kept) << c.name;
    if (!o) continue;
    EXPECT_EQ(o->File, kFile) << c.name;
    EXPECT_EQ(o->URL, c.url) << c.name;
    EXPECT_EQ(o->Referrer, c.referrer) << c.name;
  }
}

TEST(ParseZoneTest, LongAddressesAreCutOnACharacterBoundary) {
  // The limit counts the bytes kept before the ellipsis: 1000 letters become 400 and the mark.
  auto o = parseZone(kFile, "ZoneId=3\nHostUrl=" + std::string(1000, 'a'));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->URL, std::string(400, 'a') + "\u2026");
  // "é" (2 bytes) spans bytes 399 and 400: the cut falls before it.
  auto m = parseZone(kFile, "ZoneId=3\nHostUrl=" + std::string(399, 'b') + "\xc3\xa9" + std::string(50, 'c'));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->URL, std::string(399, 'b') + "\u2026");
}

TEST(FromZoneTest, OnlyTheFirst8192BytesAreRead) {
  EXPECT_FALSE(FromZone(kFile, ""));
  // The first line takes 15 bytes, the blanks 8200 and the line break 1, so ZoneId starts at byte
  // 8216, past the limit. The zone is then unknown and the result is empty.
  std::string lead = "[ZoneTransfer]\n" + std::string(8200, ' ') + "\nZoneId=3\n";
  EXPECT_FALSE(FromZone(kFile, lead));
  EXPECT_TRUE(FromZone(kFile, "[ZoneTransfer]\nZoneId=3\n"));
}

TEST(OriginTest, WhereAndLine) {
  EXPECT_EQ(Where(std::nullopt), "");
  EXPECT_EQ(Line(std::nullopt, kFile), "");
  // Both addresses are set, so this shows that the URL goes before the referrer. The next three
  // values empty one field after another to walk down the fallbacks.
  Origin o{kFile, "https://dl.example/f.exe", "https://ref.example/", ""};
  EXPECT_EQ(o.Where(), "https://dl.example/f.exe");
  EXPECT_EQ((Origin{kFile, "", "https://ref.example/", ""}).Where(), "https://ref.example/");
  EXPECT_EQ((Origin{kFile, "", "", "Outlook"}).Where(), "the internet, by Outlook");
  EXPECT_EQ((Origin{kFile, "", "", ""}).Where(), "the internet");
  // The same path in other letter case counts as the program itself, so no name is added; cmd.exe
  // below is another file, so "(tool.exe)" follows.
  EXPECT_EQ(o.Line("c:\\users\\ALEX\\downloads\\TOOL.exe"), "Downloaded from: https://dl.example/f.exe");
  EXPECT_EQ(o.Line("C:\\Windows\\System32\\cmd.exe"), "Downloaded from: https://dl.example/f.exe (tool.exe)");
}

TEST(OriginTest, Json) {
  // Empty fields leave no key behind, while file is written in any case.
  EXPECT_EQ(jsonx::Marshal(Origin{kFile, "", "", ""}), R"({"file":"C:\\Users\\alex\\Downloads\\tool.exe"})");
  EXPECT_EQ(jsonx::Marshal(Origin{"f", "u", "r", "v"}), R"({"file":"f","url":"u","referrer":"r","via":"v"})");
  Origin back;
  // Keys match whatever their letter case, and fields without a key keep the empty value they had.
  ASSERT_TRUE(jsonx::Unmarshal(R"({"FILE":"f","Url":"u"})", back));
  EXPECT_EQ(back, (Origin{"f", "u", "", ""}));
}

}  // namespace
}  // namespace veq::origin
