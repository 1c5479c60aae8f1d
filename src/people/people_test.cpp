/*
 * Runs the account lookups against a test machine seeded with two people, alex and sam, and checks
 * the records, owners and notes that come back. Tests change that machine by writing or deleting
 * registry values, removing a folder or overriding the process token, and then call the public
 * functions. Planter needs only a state, so its test runs without the fixture. Some steps rely on
 * what an earlier one left behind, so their order inside a test matters.
 */
#include "people/people.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::people {
namespace {

namespace p = platform;
using ::veq::testing::IsOk;

const std::string kShell = "\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
const std::string kProfiles = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\";

class PeopleTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    alex = AddPerson("alex", 1000);
    sam = AddPerson("sam", 1001, true);
  }
  void setShell(const std::string& value, const std::string& text) {
    ASSERT_TRUE(p::RegSetValue("HKU\\" + alex.sid.str() + kShell, p::RegValue::String(value, text, true)));
  }
  p::Account alex, sam;
};

TEST_F(PeopleTest, LookupExpandsTheAccountsShellFolders) {
  ASSERT_TRUE(p::RegSetValue("HKU\\" + alex.sid.str() + "\\Environment", p::RegValue::String("OneDrive", "D:\\Cloud")));
  struct Case {
    const char* name;
    const char* value;  // value name of the shell folder
    const char* text;   // "" leaves the seeded one
    std::string UserInfo::*field;
    const char* want;
  };
  // The values written stay in the registry from case to case, so each case checks only its own
  // field. The share, the unknown variable and the relative path all have to leave the profile's
  // default in place. E:\Local from the last case is still there for the typed SID below.
  const Case cases[] = {
      {"seeded with USERPROFILE", "Personal", "", &UserInfo::Documents, "C:\\Users\\alex\\Documents"},
      {"moved to a network share", "Personal", "\\\\server\\docs", &UserInfo::Documents, "C:\\Users\\alex\\Documents"},
      {"moved inside the profile", "Personal", "%USERPROFILE%\\OneDrive\\Documents", &UserInfo::Documents,
       "C:\\Users\\alex\\OneDrive\\Documents"},
      {"a variable of the account's environment", "Desktop", "%OneDrive%\\Desktop", &UserInfo::Desktop,
       "D:\\Cloud\\Desktop"},
      {"an unknown variable", "Desktop", "%NOWHERE%\\Desktop", &UserInfo::Desktop, "C:\\Users\\alex\\Desktop"},
      {"a relative path", "{374DE290-123F-4565-9164-39C4925E467B}", "Downloads", &UserInfo::Downloads,
       "C:\\Users\\alex\\Downloads"},
      {"local app data used by another folder", "Local AppData", "E:\\Local", &UserInfo::LocalAppData, "E:\\Local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.text) setShell(c.value, c.text);
    auto u = Lookup(alex.sid.str());
    ASSERT_THAT(u, IsOk());
    EXPECT_EQ((*u).*c.field, c.want);
    EXPECT_EQ(u->Name, p::ComputerName() + "\\alex");
  }

  // The SID as a person may type it stands for the account: its canonical form, with its hive.
  std::string typed = str::ToLower(alex.sid.str());
  // A last part of 1000 becomes 01000, so the typed text differs from the canonical SID in both
  // case and digits.
  typed.insert(typed.rfind('-') + 1, "0");
  auto loose = Lookup(typed);
  ASSERT_THAT(loose, IsOk());
  EXPECT_EQ(loose->SID, alex.sid.str());
  // E:\Local can come only from the hive, so this shows that the key was built from the parsed SID
  // and not from the typed text.
  EXPECT_EQ(loose->LocalAppData, "E:\\Local");

  // An account whose hive is not loaded gets the profile's default folders.
  ASSERT_TRUE(p::RegDeleteTree("HKU\\" + alex.sid.str()));
  auto plain = Lookup(alex.sid.str());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Documents, "C:\\Users\\alex\\Documents");
  EXPECT_EQ(plain->LocalAppData, "C:\\Users\\alex\\AppData\\Local");
  EXPECT_EQ(plain->RoamingAppData, "C:\\Users\\alex\\AppData\\Roaming");

  auto none = Lookup("S-1-5-21-1-2-3-4444");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "account S-1-5-21-1-2-3-4444 has no profile on this PC");
  EXPECT_FALSE(Lookup("not a sid"));
}

