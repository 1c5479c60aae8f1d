// The redirect rules over the registry model and the DNS answers as bytes.
#include "minertrap/redirect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "minertrap/pools.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "razariraz/engage.h"

namespace veq::minertrap {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> pools(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("p{}.example", i));
  return out;
}
std::string localKey(std::size_t n) { return fmt::format("{}\\{}", razariraz::kLocalRules, RuleKeyName(n)); }
std::string policyKey(std::string_view name) { return fmt::format("{}\\{}", razariraz::kPolicyRules, name); }

// Two names per pool and 50 per rule: 25 pools fill one rule exactly, the 26th opens a second with
// 2 names, and 1000 pools make 40 full rules.
TEST(Rules, ChunksAndKeyNames) {
  struct Case {
    std::size_t pools, rules, lastSize;
  } cases[] = {{1, 1, 2}, {25, 1, 50}, {26, 2, 2}, {1000, 40, 50}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pools);
    auto r = RulesFor(pools(c.pools));
    ASSERT_EQ(r.size(), c.rules);
    EXPECT_EQ(r.back().size(), c.lastSize);
  }
  EXPECT_THAT(RulesFor({"a.example", "b.example"})[0], ElementsAre("a.example", ".a.example", "b.example", ".b.example"));
  EXPECT_EQ(RuleKeyName(1), "{D1E0A0A0-4D49-4E45-5254-524150000001}");
  EXPECT_EQ(RuleKeyName(10), "{D1E0A0A0-4D49-4E45-5254-52415000000A}");
  EXPECT_TRUE(IsOurs("{d1e0a0a0-4d49-4e45-5254-52415000001e}"));
  EXPECT_FALSE(IsOurs(razariraz::kRuleName));  // the filter's rule is not the trap's
}

class RedirectTest : public veq::testing::MachineRootFixture {
 protected:
  // The list is emptied before the base fixture is torn down, so no later test starts with the
  // pools of this one.
  void TearDown() override {
    SetPools({});
    MachineRootFixture::TearDown();
  }
  // Takes the place of the DNS client's refresh and records each call's argument, so a test sees
  // both how often a refresh was asked for and whether it included the policy.
  Refresher refresher() {
    return [this](bool policy) { refreshes.push_back(policy); };
  }
  std::vector<bool> refreshes;
};

// Runs Apply without a list, on a location without the trap's rules, on an unchanged one and on a
// damaged rule; the foreign key written near the start must come through all of it.
TEST_F(RedirectTest, ApplyWritesOnlyWhatDiffers) {
  EXPECT_EQ(Apply(refresher()).err->message(), "no list of mining pools is loaded");
  auto foreign = fmt::format("{}\\{{0A0B0C0D-0000-0000-0000-000000000001}}", razariraz::kLocalRules);
  ASSERT_TRUE(platform::RegSetValue(foreign, platform::RegValue::String("Comment", "theirs")));

  SetPools(pools(30));  // 2 rules
  auto first = Apply(refresher());
  ASSERT_FALSE(first.err) << first.err->message();
  EXPECT_TRUE(first.changed);
  EXPECT_THAT(refreshes, ElementsAre(false));
  EXPECT_EQ(*platform::RegGetString(localKey(1), "GenericDNSServers"), "127.118.101.113");
  EXPECT_EQ(*platform::RegGetNumber(localKey(1), "ConfigOptions"), 8u);
  EXPECT_EQ(*platform::RegGetNumber(localKey(1), "Version"), 2u);
  EXPECT_EQ(*platform::RegGetString(localKey(1), "DisplayName"), kRuleDisplayName);

  auto again = Apply(refresher());
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(refreshes.size(), 1u);

  // A rule that lost a name is written again whole.
  auto v = *platform::RegGetValue(localKey(1), "Name");
  v.multi.pop_back();
  ASSERT_TRUE(platform::RegSetValue(localKey(1), v));
  EXPECT_TRUE(Apply(refresher()).changed);
  EXPECT_EQ(platform::RegGetValue(localKey(1), "Name")->multi.size(), 50u);

  EXPECT_EQ(*platform::RegGetString(foreign, "Comment"), "theirs");
}

