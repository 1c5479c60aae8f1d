/*
 * Checks the fake person, its trip through the stored table, and the random and encoding helpers
 * its contents draw on. Random results can't be compared with fixed values, so these tests check
 * membership in a pool, ranges and derived fields, and repeat draws often enough that a missing
 * value would be a real sign of trouble. Stored values and encodings are fixed and compared
 * exactly.
 */
#include "baits/persona.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "baits/catalog.h"
#include "baits/random.h"

namespace veq::baits {
namespace {

bool In(const std::vector<std::string_view>& pool, const std::string& v) {
  return std::find(pool.begin(), pool.end(), v) != pool.end();
}

TEST(Persona, FreshPersonaShape) {
  // The pool sizes are pinned, so adding or dropping an entry means changing the number here too.
  EXPECT_EQ(firstNames().size(), 15u);
  EXPECT_EQ(lastNames().size(), 14u);
  EXPECT_EQ(mailDomains().size(), 5u);
  EXPECT_EQ(passwordWords().size(), 14u);
  EXPECT_EQ(sites().size(), 15u);
  std::set<std::int64_t> years;
  for (int i = 0; i < 200; ++i) {
    Gen g = NewGen();
    ASSERT_TRUE(In(firstNames(), g.First)) << g.First;
    ASSERT_TRUE(In(lastNames(), g.Last)) << g.Last;
    ASSERT_GE(g.Year, 1980);
    ASSERT_LE(g.Year, 1999);
    years.insert(g.Year);
    std::string lowerFirst = g.First, lowerLast = g.Last;
    std::transform(lowerFirst.begin(), lowerFirst.end(), lowerFirst.begin(), ::tolower);
    std::transform(lowerLast.begin(), lowerLast.end(), lowerLast.begin(), ::tolower);
    // User name and address are rebuilt from the drawn name and year, which ties the fields to
    // each other and not just to their pools.
    EXPECT_EQ(g.User, lowerFirst.substr(0, 1) + lowerLast + fmt::format("{:02d}", g.Year % 100));
    std::string domain;
    // QuoteMeta keeps the dot between the names literal; unquoted, it would match any character.
    // The group captures the domain for the pool check below.
    ASSERT_TRUE(RE2::FullMatch(g.Email, RE2::QuoteMeta(lowerFirst + "." + lowerLast + std::to_string(g.Year)) + "@(.+)",
                               &domain))
        << g.Email;
    EXPECT_TRUE(In(mailDomains(), domain)) << domain;
    EXPECT_TRUE(g.Canary.empty());
  }
  // With 200 draws over 20 possible years, five or fewer distinct ones would be next to impossible
  // unless the draw were stuck.
  EXPECT_GT(years.size(), 5u);
}

TEST(Persona, FromStoredTable) {
  // NewGen could not produce these values: neither name is in the pools, and the address has two
  // "@". A field recomputed instead of copied would therefore show.
  std::map<std::string, std::string> full = {
      {"first", "Ada"}, {"last", "Quill"}, {"email", "odd@@address"}, {"user", "not-recomputed"}, {"year", "1987"}};
  Gen g = GenFromPersona(full);
  EXPECT_EQ(g.First, "Ada");
  EXPECT_EQ(g.Last, "Quill");
  EXPECT_EQ(g.Email, "odd@@address");
  EXPECT_EQ(g.User, "not-recomputed");
  EXPECT_EQ(g.Year, 1987);
  EXPECT_TRUE(g.Canary.empty());

  struct Case {
    const char* year;
    std::int64_t want;  // 0: a random year 1980..1999
  } years[] = {{"  1991", 1991}, {"2001x", 2001}, {"", 0}, {"abc", 0}, {"-5", -5}, {" +1992", 1992}, {"+", 0}};
  for (const auto& c : years) {
    auto table = full;
    // Only the year differs from the full table, so each row tests the parsing alone. "-5" is kept
    // as it stands, since the stored year has no range check, while a lone "+" has no digits and
    // leaves the random year.
    table["year"] = c.year;
    Gen y = GenFromPersona(table);
    if (c.want != 0) {
      EXPECT_EQ(y.Year, c.want) << c.year;
    } else {
      EXPECT_TRUE(y.Year >= 1980 && y.Year <= 1999) << c.year;
    }
  }

  // "first" without "year": names kept, random year.
  Gen noYear = GenFromPersona({{"first", "Ada"}});
  EXPECT_EQ(noYear.First, "Ada");
  EXPECT_EQ(noYear.Last, "");
  EXPECT_EQ(noYear.User, "");
  EXPECT_TRUE(noYear.Year >= 1980 && noYear.Year <= 1999);

  // Without "first" the whole persona is new, even with the other keys present.
  auto noFirst = full;
  noFirst.erase("first");
  Gen fresh = GenFromPersona(noFirst);
  EXPECT_TRUE(In(firstNames(), fresh.First));
  // The stored address is still in the table, so this shows that leftovers aren't mixed into the
  // new person.
  EXPECT_NE(fresh.Email, "odd@@address");
  EXPECT_TRUE(In(firstNames(), GenFromPersona({}).First));
}

TEST(Persona, RoundTrip) {
  Gen g = NewGen();
  // Set only to show that it gets lost: the table has no place for it, and the restored person
  // ends with an empty Canary.
  g.Canary["web"]["url"] = "https://x";
  auto table = g.Persona();
  EXPECT_EQ(table.size(), 5u);
  EXPECT_EQ(table["year"], std::to_string(g.Year));
  Gen back = GenFromPersona(table);
  EXPECT_EQ(back.First, g.First);
  EXPECT_EQ(back.Last, g.Last);
  EXPECT_EQ(back.Email, g.Email);
  EXPECT_EQ(back.User, g.User);
  EXPECT_EQ(back.Year, g.Year);
  EXPECT_TRUE(back.Canary.empty());
}

TEST(Persona, SeedWordsComeFromTheList) {
  Gen g = NewGen();
  auto words = g.seed(24);
  ASSERT_EQ(words.size(), 24u);
  // Being unequal to end() means the word was found in the list.
  for (const auto& w : words) EXPECT_NE(std::find(seedWords().begin(), seedWords().end(), w), seedWords().end()) << w;
  EXPECT_TRUE(g.seed(0).empty());
}

TEST(Random, DrawsStayInRange) {
  std::set<std::int64_t> seen;
  for (int i = 0; i < 400; ++i) {
    auto v = rint(7);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 7);
    seen.insert(v);
  }
  // All seven values have to turn up. For an even draw, the chance that 400 tries miss one is
  // about 7 times (6/7) to the 400th, practically zero.
  EXPECT_EQ(seen.size(), 7u);
  EXPECT_EQ(rint(1), 0);
  EXPECT_EQ(randAlnum(0, kHexDigits), "");
  // A negative length is treated as zero and gives an empty string.
  EXPECT_EQ(randAlnum(-3, kHexDigits), "");
  std::string s = randAlnum(64, kBase32Capitals);
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of(kBase32Capitals), std::string::npos);
  EXPECT_EQ(randBytes(33).size(), 33u);
  // Two equal draws of 16 random bytes would be a chance of 1 in 2 to the 128th, so equality means
  // the source repeats itself.
  EXPECT_NE(randBytes(16), randBytes(16));
}

TEST(Random, Encodings) {
  // The columns are the input, padded Base64, the same without padding, the unpadded URL alphabet,
  // and lower-case hex. The last row's bytes fb ff bf split into the six-bit values 62, 63, 62,
  // 63, exactly the two that the alphabets write differently: "+/+/" against "-_-_".
  struct Case {
    std::string in, std, raw, url, hex;
  } cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg", "66"},
      {"fo", "Zm8=", "Zm8", "Zm8", "666f"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "666f6f"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "fbffbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64(c.in), c.std);
    EXPECT_EQ(Base64Raw(c.in), c.raw);
    EXPECT_EQ(Base64RawURL(c.in), c.url);
    EXPECT_EQ(Hex(c.in), c.hex);
  }
}

}  // namespace
}  // namespace veq::baits
