/*
 * Checks the block-list code from the single line up to the merged set: name syntax, line forms,
 * whole-list parsing with its refusals, hashing, merging and lookup. Most tests feed text through
 * TextReader into ParseList and compare counts, hashes and exact refusal texts. The merge tests
 * pass sorted hashes on through hashReader, because merge expects each list in ascending order.
 * The last group uses lists of 300000 names, so that work split into blocks has to give the same
 * hashes, counts and first error as one pass in order.
 */
#include "razariraz/blocklist.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/matchers.h"

namespace veq::razariraz {
namespace {

using ::testing::HasSubstr;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Repeats one character, so a label can be made exactly at the 63-byte limit or one past it.
std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(ValidName, AcceptsHostNamesOnly) {
  // Three labels of 63, one of 61 and three dots make 253 bytes, the longest name accepted. Adding
  // "a" below lengthens the last label only to 62, so that case fails on total length alone and
  // not on a label.
  std::string n253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  struct Case {
    std::string in;
    bool want;
  } cases[] = {
      {"ab", false},
      {"localhost", false},
      {"192.168.1.10", false},
      {"-a.example", false},
      {"a-.example", false},
      {"Example.com", false},
      {label(64) + ".com", false},
      {n253 + "a", false},
      {"a..example", false},
      {"ex ample.com", false},
      {"my_host.example", true},
      {"xn--bcher-kva.example", true},
      {"1.2.3.example", true},
      {n253, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ValidName(c.in), c.want);
  }
}

TEST(LineName, ReadsPlainHostsAndAdblockForms) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
  } cases[] = {
      {"0.0.0.0 Ads.Example.com # tracker", true, "ads.example.com"},
      {"127.0.0.1\tads.example.com extra", true, "ads.example.com"},
      {"127.0.0.1 localhost", true, ""},
      {"0.0.0.0 0.0.0.0", true, ""},
      {"0.0.0.0", false, ""},
      {"::1 localhost", false, ""},
      {":: ads.example.com", true, "ads.example.com"},
      {"||ads.example.com^", true, "ads.example.com"},
      {"||ads.example.com^$third-party", false, ""},
      {"||ads.example.com/path", false, ""},
      {"*.ads.example.com.", true, "ads.example.com"},
      {"ads.example.com", true, "ads.example.com"},
      {"not a name", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    LineName got = lineName(c.line);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.name, c.name);
  }
}

// Every form a downloaded list line takes, read whole: what the list counts it as.
TEST(ParseList, ReadsEachLineFormAsBefore) {
  // kSkipped stands for lines that move neither counter and add no hash, such as comments and
  // localhost entries. The checks below tell the four outcomes apart by Invalid, Suffixes and the
  // number of hashes together.
  enum Outcome { kName, kInvalid, kSuffix, kSkipped };
  struct Case {
    std::string line;
    Outcome want;
    std::string name;  // the name added, for kName
  } cases[] = {
      {"ads.example.com\r", kName, "ads.example.com"},                 // CRLF
      {"  ads.example.com  \t", kName, "ads.example.com"},
      {"ADS.Example.COM", kName, "ads.example.com"},                    // capitals lowered
      {"ads.example.com.", kName, "ads.example.com"},                   // the root's dot
      {"ads.example.com..", kInvalid, ""},
      {"ads.example.com # a tracker", kName, "ads.example.com"},       // a comment after the name
      {"# ads.example.com", kSkipped, ""},                              // a comment line
      {"! ads.example.com", kSkipped, ""},
      {"0.0.0.0 ads.example.com", kName, "ads.example.com"},            // hosts lines
      {"127.0.0.1\tads.example.com\r", kName, "ads.example.com"},
      {"0.0.0.0   ads.example.com other.example.com", kName, "ads.example.com"},
      {"0.0.0.0 localhost", kSkipped, ""},
      {"127.0.0.1 localhost.localdomain", kSkipped, ""},
      {"255.255.255.255 broadcasthost", kInvalid, ""},
      {"1.2.3.4 ads.example.com", kInvalid, ""},                        // only the blocking addresses
      {"||ads.example.com^", kName, "ads.example.com"},                 // adblock form
      {"||ads.example.com^$important", kInvalid, ""},
      {"*.ads.example.com", kName, "ads.example.com"},                  // wildcard
      {"*ads.example.com", kInvalid, ""},
      {"xn--bcher-kva.example", kName, "xn--bcher-kva.example"},        // punycode
      {"bücher.example", kInvalid, ""},                                 // not in its ASCII form
      {"xn--p1ai", kInvalid, ""},                                       // one label (рф)
      {"xn--55qx5d.cn", kSuffix, ""},                                   // 公司.cn
      {"shop.xn--p1ai", kName, "shop.xn--p1ai"},
      {"github.io", kSuffix, ""},                                       // a private entry
      {"user.github.io", kName, "user.github.io"},
      {"any.ck", kSuffix, ""},                                          // under a wildcard rule
      {"www.ck", kName, "www.ck"},                                      // its exception
      {"0.0.0.0 co.uk", kSuffix, ""},
      {"_dmarc.example.com", kName, "_dmarc.example.com"},
      {"-ads.example.com", kInvalid, ""},
      {"ads-.example.com", kInvalid, ""},
      {"ads..example.com", kInvalid, ""},
      {"192.168.1.10", kInvalid, ""},
      {"ads.example.123", kInvalid, ""},
      {"ads.example.com/path", kInvalid, ""},
      {"ads example.com", kInvalid, ""},
  };
  // Enough good lines around each that one invalid line is no refusal.
  std::string pad;
  // With the case's own line there are at most 61 counted lines, and one invalid line in 61 stays
  // under the limit of one in 50. The pad names all end in example.org, which no case uses, so a
  // 61st hash can only come from the case.
  for (int i = 0; i < 60; ++i) pad += "pad" + std::to_string(i) + ".example.org\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto l = ParseList(TextReader(pad + c.line + "\n"), 100);
    ASSERT_THAT(l, IsOk());
    EXPECT_EQ(l->Invalid, c.want == kInvalid ? 1 : 0);
    EXPECT_EQ(l->Suffixes, c.want == kSuffix ? 1 : 0);
    EXPECT_EQ(l->Hashes.size(), c.want == kName ? 61u : 60u);
    if (c.want == kName) {
      // The size alone would not show which name was added. Looking for the hash of the expected
      // spelling proves that capitals, dots, wildcards and addresses were dropped before hashing;
      // binary_search relies on Hashes being ascending.
      EXPECT_TRUE(std::binary_search(l->Hashes.begin(), l->Hashes.end(), Hash(c.name)));
    }
  }
}

