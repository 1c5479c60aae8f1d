/*
 * Checks version parsing and ordering, channel choice, file names, checksum lookup and note
 * cleaning on fixed strings, without a server. The larger cases are tables whose loops print the
 * input on failure, so a new case is one more row. Several expectations compare whole error
 * messages, so rewording a message in the code means changing it here too. The functions that are
 * not in the public header come from update/internal.h.
 */
#include <gtest/gtest.h>

#include "update/internal.h"

namespace veq::update {
namespace {

// The refused rows each break one rule of the grammar: a missing or capital v, the wrong count of
// parts, a leading zero, a seventh digit, an empty part, or a suffix other than "beta." and a
// number above 0.
TEST(Version, ParseTable) {
  struct Case {
    const char* text;
    bool ok;
    Version want;
  } cases[] = {
      {"v0.12.3", true, {0, 12, 3, 0}},
      {"v0.0.0", true, {0, 0, 0, 0}},
      {"v1.0.0-beta.2", true, {1, 0, 0, 2}},
      {"  v2.3.4\t", true, {2, 3, 4, 0}},
      {"v999999.0.10", true, {999999, 0, 10, 0}},
      {"1.2.3", false, {}},
      {"V1.2.3", false, {}},
      {"v1.2", false, {}},
      {"v1.2.3.4", false, {}},
      {"v01.2.3", false, {}},
      {"v1.2.3-beta", false, {}},
      {"v1.2.3-beta.0", false, {}},
      {"v1.2.3-beta.01", false, {}},
      {"v1.2.3-Beta.1", false, {}},
      {"v1.2.3-rc.1", false, {}},
      {"v1.2.3-beta.1-x", false, {}},
      {"v1234567.0.0", false, {}},
      {"v1.-2.3", false, {}},
      {"v1..3", false, {}},
      {"dev", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto v = ParseVersion(c.text);
    // An assertion rather than an expectation, because the lines below dereference the value.
    ASSERT_EQ(v.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(v->Major, c.want.Major) << c.text;
    EXPECT_EQ(v->Minor, c.want.Minor) << c.text;
    EXPECT_EQ(v->Patch, c.want.Patch) << c.text;
    EXPECT_EQ(v->Beta, c.want.Beta) << c.text;
  }
}

// The beta.9 and beta.10 rows would fail under text comparison, where "9" sorts after "10"; the
// 1.9.9 and 1.10.0 rows do the same for the minor number. A tag that does not parse gives false on
// either side.
TEST(Version, NewerTable) {
  struct Case {
    const char* current;
    const char* candidate;
    bool newer;
  } cases[] = {
      {"v1.2.3-beta.9", "v1.2.3-beta.10", true},
      {"v1.2.3-beta.10", "v1.2.3-beta.9", false},
      {"v1.2.3-beta.7", "v1.2.3", true},
      {"v1.2.3", "v1.2.3-beta.7", false},
      {"v1.2.2", "v1.2.3-beta.1", true},
      {"v1.9.9", "v1.10.0", true},
      {"v1.10.0", "v1.9.9", false},
      {"v2.0.0", "v10.0.0", true},
      {"v1.2.3", "v1.2.3", false},
      {"dev", "v1.0.0", false},
      {"v1.0.0", "dev", false},
      {"v1.3.0-beta.2", "v1.2.9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.current, c.candidate), c.newer) << c.current << " -> " << c.candidate;
}

TEST(Version, ChannelWordsAndBuilds) {
  EXPECT_EQ(Channel(" BETA\t"), "beta");
  EXPECT_EQ(Channel("beta"), "beta");
  EXPECT_EQ(Channel(""), "stable");
  // The whole trimmed text has to be the word, so a phrase that merely starts with it falls back
  // to stable.
  EXPECT_EQ(Channel("beta channel"), "stable");
  EXPECT_EQ(Channel("nightly"), "stable");
  EXPECT_TRUE(IsBeta("v1.0.0-beta.1"));
  EXPECT_FALSE(IsBeta("v1.0.0"));
  EXPECT_FALSE(Updatable("dev"));
  EXPECT_TRUE(Updatable("v0.1.0"));
}

Release Rel(std::string tag, bool complete = true) {
  Release r;
  r.Tag = std::move(tag);
  // complete() looks only for the list's name, so the digest's value plays no part in these tests.
  if (complete) r.Lists["SHA256SUMS.txt"] = std::string(64, 'a');
  return r;
}

TEST(Version, AllowedAndNewest) {
  auto st = Allowed("stable", Rel("v2.0.0-beta.1"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing v2.0.0-beta.1: a beta, and this PC is on the stable channel");
  EXPECT_TRUE(Allowed(" Beta ", Rel("v2.0.0-beta.1")));
  EXPECT_TRUE(Allowed("beta", Rel("v2.0.0")));
  // The tag is parsed before the channel is considered, so a missing v is refused even on beta.
  st = Allowed("beta", Rel("2.0.0"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "refusing \"2.0.0\": not a release version");

  // Skips the incomplete and the refused; of equal versions the first stays.
  Release first = Rel("v1.3.0");
  first.Notes = "first";
  Release same = Rel("v1.3.0");
  same.Notes = "second";
  // v1.9.0 drops out as incomplete and v1.5.0-beta.1 as a beta. The first v1.3.0 then becomes the
  // best; v1.2.0 is older and the second v1.3.0 is not strictly newer, so the notes still say
  // "first".
  auto best = Newest("stable", {Rel("v1.9.0", false), Rel("v1.5.0-beta.1"), first, Rel("v1.2.0"), same});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Tag, "v1.3.0");
  EXPECT_EQ(best->Notes, "first");
  // The beta channel also takes full releases, and 1.3.0 ranks above its own fourth beta.
  best = Newest("beta", {Rel("v1.3.0"), Rel("v1.3.0-beta.4")});
  ASSERT_TRUE(best);
  EXPECT_EQ(best->Tag, "v1.3.0");
  EXPECT_FALSE(Newest("stable", {Rel("v1.0.0", false)}));
}

TEST(Version, NamesBesideTheProgram) {
  EXPECT_EQ(AssetName("v1.2.3"), "veq_v1.2.3_windows_amd64.exe");
  EXPECT_EQ(PoolsBeside("C:\\u\\veq-v1.2.3.exe"), "C:\\u\\veq-v1.2.3.pools.txt");
  EXPECT_EQ(AppBeside("C:\\u\\veq-v1.2.3.exe"), "C:\\u\\veq-v1.2.3.app.exe");
  EXPECT_EQ(PoolsBeside("C:\\u\\veq-v1.2.3"), "C:\\u\\veq-v1.2.3.pools.txt");
  EXPECT_EQ(SumsBeside("C:\\u\\veq-v1.2.3.exe"), "C:\\u\\veq-v1.2.3.sums.txt");
}

TEST(Sums, LookupTable) {
  const std::string a(64, 'a'), upper(64, 'B'), shorter(63, 'c');
  // Mixes the accepted line forms, two spaces or a space and a star before the name and either
  // line ending, with lines that must not match: extra fields, a 63-digit digest and an empty
  // line.
  std::string list = a + "  veq.exe\n" + upper + " *app.exe\r\n" + a + " three fields here\n" + shorter +
                     "  short.exe\n" + "\n" + a + "  Case.exe\n";
  struct Case {
    const char* name;
    std::string want;  // empty: not found
  } cases[] = {
      {"veq.exe", a}, {"app.exe", std::string(64, 'b')}, {"*app.exe", ""}, {"three", ""},
      {"short.exe", ""}, {"case.exe", ""}, {"Case.exe", a},
  };
  // The star is not part of the name, names are matched with their case, and an upper-case digest
  // comes back in lower case.
  for (const auto& c : cases) {
    auto got = lookup(list, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), std::string(c.name) + " is not in the signed checksum list");
    } else {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
  // This is the published SHA-256 of "abc", given in upper case; one changed letter of input must
  // fail against it.
  EXPECT_TRUE(hashIs("abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(hashIs("abd", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
}

TEST(Manifest, CleanNotes) {
  // Newline and tab survive inside the text, while the carriage return, the control bytes, the
  // encoded control character U+0085 and the stray 0xff byte vanish. Blanks at both ends are
  // trimmed.
  EXPECT_EQ(cleanNotes("  line one\r\n\tline two\x01\x7f\xc2\x85\xff end \n"), "line one\n\tline two end");
  // A valid two-byte letter stays, but U+FFFD is dropped even when it is properly encoded.
  EXPECT_EQ(cleanNotes("caf\xc3\xa9 \xef\xbf\xbd!"), "caf\xc3\xa9 !");
}

}  // namespace
}  // namespace veq::update