// 750 pools are 1500 names and 30 rules, 500 pools are 1000 names and 20 rules. Rule numbers in
// key names are hex, so rule 20 is 14 and the ten leftovers are 15 to 1E.
TEST_F(RedirectTest, AShrinkDeletesTheRulesLeftOverThenRemoveTakesTheRest) {
  auto foreign = fmt::format("{}\\{{0A0B0C0D-0000-0000-0000-000000000001}}", razariraz::kLocalRules);
  ASSERT_TRUE(platform::RegSetValue(foreign, platform::RegValue::String("Comment", "theirs")));
  SetPools(pools(750));  // 30 rules
  ASSERT_FALSE(Apply(refresher()).err);
  EXPECT_EQ(*Installed(), 30u);
  SetPools(pools(500));  // 20 rules: hex 15 to 1E go
  refreshes.clear();
  auto shrink = Apply(refresher());
  EXPECT_TRUE(shrink.changed);
  EXPECT_THAT(refreshes, ElementsAre(false));
  EXPECT_TRUE(platform::RegKeyExists(localKey(0x14)));
  for (std::size_t n = 0x15; n <= 0x1E; ++n) EXPECT_FALSE(platform::RegKeyExists(localKey(n))) << n;
  EXPECT_EQ(*Installed(), 20u);
  EXPECT_EQ(*platform::RegGetString(foreign, "Comment"), "theirs");

  // The names come back in the list's own order, with the dotted twins folded in. This holds
  // because InstalledAt sorts the keys, and hex digits of a fixed width sort like the numbers.
  EXPECT_EQ(InstalledAt(razariraz::kLocalRules), pools(500));
  refreshes.clear();
  auto gone = Remove(refresher());
  EXPECT_EQ(gone.removed, 20u);
  EXPECT_FALSE(gone.err);
  EXPECT_THAT(refreshes, ElementsAre(false));
  EXPECT_TRUE(platform::RegKeyExists(foreign));
  // A second Remove finds nothing, which is no error, and without a removal it asks for no
  // refresh: the count stays at 1.
  auto none = Remove(refresher());
  EXPECT_EQ(none.removed, 0u);
  EXPECT_FALSE(none.err);
  EXPECT_EQ(refreshes.size(), 1u);
}

// Someone else's rule in the policy location makes Apply write there as well; once that rule is
// gone, the next Apply clears the trap's copies out again.
TEST_F(RedirectTest, GroupPolicyRulesOfOthersGetOursToo) {
  auto theirs = policyKey("{0A0B0C0D-0000-0000-0000-000000000002}");
  ASSERT_TRUE(platform::RegSetValue(theirs, platform::RegValue::String("Comment", "company")));
  SetPools(pools(30));  // 2 rules
  auto done = Apply(refresher());
  ASSERT_FALSE(done.err) << done.err->message();
  EXPECT_THAT(refreshes, ElementsAre(true));
  EXPECT_TRUE(platform::RegKeyExists(policyKey(RuleKeyName(2))));
  EXPECT_EQ(*Installed(), 2u);  // each name once, though it stands in both places

  ASSERT_TRUE(platform::RegDeleteTree(theirs));
  refreshes.clear();
  EXPECT_TRUE(Apply(refresher()).changed);
  // Taking the trap's keys out of the policy location counts as a change, but not as one that asks
  // for a policy refresh.
  EXPECT_THAT(refreshes, ElementsAre(false));
  EXPECT_FALSE(platform::RegKeyExists(policyKey(RuleKeyName(1))));
  EXPECT_EQ(*Installed(), 2u);
}