// Fixed results pin the order of the steps, xor first and then multiply. With the two swapped, "a"
// and "foobar" would hash differently, while the empty name would not show the change.
TEST(Hash, IsFnv1a64) {
  EXPECT_EQ(Hash(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Hash("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Hash("foobar"), 0x85944171f73967e8ull);
}

// Gives n distinct lines numbered from 0, each ending in a newline so that texts can be joined. A
// shorter run is the start of a longer one with the same prefix: names(100, "a") lies wholly
// within names(20000, "a").
std::string names(std::size_t n, std::string_view prefix = "n") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(prefix) + std::to_string(i) + ".example.com\n";
  return out;
}

TEST(ParseList, CountsNamesLinesAndVersion) {
  // Mixes CRLF and LF endings and leaves the last line without a newline; notes.co.uk must still
  // be counted. The "Last modified" line follows the version line and must not disturb the version
  // already read.
  std::string text = "# Title: test\r\n# Version: 2024.06.11\r\n# Last modified: later\r\n! adblock comment\n\n" +
                     names(60) + "n0.example.com\n0.0.0.0 n1.example.org\n127.0.0.1 localhost\nbad name\nco.uk\nnotes.co.uk";
  auto l = ParseList(TextReader(text), 100);
  ASSERT_THAT(l, IsOk());
  EXPECT_EQ(l->Version, "2024.06.11");
  EXPECT_EQ(l->Hashes.size(), 62u);  // n0..n59 .com, n1 .org, notes.co.uk; the repeat once
  EXPECT_TRUE(std::is_sorted(l->Hashes.begin(), l->Hashes.end()));
  EXPECT_EQ(l->Invalid, 1);
  EXPECT_EQ(l->Suffixes, 1);
  EXPECT_EQ(l->TLDs.at("com"), 61);  // the repeat counts again
  EXPECT_EQ(l->TLDs.at("org"), 1);
  EXPECT_EQ(l->TLDs.at("uk"), 1);
}

TEST(ParseList, RefusesBrokenOrHostileLists) {
  // The space inside each line makes it invalid, and the number keeps the lines distinct.
  auto bad = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "bad name " + std::to_string(i) + "\n";
    return s;
  };
  // The share is tested on both sides of its edge: 2 invalid lines in 100 are exactly one in 50
  // and pass, 3 are more and refuse the list. The name limit counts names as they are added,
  // before repeats are dropped, so ten names and a repeat of one exceed a limit of 10.
  struct Case {
    std::string name;
    std::string text;
    std::int64_t max;
    std::string refusal;  // "" when accepted
  } cases[] = {
      {"2 invalid in 100", names(98) + bad(2), 1000, ""},
      {"3 invalid in 100", names(97) + bad(3), 1000, "the list is refused: 3 of its 100 lines aren't names"},
      {"exactly max", names(10), 10, ""},
      {"max and a repeat", names(10) + "n0.example.com\n", 10, "the list is refused: more than 10 names"},
      {"a 64 KiB line", names(2) + std::string(64 * 1024 + 1, 'a') + "\n" + names(2), 1000,
       "the list is refused: a line is longer than 64 KiB"},
      {"a critical name", names(5) + "windowsupdate.com\n", 1000,
       "the list is refused: it would block windowsupdate.com (Windows Update)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = ParseList(TextReader(c.text), c.max);
    if (c.refusal.empty()) {
      EXPECT_THAT(l, IsOk());
      continue;
    }
    // Code and full text are both compared, since the text carries the numbers or the name that
    // led to the refusal.
    ASSERT_THAT(l, HasCode(kListRefused));
    EXPECT_EQ(l.error().message(), c.refusal);
  }
}

TEST(ParseList, NamesUnderACriticalNameOrOnlySuffixesPass) {
  // Only the critical name itself is refused. A name below it blocks just that host and its
  // children, so it is accepted.
  auto under = ParseList(TextReader("ads.windowsupdate.com\n"), 10);
  ASSERT_TRUE(under);
  EXPECT_EQ(under->Hashes.size(), 1u);
  // Suffix lines are skipped without counting as invalid. Otherwise two out of two lines would be
  // far past one in 50 and the list would be refused.
  auto suffixes = ParseList(TextReader("co.uk\nblogspot.com\n"), 10);
  ASSERT_TRUE(suffixes);
  EXPECT_TRUE(suffixes->Hashes.empty());
  EXPECT_EQ(suffixes->Suffixes, 2);
  auto empty = ParseList(TextReader(""), 10);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Hashes.empty());
}

TEST(ParseList, ReadErrorsPassUnwrapped) {
  // Fails on the first call, before any text arrives. The reader's own error must come back with
  // its message and without kListRefused, so that a caller can tell a failed read from bad
  // content.
  ReadFn failing = [](std::span<char>) -> Result<std::size_t> { return Fail("disk gone", codes::kNoData); };
  auto l = ParseList(failing, 10);
  ASSERT_FALSE(l);
  EXPECT_FALSE(Is(l.error(), kListRefused));
  EXPECT_EQ(l.error().message(), "disk gone");
}

// The match is on the whole name, so a child such as a.ntfy.sh gives an empty label. The label is
// also the text shown in brackets in the refusal message.
TEST(Critical, KnowsThirtyFiveNames) {
  EXPECT_EQ(critical("raw.githubusercontent.com"), "GitHub (these lists)");
  EXPECT_EQ(critical("ntfy.sh"), "phone alerts");
  EXPECT_EQ(critical("a.ntfy.sh"), "");
}

// Returns the hashes ascending and without repeats, ready for hashReader. A refused list gives an
// empty vector, which then shows up as a wrong count in the test that uses it.
std::vector<std::uint64_t> sortedHashes(std::string_view text) {
  auto l = ParseList(TextReader(text), 1000000);
  return l ? l->Hashes : std::vector<std::uint64_t>{};
}

TEST(Merge, HoldsEachHashOnceWithEveryCategoryBit) {
  auto a = sortedHashes(names(20000, "a"));  // three blocks
  // The first 100 names are also in the first list and only two are new, hence the expected length
  // of a.size() + 2.
  auto b = sortedHashes(names(100, "a") + "shared.example\n" + "b.example\n");
  // A reader whose blocks repeat a value across their boundary, as a stored list may.
  std::vector<std::uint64_t> dup = {a[8191], a[8191], a[8191]};
  // Puts the 8191 smallest hashes before the three equal ones, 8194 in all. The first block of
  // 8192 then ends with a[8191] and the second holds its two other copies, so merge must drop
  // repeats across a block boundary too.
  dup.insert(dup.begin(), a.begin(), a.begin() + 8191);
  std::vector<ListReader> readers;
  // The readers only view a, b and dup, so these vectors must stay alive and unchanged until merge
  // returns. Each list has its own bit (1, 4 and 2), which lets a mask show exactly which lists
  // held a name.
  readers.push_back(hashReader(a, 1));
  readers.push_back(hashReader(b, 4));
  readers.push_back(hashReader(dup, 2));
  Set s = merge(std::move(readers));
  EXPECT_EQ(s.Len(), a.size() + 2);
  // Which names fall among the smallest hashes depends on the hash and not on their number, so the
  // expected bit 2 is worked out here for each name.
  auto inDup = [&](std::string_view n) { return std::find(dup.begin(), dup.end(), Hash(n)) != dup.end() ? 2 : 0; };
  EXPECT_EQ(s.Lookup("a5.example.com").mask, 1 | 4 | inDup("a5.example.com"));
  EXPECT_EQ(s.Lookup("a150.example.com").mask, 1 | inDup("a150.example.com"));
  EXPECT_EQ(s.Lookup("shared.example").mask, 4);
  // Each entry takes 8 bytes for its hash and 1 for its mask; spare capacity can only raise the
  // sum.
  EXPECT_GE(s.Bytes(), 9 * s.Len());
}

TEST(Set, LooksUpTheNameAndItsParents) {
  // "com" is put in the set on purpose: anything.com must still miss, which shows that the walk
  // stops before the top-level label and not merely that nothing was listed.
  std::vector<std::uint64_t> h = {Hash("tracker.example"), Hash("com")};
  // Hash order has nothing to do with name order, so the values must be sorted before hashReader
  // takes them.
  std::sort(h.begin(), h.end());
  std::vector<ListReader> r;
  r.push_back(hashReader(h, 8));
  Set s = merge(std::move(r));
  // Drops one label at a time, from a.b.c.d.tracker.example through d.tracker.example, and hits on
  // the fifth name tried.
  auto hit = s.Lookup("a.b.c.d.tracker.example");
  EXPECT_EQ(hit.mask, 8);
  EXPECT_EQ(hit.listed, "tracker.example");
  EXPECT_EQ(s.Lookup("tracker.example").listed, "tracker.example");
  // Parents are cut at dots only, so a name that merely ends in the same letters is no match.
  EXPECT_EQ(s.Lookup("nottracker.example").mask, 0);
  EXPECT_EQ(s.Lookup("anything.com").mask, 0);  // a bare top-level label never matches
  EXPECT_EQ(Lookup(nullptr, "tracker.example").mask, 0);
  EXPECT_EQ(Set().Lookup("tracker.example").mask, 0);
}

}  // namespace
}  // namespace veq::razariraz