TEST_F(PeopleTest, ByNameAndExists) {
  struct Case {
    const char* name;
    std::string given;
    std::string wantSid, err;
  };
  const Case cases[] = {
      {"blanks around", "  alex\t", alex.sid.str(), ""},
      {"slashes around", "\\/sam\\", sam.sid.str(), ""},
      {"with the computer's name", p::ComputerName() + "\\alex", alex.sid.str(), ""},
      {"a group", "Administrators", "", "Administrators: no such account on this PC"},
      {"nobody", "nobody", "", "nobody: no such account on this PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ByName(c.given);
    if (c.err.empty()) {
      ASSERT_THAT(u, IsOk());
      EXPECT_EQ(u->SID, c.wantSid);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.err);
    }
  }
  EXPECT_TRUE(Exists(alex.sid.str()));
  EXPECT_FALSE(Exists(""));
  EXPECT_FALSE(Exists("S-1-5-21-1-2-3-4444"));
  // The folder goes but the account isn't touched, so the false below comes from the folder check
  // in Exists.
  std::filesystem::remove_all(Host("C:\\Users\\alex"));
  EXPECT_FALSE(Exists(alex.sid.str()));
  EXPECT_FALSE(Named());
}

config::BaitState bait(const std::string& file, const std::string& owner = "", const char* status = "ok",
                       std::int64_t created = 100) {
  config::BaitState b;
  if (!file.empty()) {
    config::BaitFile f;
    f.Path = file;
    b.Files.push_back(f);
  }
  b.Owner = owner;
  b.Status = status;
  b.CreatedAt = Time::FromUnix(created);
  return b;
}

