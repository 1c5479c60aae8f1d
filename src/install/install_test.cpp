/*
 * Checks how the protected account is chosen and how its naming choices survive a reinstall. A
 * fake machine holds two accounts, alex and sam, and in the main table sam runs setup while alex
 * is usually the account protected before. choosePerson is tested with made-up inputs and lookups,
 * Person and OurBaits against the fake machine's registry, token and stored state, and SettledUser
 * as a plain function with no fixture.
 */
#include "install/install.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "config/config.h"
#include "config/state.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::install {
namespace {

namespace p = platform;
using ::veq::testing::IsOk;

// Both records come from people::Lookup, so expected names carry the computer name, as in pc\alex,
// and have to be built from `pc`.
class PersonTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    alexSid = AddPerson("alex", 1000).sid.str();
    samSid = AddPerson("sam", 1001, true).sid.str();
    alex = *people::Lookup(alexSid);
    sam = *people::Lookup(samSid);
    pc = p::ComputerName();
  }
  std::string alexSid, samSid, pc;
  UserInfo alex, sam;
};

// A bait with just the fields the choice looks at. `created` is in Unix seconds and decides who
// planted first; without a file the bait holds no path that could point to an owner.
config::BaitState planted(const std::string& owner, std::int64_t created, const char* status = "ok",
                          bool withFile = true) {
  config::BaitState b;
  if (withFile) {
    config::BaitFile f;
    f.Path = "E:\\bait.txt";
    b.Files.push_back(f);
  }
  b.Owner = owner;
  b.Status = status;
  b.CreatedAt = Time::FromUnix(created);
  return b;
}