namespace veq::razariraz {
namespace {

// Large lists are read in blocks side by side; the outcome must be that of one pass in order.
TEST(ParseList, LargeListsReadAsOnePassInOrder) {
  std::string big = names(300000, "big");  // several blocks
  // The repeat of big7 comes at the very end, far from its first place, so repeats must be dropped
  // across blocks and not just within one. The TLD count still includes it, giving 300001 for
  // 300000 hashes.
  auto whole = ParseList(TextReader(big + "big7.example.com\n"), 1000000);
  ASSERT_THAT(whole, IsOk());
  std::vector<std::uint64_t> want;
  for (std::size_t i = 0; i < 300000; ++i) want.push_back(Hash("big" + std::to_string(i) + ".example.com"));
  std::sort(want.begin(), want.end());
  EXPECT_TRUE(whole->Hashes == want) << "the hashes of every name once, ascending";
  EXPECT_EQ(whole->TLDs.at("com"), 300001);

  // The limit is well above the 300001 names here, so the critical name on the last line is the
  // only ground for refusal.
  auto critical = ParseList(TextReader(big + "ntfy.sh\n"), 1000000);
  ASSERT_FALSE(critical);
  EXPECT_EQ(critical.error().message(), "the list is refused: it would block ntfy.sh (phone alerts)");
  // Too many names before the critical one: the size is what a pass in order meets first.
  auto tooMany = ParseList(TextReader(big + "ntfy.sh\n"), 250000);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "the list is refused: more than 250000 names");
  // The second version line sits in a later block. Joining block results must keep the earliest
  // version found, whichever block is finished first.
  auto late = ParseList(TextReader("# Version: first\n" + big + "# Version: later\n"), 1000000);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->Version, "first");
}

