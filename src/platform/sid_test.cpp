#include "platform/sid.h"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "platform/account.h"
#include "platform/secdesc.h"
#include "platform/sidlookup.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

TEST(SidTest, ParseAcceptsSidsAndKeepsTheirCanonicalText) {
  struct Case {
    const char* text;
    const char* canonical;  // nullptr: not a SID
  } cases[] = {
      {"S-1-5-18", "S-1-5-18"},
      {"S-1-1-0", "S-1-1-0"},
      {"S-1-5", "S-1-5"},  // an authority with no sub-authority
      {"S-1-5-21-3623811015-3361044348-30300820-1013", "S-1-5-21-3623811015-3361044348-30300820-1013"},
      {"S-1-4294967295-4294967295", "S-1-4294967295-4294967295"},  // each part at its largest
      {"S-1-5-32-0544", "S-1-5-32-544"},                            // leading zeros dropped
      {"S-1-0000000000-0", "S-1-0-0"},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      // Not SIDs.
      {"", nullptr},
      {"S-1", nullptr},
      {"S-1-", nullptr},
      {"S-1-5-", nullptr},
      {"S-1-5--18", nullptr},
      {"s-1-5-18", nullptr},  // Windows writes the S upper-case; SDDL's reader folds case itself
      {"S-2-5-18", nullptr},  // revision 1 only
      {"S-01-5-18", nullptr},
      {"-S-1-5-18", nullptr},
      {" S-1-5-18", nullptr},
      {"S-1-5-18 ", nullptr},  // trailing junk
      {"S-1-5-18x", nullptr},
      {"S-1-5-18-", nullptr},
      {"S-1-5-+18", nullptr},
      {"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr},  // 16 sub-authorities
      {"S-1-4294967296-1", nullptr},                             // authority past 32 bits
      {"S-1-5-4294967296", nullptr},                             // sub-authority past 32 bits
      {"S-1-5-9999999999", nullptr},
      {"S-1-5-00000000018", nullptr},  // eleven digits, even if the value is small
      {"S-1-5-18446744073709551617", nullptr},  // would wrap a 64-bit reader back to 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sid = Sid::Parse(c.text);
    if (!c.canonical) {
      ASSERT_THAT(sid, HasCode(codes::kInvalidSid));
      continue;
    }
    ASSERT_THAT(sid, IsOk());
    EXPECT_EQ(sid->str(), c.canonical);
    EXPECT_FALSE(sid->empty());
  }
}

TEST(SidTest, BuiltInConstantsParseToThemselves) {
  const Sid constants[] = {kLocalSystemSid, kLocalServiceSid,     kNetworkServiceSid, kAdministratorsSid, kUsersSid,
                           kEveryoneSid,    kTrustedInstallerSid, kCreatorOwnerSid,   kCreatorGroupSid};
  for (const auto& k : constants) {
    SCOPED_TRACE(k.str());
    auto parsed = Sid::Parse(k.view());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, k);
  }
  EXPECT_EQ(kLocalSystemSid.str(), "S-1-5-18");
  EXPECT_EQ(kAdministratorsSid.str(), "S-1-5-32-544");
  // Checked while compiling: Sid::WellKnown("S-1-5-018") or ("s-1-5-18") would not build.
  static_assert(Sid::WellKnown("S-1-5-18") == kLocalSystemSid);
}

TEST(SidTest, EmptyOnlyByDefaultAndUsableAsKeys) {
  EXPECT_TRUE(Sid{}.empty());
  EXPECT_EQ(Sid{}.str(), "");
  EXPECT_NE(Sid{}, kLocalSystemSid);

  // Equal text is one key, whichever way it was spelt.
  std::map<Sid, int> ordered{{kLocalSystemSid, 1}, {*Sid::Parse("S-1-5-018"), 2}, {kEveryoneSid, 3}};
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_EQ(ordered.begin()->first, kEveryoneSid);  // ordered as their texts are
  std::unordered_set<Sid> hashed{kLocalSystemSid, *Sid::Parse("S-1-5-18"), kUsersSid};
  EXPECT_EQ(hashed.size(), 2u);
  EXPECT_TRUE(hashed.contains(*Sid::Parse("S-1-5-32-0545")));
}

}  // namespace
}  // namespace veq::platform