// A question for the name with the type and class; flags 01 00 (RD).
std::string question(std::vector<std::string> labels, std::uint16_t type, std::uint16_t cls = 1,
                     std::string_view head = std::string_view("\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)) {
  // The header comes as a view with an explicit length, since its zero bytes would end a plain C
  // string early. Its question count isn't adjusted to the labels, so a test can claim two
  // questions and send one.
  std::string q(head);
  // Each label goes out as its length byte and its text; the zero below is the root label that
  // ends the name.
  for (const auto& l : labels) q += static_cast<char>(l.size()) + l;
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += static_cast<char>(cls >> 8);
  q += static_cast<char>(cls & 0xff);
  return q;
}
std::string hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Answer, Bytes) {
  SetPools({"pool.example"});
  auto addr = TrapAddr();
  auto v6 = *platform::IpAddr::Parse("fd00::1");
  constexpr std::string_view qPool = "04504f4f4c076578616d706c6500";  // "POOL.example" as sent
  // Built by hand from the wire layout: header, question as sent, one A record for 30 s.
  auto a = Answer(question({"POOL", "example"}, 1), addr);
  ASSERT_TRUE(a);
  // From the left: the id abcd, 85 for response, authoritative and RD, code 00, one question and
  // one answer. Behind the question come the pointer c00c, type and class 1, 1e for 30 seconds,
  // length 4 and 7f766571, which is 127.118.101.113.
  EXPECT_EQ(hex(a->Reply), fmt::format("abcd85000001000100000000{}00010001c00c000100010000001e00047f766571", qPool));
  EXPECT_EQ(a->Q.Name, "pool.example");
  EXPECT_EQ(a->Q.Type, 1);
  EXPECT_EQ(a->Q.Pool, "pool.example");

  // The rows "compressed", "cut in type" and "label past the end" each break another check: 0xC0
  // is no label length, 28 bytes leave 2 of the 4 that type and class need, and a label of 9 has
  // only 4 bytes left.
  struct Row {
    std::string name, msg;
    platform::IpAddr addr;
    std::string head;  // hex of the 12-byte header
    bool question, record;
  } rows[] = {
      {"below a pool, ANY", question({"eu", "pool", "example"}, 255), addr, "abcd85000001000100000000", true, true},
      {"AAAA on IPv4", question({"pool", "example"}, 28), addr, "abcd85000001000000000000", true, false},
      {"AAAA on IPv6", question({"pool", "example"}, 28), v6, "abcd85000001000100000000", true, true},
      {"MX", question({"pool", "example"}, 15), addr, "abcd85000001000000000000", true, false},
      {"other class", question({"pool", "example"}, 1, 3), addr, "abcd85050001000000000000", true, false},
      {"longer first label", question({"xpool", "example"}, 1), addr, "abcd85050001000000000000", true, false},
      {"no RD", question({"pool", "example"}, 1, 1, std::string_view("\xAB\xCD\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)),
       addr, "abcd84000001000100000000", true, true},
      {"opcode 2", question({"pool", "example"}, 1, 1, std::string_view("\xAB\xCD\x11\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12)),
       addr, "abcd95040000000000000000", false, false},
      {"two questions", question({"pool", "example"}, 1, 1, std::string_view("\xAB\xCD\x01\x00\x00\x02\x00\x00\x00\x00\x00\x00", 12)),
       addr, "abcd85010000000000000000", false, false},
      {"compressed", std::string("\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\xC0\x0C\x00\x01\x00\x01", 18), addr,
       "abcd85010000000000000000", false, false},
      {"cut in type", question({"pool", "example"}, 1).substr(0, 28), addr, "abcd85010000000000000000", false, false},
      {"label past the end", std::string("\xAB\xCD\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x09pool", 17), addr,
       "abcd85010000000000000000", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Answer(r.msg, r.addr);
    ASSERT_TRUE(got);
    EXPECT_EQ(hex(got->Reply.substr(0, 12)), r.head);
    std::size_t qlen = r.question ? r.msg.size() - 12 : 0;
    if (r.question) {
      EXPECT_EQ(got->Reply.substr(12, qlen), r.msg.substr(12));
    }
    // For the first row, 12 bytes of header, 21 of question (17 for the name, 4 for type and
    // class) and 16 for the record with an IPv4 address make 49.
    EXPECT_EQ(got->Reply.size(), 12 + qlen + (r.record ? 12 + r.addr.Bytes().size() : 0));
  }
  EXPECT_FALSE(Answer("short", addr));
  auto response = question({"pool", "example"}, 1);
  // 0x81 has the response bit set while the rest of the message is a good question, so this bit
  // alone must cause the failure.
  response[2] = static_cast<char>(0x81);
  auto no = Answer(response, addr);
  ASSERT_FALSE(no);
  EXPECT_EQ(no.error().message(), "not a DNS query");
  SetPools({});
}

}  // namespace
}  // namespace veq::minertrap
