/*
 * Checks the file-name patterns at three levels: one element against one name, the escaping of a
 * path so that it matches only itself, and the expansion of a full path pattern over folders. The
 * first two are plain tables of strings. The third builds one tree of files, folders and a link,
 * then runs its whole table against that tree, so a file added for one row can change what another
 * row gets.
 */
#include "baits/pattern.h"

#include <gtest/gtest.h>

#include "baits/testing/places.h"
#include "platform/testing/machine_root.h"

namespace veq::baits {
namespace {

using testing::Link;
using testing::MakeDir;
using testing::Touch;

TEST(Pattern, MatchElement) {
  constexpr std::optional<bool> kBad = std::nullopt;
  struct Case {
    const char* pattern;
    const char* name;
    std::optional<bool> want;
  } cases[] = {
      {"*.exe", "Electrum.EXE", true},
      {"*.exe", "electrum.exe.txt", false},
      {"id_*", "ID_RSA", true},
      {"id_*", "xid_rsa", false},
      {"Default", "default", true},
      {"?", "é", true},
      {"??", "é", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbc", false},
      {"", "", true},
      {"", "a", false},
      {"[a-c]x", "Bx", true},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[ab-]", "a", kBad},
      {"[[]1]", "[1]", true},
      {"a[[]1]", "a1]", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[", "[", kBad},
      {"[]", "]", kBad},
      {"[]a]", "]", kBad},
      {"[-a]", "-", kBad},
      {"a[", "b", kBad},
      {"b[", "a", kBad},  // malformed even after a mismatch
      {"x[z", "xz", kBad},
  };
  for (const auto& c : cases) {
    auto got = MatchElement(c.pattern, c.name);
    EXPECT_EQ(got, c.want) << c.pattern << " vs " << c.name;
  }
}

TEST(Pattern, GlobEscape) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"C:\\Users\\ann", "C:\\Users\\ann"},
      {"C:\\a[1]\\b*?", "C:\\a[[]1]\\b[*][?]"},
      {"C:\\[[", "C:\\[[][[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(globEscape(c.path), c.want) << c.path;
  EXPECT_TRUE(MatchElement(globEscape("a[1]*?"), "a[1]*?").value());
  // Unescaped, the pattern would match this name: "[1]" takes "1", "*" takes one "x" and "?" the
  // other.
  EXPECT_FALSE(MatchElement(globEscape("a[1]*?"), "a1xx").value());
}

class Expand : public veq::testing::MachineRootFixture {};

TEST_F(Expand, MatchesInNameOrderIgnoringCase) {
  Touch("C:\\T\\b.exe");
  Touch("C:\\T\\A.exe");
  Touch("C:\\T\\c.txt");
  Touch("C:\\T\\D1\\f.exe");
  Touch("C:\\T\\d2\\F.EXE");
  Touch("C:\\T\\x[1]\\y.exe");
  // The link is l.exe and b.exe its target; both are expected in the results, so a link is listed
  // under its own name.
  Link("C:\\T\\b.exe", "C:\\T\\l.exe");
  struct Case {
    const char* pattern;
    std::vector<std::string> want;
  } cases[] = {
      {"C:\\T\\*.exe", {"C:\\T\\A.exe", "C:\\T\\b.exe", "C:\\T\\l.exe"}},
      {"C:\\T\\*.EXE", {"C:\\T\\A.exe", "C:\\T\\b.exe", "C:\\T\\l.exe"}},
      {"C:\\T\\*\\f.exe", {"C:\\T\\D1\\f.exe", "C:\\T\\d2\\F.EXE"}},
      {"C:\\T\\c.txt", {"C:\\T\\c.txt"}},
      {"C:\\T\\none.txt", {}},
      {"C:\\T\\x[[]1]\\*", {"C:\\T\\x[1]\\y.exe"}},
      {"C:\\T\\x[1]\\*", {}},
      {"C:\\T\\[", {}},
      {"C:\\missing\\*", {}},
      {"C:\\T\\c.txt\\*", {}},
  };
  // "x[1]" finds nothing because the class stands for the single character "1", so it asks for a
  // folder x1; only "x[[]1]" names the folder x[1].
  for (const auto& c : cases) EXPECT_EQ(ExpandPattern(c.pattern), c.want) << c.pattern;
}

}  // namespace
}  // namespace veq::baits