// A read that fails after some blocks ends the list there: a refusal met in the blocks read
// before wins over the failure, as in a pass in order, whatever the number of cores.
TEST(ParseList, ReadFailuresCountWhereTheyHappen) {
  std::string big = names(300000, "big");  // several blocks
  struct Case {
    std::string name;
    std::string text;  // what is read before the failure
    std::int64_t max;
    std::string want;
  } cases[] = {
      {"names only", big, 1000000, "disk gone"},
      // The failure is read before the first block is parsed.
      {"a critical name in the block before", "ntfy.sh\n" + names(10000), 1000000,
       "the list is refused: it would block ntfy.sh (phone alerts)"},
      {"too many names", big, 100000, "the list is refused: more than 100000 names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFn fromText = TextReader(c.text);
    auto l = ParseList(
        [&](std::span<char> buf) -> Result<std::size_t> {
          auto got = fromText(buf);
          // Passes the text on unchanged and turns the end of input, a count of 0, into a failure.
          // ParseList therefore gets every byte of the case before the read fails.
          if (got && *got > 0) return got;
          return Fail("disk gone", codes::kNoData);
        },
        c.max);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().message(), c.want);
    // Only the case without a refusal may show the read error, and it must keep its own code; the
    // other two must carry kListRefused.
    EXPECT_EQ(Is(l.error(), kListRefused), c.want != "disk gone");
  }
}

}  // namespace
}  // namespace veq::razariraz