TEST_F(PersonTest, ChoosingTheProtectedPerson) {
  UserInfo settingsAlex;
  settingsAlex.SID = alexSid;
  settingsAlex.Name = pc + "\\alex";
  settingsAlex.Variant = "00112233aabbccdd";
  config::Config withAlex;
  withAlex.User = settingsAlex;
  config::Config withSamLower;
  // Swaps the leading "S" of the SID for "s": the same account, but a different string.
  withSamLower.User.SID = "s" + samSid.substr(1);
  config::State twoAccounts = config::NewState();
  // The map lists "early" before "late", and the creation times, 100 for alex and 200 for sam,
  // agree with that order.
  twoAccounts.Baits["late"] = planted(samSid, 200);
  twoAccounts.Baits["early"] = planted(alexSid, 100);
  // An account that is on no machine here. The display name has nothing to fall back on but the
  // SID, until the next state adds a stored owner's name for it.
  config::State unknownProtected = config::NewState();
  unknownProtected.Protected = "S-1-5-21-1-2-3-999";
  config::State storedName = unknownProtected;
  storedName.BaitOwners["S-1-5-21-1-2-3-999"].Name = "OLDPC\\kim";

  const std::string keeps = "keeps protecting " + pc + "\\alex, whom VEQ was set up for";
  struct Case {
    const char* name;
    bool found;  // else the candidate could not be determined
    const config::Config* settings;
    std::optional<config::State> state;
    bool named;
    bool alexExists;
    bool lookupWorks;
    std::string wantSid, wantNote, wantErr;
    bool wantMoved;
  };
  // sam is the candidate wherever there is one. In the last row alex exists but the injected
  // lookup fails; the message can still name him because the display name comes from
  // people::Lookup and not from the injected function.
  const Case cases[] = {
      {"a fresh PC", true, nullptr, std::nullopt, false, true, true, samSid, "", "", false},
      {"the same account in another letter case", true, &withSamLower, std::nullopt, false, true, true, samSid, "", "",
       false},
      {"earliest planter is the account protected before", true, nullptr, twoAccounts, false, true, true, alexSid,
       keeps + " (" + pc + "\\sam isn't protected yet: VEQ protects one account for now)", "", false},
      {"the person names another account", true, &withAlex, std::nullopt, true, true, true, samSid,
       "moving protection from " + pc + "\\alex to " + pc + "\\sam, as asked", "", true},
      {"another account runs setup", true, &withAlex, std::nullopt, false, true, true, alexSid,
       keeps + " (" + pc + "\\sam isn't protected yet: VEQ protects one account for now)", "", false},
      {"the account protected before is gone", true, &withAlex, std::nullopt, false, false, true, samSid,
       "the account VEQ protected before (" + pc + "\\alex) is no longer on this PC", "", true},
      {"no candidate, the earlier account stays", false, &withAlex, std::nullopt, false, true, true, alexSid, keeps, "",
       false},
      {"no candidate and the earlier account is gone", false, &withAlex, std::nullopt, false, false, true, "", "",
       "no session", false},
      {"an account no lookup names", true, nullptr, unknownProtected, false, false, true, samSid,
       "the account VEQ protected before (S-1-5-21-1-2-3-999) is no longer on this PC", "", true},
      {"a stored owner's name", true, nullptr, storedName, false, false, true, samSid,
       "the account VEQ protected before (OLDPC\\kim) is no longer on this PC", "", true},
      {"the earlier account's folders can't be found", true, nullptr, twoAccounts, false, true, false, "", "",
       "VEQ protects " + pc + "\\alex, whose folders can't be found: lookup failed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChoiceInputs in;
    // "no session" has to come back unchanged when there is neither a candidate nor an earlier
    // account to keep.
    if (c.found) in.candidate = sam;
    else in.candidate = std::unexpected(Error("no session"));
    in.settings = c.settings;
    in.state = c.state;
    in.named = c.named;
    // Any SID but alex's counts as gone, which covers the unknown account ending in 999.
    in.exists = [&](std::string_view sid) { return sid == alexSid ? c.alexExists : false; };
    in.lookup = [&](std::string_view sid) -> Result<UserInfo> {
      if (!c.lookupWorks) return Fail("lookup failed");
      return people::Lookup(sid);
    };
    auto got = choosePerson(std::move(in));
    // Rows with an expected error end here, since there is no choice to look into.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->User.SID, c.wantSid);
    EXPECT_EQ(got->Note, c.wantNote);
    EXPECT_EQ(got->Moved, c.wantMoved);
  }
}

TEST_F(PersonTest, PersonAddsTheSessionNoteAlone) {
  // Setup runs as sam in alex's session, and alex can't be looked up.
  ASSERT_TRUE(p::RegDeleteTree("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + alexSid));
  // The session number is taken from alex's account and put into sam's token, which makes the two
  // differ: sam's rights in alex's session.
  auto acct = p::LookupSid(p::Sid::Parse(alexSid).value());
  ASSERT_TRUE(acct);
  p::OverrideCurrentTokenForTests(p::Token{p::Sid::Parse(samSid).value(), true, false, p::kIntegrityHigh, acct->session});
  auto got = Person("");
  // Put back before the first assertion, which would otherwise leave the test early with the token
  // still replaced for whatever runs next.
  p::OverrideCurrentTokenForTests(std::nullopt);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->User.SID, samSid);
  // No settings or state are stored, so choosePerson adds no note and the session's note stands
  // without a "; " in front. alex has no profile entry any more, so his bare SID is shown.
  EXPECT_EQ(got->Note, "the account signed in here (" + alexSid + ") couldn't be looked up (account " + alexSid +
                           " has no profile on this PC): protecting the account Setup runs as");
  EXPECT_FALSE(got->Moved);

  // The spaces around the name are part of the test: a typed name is found without them.
  auto named = Person(" sam ");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->User.SID, samSid);
  auto nobody = Person("nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "nobody: no such account on this PC");
}

TEST_F(PersonTest, OurBaits) {
  // Nothing has been stored yet, and the answer is an empty set, not an error.
  EXPECT_TRUE(OurBaits(alexSid).empty());
  ASSERT_TRUE(config::UpdateState([&](config::State& st) -> Status {
    // One bait for each rule: no owner counts, alex's own counts, sam's doesn't, and a retired one
    // doesn't even though alex owns it.
    st.Baits["ownerless"] = planted("", 1, "ok", false);
    st.Baits["alexs"] = planted(alexSid, 1);
    st.Baits["sams"] = planted(samSid, 1);
    st.Baits["retired"] = planted(alexSid, 1, "retired");
    return {};
  }));
  // Asking with a lower-case "s" shows that owners are compared without regard to letter case.
  std::string lower = "s" + alexSid.substr(1);
  EXPECT_EQ(OurBaits(lower), (std::set<std::string>{"alexs", "ownerless"}));
}

// Goes through the pairs of moved or not and planted or not that decide which naming choices are
// kept. The user in each choice is left empty because only the naming fields are compared.
TEST(SettledUser, NamingChoices) {
  UserInfo before;
  before.Variant = "aaaaaaaaaaaaaaaa";
  before.Embedded = {{"wallet", "Profile 3"}};
  before.Names = {{"pw", "passwords.txt"}};
  config::Config withNames;
  withNames.User = before;
  // Names without a variant: the one difference between the last two rows is whether a bait is
  // planted, and that alone decides if these names are dropped or kept.
  config::Config noVariant;
  noVariant.User.Names = before.Names;
  config::State planted = config::NewState();
  planted.Baits["x"].Status = "ok";
  Choice stay{UserInfo{}, "", false}, moved{UserInfo{}, "", true};
  struct Case {
    const char* name;
    const Choice* choice;
    const config::Config* settings;
    const config::State* state;
    std::set<std::string> baits;
    bool freshVariant;
    bool keepsEmbedded, keepsNames;
    std::string decoy;
  };
  // In the third row nothing is planted, so a variant is made and the names go. In the fourth a
  // planted bait keeps the variant empty and the names as they were. The first row also shows that
  // yandex is picked over brave as the host.
  const Case cases[] = {
      {"kept", &stay, &withNames, &planted, {"brave", "yandex"}, false, true, true, "yandex"},
      {"protection moves", &moved, &withNames, &planted, {}, false, false, false, ""},
      {"a new install", &stay, &noVariant, nullptr, {"vivaldi"}, true, true, false, "vivaldi"},
      {"baits planted without a variant", &stay, &noVariant, &planted, {}, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserInfo u = SettledUser(*c.choice, c.settings, c.state, c.baits);
    if (c.freshVariant) {
      // The value is random, so just its form can be checked: 8 bytes as 16 lower-case hex digits.
      EXPECT_TRUE(RE2::FullMatch(u.Variant, "[0-9a-f]{16}")) << u.Variant;
    } else {
      // In the fourth row this compares with an empty variant, so it also proves that none was
      // made up.
      EXPECT_EQ(u.Variant, c.settings->User.Variant);
    }
    using Table = std::map<std::string, std::string>;
    EXPECT_EQ(u.Embedded, c.keepsEmbedded ? c.settings->User.Embedded : Table{});
    EXPECT_EQ(u.Names, c.keepsNames ? c.settings->User.Names : Table{});
    EXPECT_EQ(u.DecoyBrowser, c.decoy);
  }
}

}  // namespace
}  // namespace veq::install