TEST_F(PeopleTest, FillOwners) {
  // Documents lies on D:, outside the profile, so the bait "mine" is matched through the record's
  // own folder and not through the profile list. The folders left empty must match nothing.
  UserInfo me;
  me.SID = alex.sid.str();
  me.Profile = "C:\\Users\\alex";
  me.Documents = "D:\\AlexDocs";
  me.Variant = "0123456789abcdef";
  me.Names = {{"pw", "passwords.txt"}};
  me.DecoyBrowser = "brave";
  config::State st = config::NewState();
  // Together these take each way through FillOwners: mine is in the protected record's folder,
  // sams is found by profile, nowhere falls back to the protected account, owned already has an
  // owner, empty has no files, and lost gets an owner that can't be looked up.
  st.Baits["mine"] = bait("D:\\AlexDocs\\pw.txt");
  st.Baits["sams"] = bait("C:\\Users\\sam\\Documents\\pw.txt");
  st.Baits["nowhere"] = bait("E:\\x.txt");
  st.Baits["owned"] = bait("C:\\Users\\sam\\y.txt", "S-1-5-21-9");
  st.Baits["empty"] = bait("");
  st.Baits["lost"] = bait("C:\\Users\\ghost\\z.txt");
  OwnerLookups with;
  // Invents an owner for the ghost path, a SID without a profile here, so that Lookup fails and
  // the SID-only record is reached; other paths get the real answer.
  with.ownerOfPath = [](std::string_view path) {
    if (path.starts_with("C:\\Users\\ghost")) return std::string("S-1-5-21-7");
    return ownerOfPath(path);
  };
  with.lookup = [](std::string_view sid) { return Lookup(sid); };
  EXPECT_TRUE(FillOwners(st, me, with));
  struct Case {
    const char* id;
    std::string owner;
  };
  const Case cases[] = {
      {"mine", alex.sid.str()}, {"sams", sam.sid.str()}, {"nowhere", alex.sid.str()}, {"owned", "S-1-5-21-9"}, {"empty", ""},
      {"lost", "S-1-5-21-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(st.Baits[c.id].Owner, c.owner);
  }
  ASSERT_TRUE(st.BaitOwners.contains(sam.sid.str()));
  const UserInfo& rec = st.BaitOwners[sam.sid.str()];
  EXPECT_EQ(rec.Profile, "C:\\Users\\sam");
  EXPECT_EQ(rec.Variant, me.Variant);
  EXPECT_EQ(rec.Names, me.Names);
  EXPECT_EQ(rec.DecoyBrowser, "brave");
  // An owner no lookup knows is recorded with its SID only.
  EXPECT_EQ(st.BaitOwners["S-1-5-21-7"].SID, "S-1-5-21-7");
  EXPECT_EQ(st.BaitOwners["S-1-5-21-7"].Profile, "");
  EXPECT_FALSE(st.BaitOwners.contains(alex.sid.str()));
  // Every bait with files has an owner by now, so a second run changes nothing.
  EXPECT_FALSE(FillOwners(st, me, with));

  // With no protected SID and no profile holding the path, the bait stays without an owner.
  config::State bare = config::NewState();
  bare.Baits["x"] = bait("E:\\x.txt");
  EXPECT_FALSE(FillOwners(bare, UserInfo{}, with));
  EXPECT_EQ(bare.Baits["x"].Owner, "");
}

TEST(Planter, OldestLiveBaitWins) {
  struct Case {
    const char* name;
    std::vector<config::BaitState> baits;
    std::string want;
  };
  // In the tie, SIDs compare as text: S-1-5-21-10 sorts before S-1-5-21-3 because 1 comes before
  // 3, though 10 is the larger number. In the last case the baits created at 1 are ruled out by
  // status, files or owner, which leaves the one created at 9.
  const Case cases[] = {
      {"none", {}, ""},
      {"the earliest", {bait("C:\\a", "S-1-5-21-2", "ok", 200), bait("C:\\b", "S-1-5-21-3", "ok", 100)}, "S-1-5-21-3"},
      {"a tie goes to the smaller SID text",
       {bait("C:\\a", "S-1-5-21-3", "ok", 100), bait("C:\\b", "S-1-5-21-10", "ok", 100)}, "S-1-5-21-10"},
      {"retired and empty baits don't count",
       {bait("C:\\a", "S-1-5-21-3", "retired", 1), bait("", "S-1-5-21-4", "ok", 1), bait("C:\\c", "", "ok", 1),
        bait("C:\\d", "S-1-5-21-5", "ok", 9)},
       "S-1-5-21-5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::State st = config::NewState();
    int i = 0;
    for (const auto& b : c.baits) st.Baits["b" + std::to_string(i++)] = b;
    EXPECT_EQ(Planter(st), c.want);
  }
}

TEST_F(PeopleTest, CurrentProtectsTheSignedInPerson) {
  struct Case {
    const char* name;
    p::Token token;
    bool dropAlexProfile;
    std::string wantSid, wantProfile, wantNote;
  };
  // Sam's account with alex's session, as when an administrator starts setup on another person's
  // desktop: SessionAccount gives alex and CurrentUserSID gives sam, so the two differ.
  const p::Token samInAlexSession{sam.sid, true, false, p::kIntegrityHigh, alex.session};
  // The last case deletes alex's profile entry and nothing puts it back, so cases that need it
  // have to come before. There Lookup of alex fails, and the result is sam's own record with the
  // note.
  const Case cases[] = {
      {"an administrator in the person's session", samInAlexSession, false, alex.sid.str(), "C:\\Users\\alex", ""},
      {"the person itself", p::TokenOfUid(1000), false, alex.sid.str(), "C:\\Users\\alex", ""},
      {"the services' session", p::TokenOfUid(0), false, "S-1-5-18", "C:\\Windows\\system32\\config\\systemprofile",
       ""},
      {"the signed-in person can't be looked up", samInAlexSession, true, sam.sid.str(), "C:\\Users\\sam",
       "the account signed in here (" + alex.sid.str() + ") couldn't be looked up (account " + alex.sid.str() +
           " has no profile on this PC): protecting the account Setup runs as"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dropAlexProfile) {
      ASSERT_TRUE(p::RegDeleteTree(kProfiles + alex.sid.str()));
    }
    p::OverrideCurrentTokenForTests(c.token);
    auto got = CurrentCandidate();
    // Reset before the assertion, since a failed ASSERT leaves the test at once and the token
    // would stay in force for later ones.
    p::OverrideCurrentTokenForTests(std::nullopt);
    ASSERT_THAT(got, IsOk());
    EXPECT_EQ(got->User.SID, c.wantSid);
    EXPECT_EQ(got->User.Profile, c.wantProfile);
    EXPECT_EQ(got->Note, c.wantNote);
  }
}

TEST_F(PeopleTest, OwnerOfPathTakesTheLongestProfile) {
  ASSERT_TRUE(p::RegSetValue(kProfiles + "S-1-5-21-1-2-3-5000",
                             p::RegValue::String("ProfileImagePath", "C:\\Users\\alex\\Nested", true)));
  struct Case {
    const char* path;
    std::string want;
  };
  // The path in capitals must match all the same. The profile folder itself has no owner, because
  // a path counts only when it lies strictly inside.
  const Case cases[] = {
      {"C:\\Users\\alex\\Documents\\a.txt", alex.sid.str()},
      {"C:\\USERS\\ALEX\\Nested\\b.txt", "S-1-5-21-1-2-3-5000"},
      {"C:\\Users\\alex", ""},
      {"C:\\Windows\\system32\\config\\systemprofile\\x", "S-1-5-18"},
      {"D:\\x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ownerOfPath(c.path), c.want);
  }
}

}  // namespace
}  // namespace veq::people
