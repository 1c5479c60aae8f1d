#include "razariraz/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "platform/testing/matchers.h"
#include "razariraz/blocklist.h"

namespace veq::razariraz {
namespace {

using ::veq::testing::IsOk;

TEST(NeverBlock, FixedNamesAreValidAndDistinct) {
  const auto& names = neverBlockNames();
  ASSERT_EQ(names.size(), 87u);
  std::set<std::string_view> seen;
  for (auto n : names) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(ValidName(n));
    EXPECT_TRUE(seen.insert(n).second);
  }
}

TEST(NeverBlock, ProtectsAnEntryAndWhatLiesUnderIt) {
  NeverBlock g;
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"windowsupdate.com", "windowsupdate.com"},
      {"a.b.c.ctldl.windowsupdate.com", "windowsupdate.com"},
      {"evilwindowsupdate.com", std::nullopt},  // same letters, no dot before them
      {"sls.update.microsoft.com", "update.microsoft.com"},
      {"microsoft.com", std::nullopt},
      {"ntfy.sh", "ntfy.sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(g.Protected(c.name), c.want);
  }
}

TEST(NeverBlock, ProtectReplacesTheExtraHostsWhole) {
  NeverBlock g;
  g.Protect({"https://Push.Example.org:8443./x", "mail.example.net:587", "discord.example.com", "192.0.2.1", "",
             "localhost", "discord.example.com", "[2001:db8::1]:443"});
  EXPECT_EQ(g.Protected("a.push.example.org"), "push.example.org");
  EXPECT_EQ(g.Protected("mail.example.net"), "mail.example.net");
  EXPECT_EQ(g.Protected("discord.example.com"), "discord.example.com");
  EXPECT_EQ(hostOf("192.0.2.1"), "");
  EXPECT_EQ(hostOf("[2001:db8::1]:443"), "");
  EXPECT_EQ(hostOf("localhost"), "");
  g.Protect({});
  EXPECT_EQ(g.Protected("a.push.example.org"), std::nullopt);
}

TEST(ParseSite, CleansWhatAPersonTypes) {
  struct Case {
    std::string in;
    std::string want;  // "" when refused
  } cases[] = {
      {"https://www.Example.com:8443/path?q=1#top", "www.example.com"},
      {"*.example.org", "example.org"},
      {"example.org.", "example.org"},
      {"  news.example.net  ", "news.example.net"},
      {"192.0.2.7", ""},
      {"intranet", ""},
      {"two words.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseSite(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), ::testing::EndsWith(" isn't a site's name (like example.com)"));
    } else {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, c.want);
    }
  }
  auto longText = ParseSite(std::string(60, '!'));
  ASSERT_FALSE(longText);
  EXPECT_EQ(longText.error().message(), "\"" + std::string(40, '!') + "…\" isn't a site's name (like example.com)");
}

}  // namespace
}  // namespace veq::razariraz
