/*
 * Pins the catalog's shape, the parser's accepted words and the text of its refusals. The
 * expectations spell out ids in table order, so a reordered or added category has to be changed
 * here too.
 */
#include "razariraz/catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/matchers.h"

namespace veq::razariraz {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

TEST(Catalog, TableHoldsEightCategoriesOfFourteenSources) {
  const auto& t = Categories();
  ASSERT_EQ(t.size(), 8u);
  std::set<std::string> ids;
  std::size_t sources = 0;
  for (const auto& c : t) {
    SCOPED_TRACE(c.ID);
    // insert() reports false for an id already seen, so this catches duplicates.
    EXPECT_TRUE(ids.insert(c.ID).second);
    EXPECT_FALSE(c.Sources.empty());
    for (const auto& s : c.Sources) {
      ++sources;
      // ASSERT rather than EXPECT, because the lines below index both URLs.
      ASSERT_EQ(s.URLs.size(), 2u);
      // Cuts the prefix off the ID to get the stem back, which ties the ID to both file names.
      std::string stem = s.ID.substr(std::string("ostrel-").size());
      EXPECT_EQ(s.URLs[0].substr(0, 8), "https://");
      EXPECT_TRUE(s.URLs[0].ends_with("/ostrel/dns-blocklists/main/wildcard/" + stem + "-onlydomains.txt"));
      EXPECT_TRUE(s.URLs[1].ends_with("/gh/ostrel/dns-blocklists@latest/wildcard/" + stem + "-onlydomains.txt"));
      EXPECT_LT(s.MinEntries, s.MaxEntries);
    }
  }
  EXPECT_EQ(sources, 14u);
  EXPECT_EQ(CategoryByID("social")->Sources[0].ID, "ostrel-social");
  EXPECT_EQ(CategoryByID("bypass")->CaveatShort, "can stop VPN apps");
}

TEST(ParseCategories, ReadsAChoiceInWords) {
  // Written out by hand so that it checks the table's order instead of copying it.
  const std::vector<std::string> all = {"malware", "ads", "telemetry", "adult", "gambling", "social", "piracy", "bypass"};
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {" Malware , ADS ", {"malware", "ads"}},
      {"ads, malware, ads", {"malware", "ads"}},
      {"RECOMMENDED", {"malware", "ads"}},
      {"On", {"malware", "ads"}},
      {"1", {"malware", "ads"}},
      {"ALL", all},
      {"", {}},
      {"0", {}},
      {"off", {}},
      {"None", {}},
      {"false", {}},
      {" , ,", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseCategories(c.in);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseCategories, RefusesAnUnknownIdWhole) {
  // "yes" is not among the words for the defaults, so it is read as an id.
  auto yes = ParseCategories("yes");
  ASSERT_THAT(yes, HasCode(kUnknownCategory));
  EXPECT_EQ(yes.error().message(),
            "no RazAriraz list called \"yes\" (there are: malware, ads, telemetry, adult, gambling, social, piracy, "
            "bypass)");
  auto mixed = ParseCategories("malware,nope");
  ASSERT_FALSE(mixed);
  EXPECT_THAT(mixed.error().message(), ::testing::HasSubstr("\"nope\""));
  // 50 bytes exceed the limit of 40, so 40 remain, followed by the ellipsis inside the quotes.
  auto longID = ParseCategories(std::string(50, 'x'));
  ASSERT_FALSE(longID);
  EXPECT_THAT(longID.error().message(), ::testing::StartsWith("no RazAriraz list called \"" + std::string(40, 'x') + "…\""));
}

TEST(Catalog, HelpersKeepTableOrder) {
  EXPECT_THAT(DefaultCategories(), ElementsAre("malware", "ads"));
  // "nope" is dropped silently here, while ParseCategories would refuse it.
  EXPECT_THAT(NormalizeCategories({"bypass", "nope", "ads"}), ElementsAre("ads", "bypass"));
  EXPECT_EQ(CategoryOfBit(0b00100010), "ads");
  EXPECT_EQ(CategoryOfBit(0), "");
  // The top bit is index 7, the last of the eight entries.
  EXPECT_EQ(CategoryOfBit(0x80), "bypass");
  EXPECT_THAT(NormalizeCategories({}), IsEmpty());
}

}  // namespace
}  // namespace veq::razariraz
