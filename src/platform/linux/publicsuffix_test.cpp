#include "platform/publicsuffix.h"

#include <libpsl.h>

#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/library.h"

namespace veq::platform {
namespace {

TEST(SuffixRules, ReadsRulesWildcardsExceptionsAndIdn) {
  SuffixRules rules(
      "// comment: not.a.rule\r\n"
      "com\r\n"
      "co.uk extra words\n"
      "  \t\n"
      "*.ck\n"
      "!www.ck\n"
      "*.kawasaki.jp\n"
      "!city.kawasaki.jp\n"
      "Upper.Example\n"
      "рф\n"
      "公司.cn\n"
      "// ===BEGIN PRIVATE DOMAINS===\n"
      "blogspot.com\n");
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"com", true},                 // a listed single label
      {"org", false},                // no implicit "*" rule
      {"co.uk", true},               // the first word of the line, CR and the rest left out
      {"example.co.uk", false},
      {"uk", false},                 // a rule's parent is no rule
      {"not.a.rule", false},         // comments hold no rules
      {"ck", true},                  // a wildcard's base is a suffix too
      {"any.ck", true},
      {"www.ck", false},             // the exception
      {"a.b.ck", false},             // a wildcard covers one label
      {"kawasaki.jp", true},
      {"x.kawasaki.jp", true},
      {"city.kawasaki.jp", false},
      {"upper.example", true},       // rules are kept in lower case
      {"xn--p1ai", true},            // рф
      {"xn--55qx5d.cn", true},       // 公司.cn
      {"blogspot.com", true},        // private entries count
      {"a.blogspot.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rules.Contains(c.name), c.want);
  }
}

TEST(PunycodeLabel, EncodesAsRfc3492) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"example", "example"},
      {"bücher", "xn--bcher-kva"},
      {"рф", "xn--p1ai"},
      {"公司", "xn--55qx5d"},
      {"ελ", "xn--qxam"},
      {"الجزائر", "xn--lgbbat1ad8j"},
      {"\xff\xfe", ""},  // not UTF-8
      {"a\xc3", ""},     // cut short
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PunycodeLabel(c.in), c.want);
  }
}

// Our table must answer as libpsl does over the system's whole list: every rule, its "xn--"
// form, a label under it and above it, the exceptions.
TEST(SuffixRules, AnswersAsLibpslOverTheSystemList) {
  std::optional<std::string> text;
  if (std::ifstream in("/usr/share/publicsuffix/public_suffix_list.dat", std::ios::binary); in) {
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  struct Psl : LibraryTable {
    LibraryFunction<decltype(::psl_load_file)> load{*this, "psl_load_file"};
    LibraryFunction<decltype(::psl_is_public_suffix2)> isSuffix{*this, "psl_is_public_suffix2"};
    LibraryFunction<decltype(::psl_free)> release{*this, "psl_free"};
  } psl;
  if (!text || !psl.Load("libpsl.so.5")) GTEST_SKIP() << "no system list or no libpsl here";
  psl_ctx_t* ctx = psl.load("/usr/share/publicsuffix/public_suffix_list.dat");
  ASSERT_NE(ctx, nullptr);
  SuffixRules rules(*text);
  ASSERT_GT(rules.Len(), 9000u);

  std::size_t asked = 0, suffixes = 0;
  auto check = [&](const std::string& name) {
    if (name.empty() || name.size() > 253) return;
    bool want = psl.isSuffix(ctx, name.c_str(), PSL_TYPE_ANY | PSL_TYPE_NO_STAR_RULE) != 0;
    ++asked;
    suffixes += want;
    EXPECT_EQ(rules.Contains(name), want) << name;
  };
  std::string_view all = *text;
  while (!all.empty()) {
    auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    if (line.empty() || line.starts_with("//")) continue;
    std::string rule(line.substr(line.starts_with("*.") ? 2 : line.starts_with("!") ? 1 : 0));
    std::string ascii;
    for (std::string_view rest = rule;;) {
      auto dot = rest.find('.');
      ascii += PunycodeLabel(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      ascii += '.';
      rest.remove_prefix(dot + 1);
    }
    for (const auto& n : {ascii, "zz." + ascii, "a.zz." + ascii, ascii.substr(ascii.find('.') + 1)}) check(n);
  }
  psl.release(ctx);
  EXPECT_GT(asked, 35000u);
  EXPECT_GT(suffixes, 10000u);
}

}  // namespace
}  // namespace veq::platform
