/*
 * Checks the DNS message functions byte by byte. Queries come from the testing helpers, are bent
 * by changing single header bytes or cutting the end, and the results are compared as hex text, so
 * that a wrong flag or count shows up in the failure. The larger tests run a table of cases under
 * SCOPED_TRACE, which puts the case's name into a failure message. Expected strings are written
 * out by hand rather than built with the code under test.
 */
#include "razariraz/message.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "razariraz/testing/dns.h"

namespace veq::razariraz {
namespace {

using testing::Query;

std::string hex(std::string_view s) { return str::HexEncode(s); }

// A name of labels of the given lengths ("aaa.bbb").
std::string nameOf(std::initializer_list<int> lens) {
  std::string out;
  char c = 'a';
  for (int l : lens) {
    if (!out.empty()) out += '.';
    // Each label gets its own letter, so a lost or swapped label changes the name.
    out += std::string(static_cast<std::size_t>(l), c++);
  }
  return out;
}

// The length cases sit on both sides of the limit: 63 + 63 + 63 + 62 and three dots are 254
// characters, and a last label of 63 makes 255.
TEST(ParseQuestion, ReadsOrRefusesTheQuestion) {
  std::string compressed = Query("example.com");
  // The first length byte becomes 0xC0, which is 192 and so fails the check for labels of 64 or
  // more.
  compressed.replace(12, 9, "\xc0\x0c", 2);  // the name as a pointer
  std::string twoQuestions = Query("example.com");
  // Byte 5 is the low byte of the question count.
  twoQuestions[5] = 2;
  std::string status = Query("example.com");
  // The opcode starts at bit 3 of byte 2, so opcode 2 adds 0x10.
  status[2] = static_cast<char>(status[2] | (2 << 3));
  std::string answer = Query("example.com");
  answer[2] = static_cast<char>(answer[2] | 0x80);
  std::string cutClass = Query("example.com");
  // Only the last byte of the class goes: the name still reads, and the check for the 5 bytes
  // after it fails by one.
  cutClass.pop_back();
  struct Case {
    std::string name;
    std::string msg;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", Query("Example.COM"), true, "example.com"},
      {"root", Query(""), true, ""},
      {"254 characters", Query(nameOf({63, 63, 63, 62})), true, nameOf({63, 63, 63, 62})},
      {"255 characters", Query(nameOf({63, 63, 63, 63})), false, ""},
      {"a label of 64", Query(nameOf({64, 3})), false, ""},
      {"compression pointer", compressed, false, ""},
      {"QDCOUNT 2", twoQuestions, false, ""},
      {"opcode 2", status, false, ""},
      {"an answer", answer, false, ""},
      {"12 bytes", Query("x").substr(0, 12), false, ""},
      {"cut inside type and class", cutClass, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = ParseQuestion(AsBytes(c.msg));
    ASSERT_EQ(q.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(q->Name(), c.want);
    EXPECT_EQ(q->ID, 0x1234);
    EXPECT_TRUE(q->RD);
    // These queries end with their question, so End is the whole length.
    EXPECT_EQ(q->End, c.msg.size());
  }
}

TEST(ParseQuestion, EDNSIsAnyAdditionalRecord) {
  std::string q = Query("example.com", kTypeA, 1, kClassIN, 1) + testing::OptRecord();
  auto parsed = ParseQuestion(AsBytes(q));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->EDNS);
  // An OPT record without options takes 11 bytes: 1 for the root name, 2 for the type, 2 for the
  // class, 4 for the TTL and 2 for the data length.
  EXPECT_EQ(parsed->End, q.size() - 11);  // the OPT record is not read
  EXPECT_TRUE(hasEDNS(AsBytes(q)));
  EXPECT_FALSE(hasEDNS(AsBytes(Query("example.com"))));
}

TEST(Reply, BuildsAnswersFromTheQuery) {
  std::string q = Query("Ads.Example", kTypeAAAA, 0xBEEF);
  auto question = *ParseQuestion(AsBytes(q));
  // Stops after the high byte of the answer count; each case that uses it adds the low byte, 01
  // with a record and 00 without.
  const std::string header = "beef8180000100";  // id, QR RD, RA, QDCOUNT 1
  const std::string qsec = "03416473074578616d706c6500001c0001";  // the name as sent, AAAA, IN
  static constexpr std::uint8_t four[4] = {0, 0, 0, 0};
  static constexpr std::uint8_t sixteen[16] = {};
  struct Case {
    std::string name;
    int rcode;
    Bytes data;
    std::string want;
  } cases[] = {
      // 4 bytes for an AAAA question: still an A record
      {"A record", 0, Bytes(four, 4), header + "01" "00000000" + qsec + "c00c00010001" "0000003c" "0004" "00000000"},
      {"AAAA record", 0, Bytes(sixteen, 16),
       header + "01" "00000000" + qsec + "c00c001c0001" "0000003c" "0010" + std::string(32, '0')},
      {"SOA for NOERROR", 0, {}, header + "00" "00010000" + qsec + "c00c00060001" "0000003c" "001e" "03766571" "00"
                                     "0376657100" "00000001" "00000e10" "00000258" "00015180" "0000003c"},
      {"SOA for NXDOMAIN", 3, {}, "beef8183000100" "00" "00010000" + qsec + "c00c00060001" "0000003c" "001e" "03766571"
                                      "00" "0376657100" "00000001" "00000e10" "00000258" "00015180" "0000003c"},
      {"no SOA for SERVFAIL", 2, {}, "beef8182000100" "00" "00000000" + qsec},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The TTL of 60 shows up as 0000003c, in the SOA cases a second time as the last number of the
    // record.
    EXPECT_EQ(hex(reply(AsBytes(q), c.rcode, c.data, 60, question)), c.want);
  }
}

TEST(RefuseWith, AnswersWhatMayBeAnswered) {
  std::string status = Query("example.com");
  status[2] = static_cast<char>(status[2] | (2 << 3));
  std::string answer = Query("example.com");
  answer[2] = static_cast<char>(answer[2] | 0x80);
  std::string header = Query("x").substr(0, 12);
  // The question count still says 1 but no question follows, so the 12-byte answer is expected:
  // 0x07 & 0x79 is 0x01, and with QR it is 0x81.
  header[2] = 0x07;  // AA, TC and RD: only RD is kept
  struct Case {
    std::string name;
    std::string msg;
    int rcode;
    std::optional<std::string> want;
  } cases[] = {
      {"a readable query", Query("a.example", kTypeA, 7), kRefused,
       "0007818500010000000000000161076578616d706c650000010001"},
      {"opcode 2 gets NOTIMP in a header", status, kFormErr, "1234910400000000" "00000000"},
      {"a 12-byte query", header, kFormErr, "1234810100000000" "00000000"},
      {"an answer gets nothing", answer, kFormErr, std::nullopt},
      {"too short", std::string(11, '\0'), kFormErr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = refuseWith(AsBytes(c.msg), c.rcode);
    // Stops this test when one side has a value and the other has none, before either is read.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(hex(*got), *c.want);
    }
  }
}

TEST(ReplyQuestion, MatchesNameTypeAndClass) {
  std::string q = Query("a.example");
  auto question = *ParseQuestion(AsBytes(q));
  EXPECT_TRUE(sameQuestion(AsBytes(testing::Answer(q)), question));
  // Both names are lowered while being read, so the case of the letters makes no difference.
  EXPECT_TRUE(sameQuestion(AsBytes(testing::Answer(Query("A.EXAMPLE"))), question));
  EXPECT_FALSE(sameQuestion(AsBytes(testing::Answer(Query("b.example"))), question));
  EXPECT_FALSE(sameQuestion(AsBytes(testing::Answer(Query("a.example", kTypeAAAA))), question));
  EXPECT_FALSE(sameQuestion(AsBytes(q), question));  // a query is no answer
}

TEST(Truncate, KeepsTheQuestionOrTheHeader) {
  std::string q = Query("a.example", kTypeA, 0x0102);
  std::string a = testing::Answer(q);
  // 0x87 is QR, AA, TC and RD; the question count stays 1 and the three record counts are zero.
  EXPECT_EQ(hex(truncate(AsBytes(a))), "0102878000010000000000000161076578616d706c650000010001");
  std::string junk = "\x01\x02\x81\x80\x00\x05\x00\x01\x00\x00\x00\x00\xc0";
  EXPECT_EQ(hex(truncate(AsBytes(junk))), "010283800000000000000000");
}

}  // namespace
}  // namespace veq::razariraz
