/*
 * Tests the privilege, token, bait entry, audit policy and audit rule calls of winsec against a
 * modelled machine. A shared fixture enables the security privilege, then its helpers plant and
 * read back audit entries through direct platform calls, so that winsec's results are compared
 * with the raw entries and not with its own answers. The policy tests add a recorded list of
 * writes, which shows how a setting was reached as well as where it ended. Tests that replace the
 * process token do so after the elevated steps, since what follows runs under the new token.
 */
#include "winsec/winsec.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/account.h"
#include "platform/audit.h"
#include "platform/fs.h"
#include "platform/privilege.h"
#include "platform/registry.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::winsec {
namespace {

using platform::Ace;
using platform::Acl;
using platform::SeObjectType;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// In the brace lists below an Ace reads type, flags, mask, trustee. Type 2 is a system audit
// entry, and this flag is 0x40, the success bit.
constexpr std::uint8_t kSA = platform::kSuccessfulAccessAceFlag;
constexpr std::uint8_t kFA = platform::kFailedAccessAceFlag;
constexpr platform::Sid kWD = platform::kEveryoneSid;

class WinsecTest : public testing::MachineRootFixture {
 protected:
  // Reading or writing a SACL needs this privilege, for the helpers' platform calls as much as for
  // winsec. A failure here keeps the test body from running.
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(EnablePrivilege("SeSecurityPrivilege"));
  }

  // The path must hold a backslash, because the folder is whatever stands before the last one:
  // "C:\Data\bait.txt" gives "C:\Data". A failed ASSERT leaves this helper, not the calling test.
  static void MakeFile(const std::string& path) {
    auto parent = path.substr(0, path.find_last_of('\\'));
    ASSERT_TRUE(platform::MkdirAll(parent));
    ASSERT_TRUE(platform::WriteFile(path, "x"));
  }
  // A failed read is recorded as a test failure and yields an empty descriptor, so callers can go
  // on without touching an error result.
  static platform::SecurityDescriptor Sacl(std::string_view name, SeObjectType type = SeObjectType::FileObject) {
    auto sd = platform::GetNamedSecurityInfo(name, type, platform::kSaclSecurityInformation);
    EXPECT_THAT(sd, IsOk());
    return sd ? *sd : platform::SecurityDescriptor{};
  }
  // An absent SACL and an empty one both come back as an empty list; a test that must tell them
  // apart looks at Sacl() itself.
  static std::vector<Ace> Entries(std::string_view name, SeObjectType type = SeObjectType::FileObject) {
    auto sd = Sacl(name, type);
    return sd.sacl ? sd.sacl->aces : std::vector<Ace>{};
  }
  // Writes a SACL of explicit entries the way another program would.
  static void PutSacl(std::string_view name, std::vector<Ace> aces, SeObjectType type = SeObjectType::FileObject,
                      bool protect = false) {
    // The list replaces the object's explicit entries, so a caller that wants to keep some must
    // read them and pass them back. With protect set, the parent's inheritable entries stay out
    // and the object holds exactly this list.
    platform::SecurityDescriptor sd;
    sd.sacl = Acl{std::move(aces)};
    auto s = platform::SetNamedSecurityInfo(
        name, type, platform::kSaclSecurityInformation | (protect ? platform::kProtectedSaclSecurityInformation : 0), sd);
    ASSERT_THAT(s, IsOk());
  }
  static platform::FileHandle Open(const std::string& path) {
    // ACCESS_SYSTEM_SECURITY is the right that lets a handle reach the SACL; without it
    // SetBaitAuditHandle and ClearAuditHandle could not work on the handle.
    auto h = platform::OpenObjectItself(path, platform::rights::kAccessSystemSecurity | platform::rights::kReadControl);
    EXPECT_THAT(h, IsOk());
    return h ? std::move(*h) : platform::FileHandle{};
  }
};

TEST_F(WinsecTest, EnablePrivilegeNeedsAnElevatedToken) {
  EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege"));
  EXPECT_TRUE(EnablePrivilege("SeBackupPrivilege"));  // again: harmless

  // A name the system does not know carries its own error code, unlike a known privilege that the
  // token lacks, which gets the message checked below.
  auto unknown = EnablePrivilege("SeNoSuchPrivilege");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code(), platform::kErrorNoSuchPrivilege);

  platform::Token person;
  person.userSid = platform::SidOfUid(1000);
  // SetUp enabled the privilege on the previous token. The calls below still fail, so they depend
  // on the token current at the time of the call.
  platform::OverrideCurrentTokenForTests(person);
  auto denied = EnablePrivilege("SeSecurityPrivilege");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "privilege SeSecurityPrivilege not held (run as administrator)");
  // Every SACL and policy operation passes that error on unchanged.
  MakeFile("C:\\Data\\bait.txt");
  auto has = HasBaitAudit("C:\\Data\\bait.txt");
  ASSERT_FALSE(has);
  EXPECT_EQ(has.error().message(), denied.error().message());
  EXPECT_EQ(FileSystemAudit().error().message(), denied.error().message());
  EXPECT_EQ(SetRecorderAudit("C:\\Data").error().message(), denied.error().message());
  ASSERT_TRUE(platform::RegCreateKey("HKU\\S-1-5-21-1-2-3-1000\\Software\\Watched\\Sub"));
  auto unprotect = UnprotectKeyAudits("S-1-5-21-1-2-3-1000\\Software\\Watched");
  EXPECT_EQ(unprotect.Changed, 0);
  ASSERT_TRUE(unprotect.Err);
  // The comparison is with the bare message: no subkey name is put in front of it.
  EXPECT_EQ(unprotect.Err->message(), denied.error().message());
  EXPECT_FALSE(IsElevated());
}

TEST_F(WinsecTest, CurrentUserOfTheServiceIsLocalSystem) {
  auto u = CurrentUserSID();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SID, platform::kLocalSystemSid);
  EXPECT_EQ(u->Name, "NT AUTHORITY\\SYSTEM");
  EXPECT_TRUE(IsElevated());

  // The account must exist with the same uid as the token made next, or the SID would have no name
  // to resolve to.
  auto alex = AddPerson("alex", 1000);
  platform::OverrideCurrentTokenForTests(platform::TokenOfUid(1000));
  u = CurrentUserSID();
  ASSERT_TRUE(u);
  EXPECT_EQ(u->SID, alex.sid);
  EXPECT_EQ(u->Name, alex.domain + "\\alex");
}

TEST_F(WinsecTest, AccessMaskMeanings) {
  struct Case {
    std::uint32_t mask;
    bool read, write, del;
  };
  // The last row is the bait mask taken apart: 0x10027 = 0x10000 delete + 0x20 execute + 0x4
  // append + 0x2 write + 0x1 read, so all three answers are true.
  const Case cases[] = {
      {0x20, true, false, false},     // execute only
      {0x1, true, false, false},      // read data
      {0x4, false, true, false},      // append only
      {0x2, false, true, false},      // write data
      {0x10000, false, false, true},  // delete
      {0x20000, false, false, false}, // READ_CONTROL alone
      {0x10027, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(AccessMaskIsRead(c.mask), c.read);
    EXPECT_EQ(AccessMaskIsWrite(c.mask), c.write);
    EXPECT_EQ(AccessMaskIsDelete(c.mask), c.del);
  }
}

TEST_F(WinsecTest, BaitEntryReplacesTheSaclAndClearRestoresInheritance) {
  const std::string bait = "C:\\Users\\Public\\Docs\\passwords.txt";
  MakeFile(bait);
  // Somebody else's entry on the file, and an inheritable one on its folder.
  PutSacl(bait, {Ace{2, kSA, 0x1, platform::kUsersSid}});
  // The folder's mask 0x2 differs from the 0x1 of the file's own entry, so the checks after the
  // clear can tell which of the two is there.
  PutSacl("C:\\Users\\Public\\Docs", {Ace{2, static_cast<std::uint8_t>(kSA | platform::kObjectInheritAce), 0x2, kWD}});
  ASSERT_EQ(Entries(bait).size(), 2u);  // its own and the inherited one

  {
    auto h = Open(bait);
    ASSERT_TRUE(SetBaitAuditHandle(h));
    ASSERT_TRUE(SetBaitAuditHandle(h));  // twice: still the one entry
  }
  auto sd = Sacl(bait);
  ASSERT_TRUE(sd.sacl);
  EXPECT_TRUE(sd.SaclProtected());
  ASSERT_EQ(sd.sacl->aces.size(), 1u);
  // The flags are exactly 0x40: no inheritance bits and no inherited mark, so the entry is the
  // file's own and the folder's entry is gone.
  EXPECT_EQ(sd.sacl->aces[0], (Ace{platform::kSystemAuditAceType, 0x40, 0x10027, kWD}));
  EXPECT_TRUE(*HasBaitAudit(bait));

  {
    auto h = Open(bait);
    ASSERT_TRUE(ClearAuditHandle(h));
  }
  sd = Sacl(bait);
  EXPECT_FALSE(sd.SaclProtected());
  ASSERT_TRUE(sd.sacl);
  ASSERT_EQ(sd.sacl->aces.size(), 1u);  // no explicit entry; the folder's flows in again
  // The inherited copy on a file drops the object-inherit bit and gains the inherited mark: 0x40 +
  // 0x10 = 0x50. The file's earlier 0x1 entry does not come back, since clearing does not restore
  // what the bait entry replaced.
  EXPECT_EQ(sd.sacl->aces[0], (Ace{2, static_cast<std::uint8_t>(kSA | platform::kInheritedAce), 0x2, kWD}));
  EXPECT_FALSE(*HasBaitAudit(bait));
}

TEST_F(WinsecTest, HasBaitAuditCountsOnlyEntriesThatLogReadsOfTheFile) {
  struct Case {
    const char* what;
    std::vector<Ace> aces;
    bool want;
  };
  const platform::Sid other = platform::SidOfUid(1000);
  // The mask must hold all the bits of 0x10027, so full access passes and read data alone (0x1)
  // fails. Type, success flag and trustee must match in the same entry.
  const std::vector<Case> cases = {
      {"bait entry", {Ace{2, kSA, 0x10027, kWD}}, true},
      {"full access", {Ace{2, kSA, platform::rights::kFileAllAccess, kWD}}, true},
      {"success and failure", {Ace{2, kSA | kFA, 0x10027, kWD}}, true},
      {"read data only", {Ace{2, kSA, 0x1, kWD}}, false},
      {"failure only", {Ace{2, kFA, platform::rights::kFileAllAccess, kWD}}, false},
      {"another trustee", {Ace{2, kSA, platform::rights::kFileAllAccess, other}}, false},
      {"alarm entry", {Ace{3, kSA, platform::rights::kFileAllAccess, kWD}}, false},
      {"no entries", {}, false},
      {"one of several", {Ace{2, kSA, 0x1, kWD}, Ace{2, kSA, 0x10027, kWD}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MakeFile("C:\\Data\\bait.txt");
    // Protection keeps folder entries out, so the answer depends on this row alone; the write also
    // replaces the previous row's entries.
    PutSacl("C:\\Data\\bait.txt", c.aces, SeObjectType::FileObject, true);
    auto has = HasBaitAudit("C:\\Data\\bait.txt");
    ASSERT_THAT(has, IsOk());
    EXPECT_EQ(*has, c.want);
  }
  // Inherited from the folder: an entry that reaches the file counts; an inherit-only one on the
  // file itself does not.
  MakeFile("C:\\Watched\\a.txt");
  // The file exists before the folder gets its entry, so this also relies on the entry being
  // passed down to existing children.
  PutSacl("C:\\Watched", {Ace{2, static_cast<std::uint8_t>(kSA | platform::kObjectInheritAce), 0x10027, kWD}});
  EXPECT_TRUE(*HasBaitAudit("C:\\Watched\\a.txt"));
  PutSacl("C:\\Data\\bait.txt",
          {Ace{2, static_cast<std::uint8_t>(kSA | platform::kObjectInheritAce | platform::kInheritOnlyAce), 0x10027, kWD}},
          SeObjectType::FileObject, true);
  EXPECT_FALSE(*HasBaitAudit("C:\\Data\\bait.txt"));

  // A missing file is an error, not a false answer, so a caller can tell "not audited" from "not
  // there".
  auto missing = HasBaitAudit("C:\\Data\\gone.txt");
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
}

// Reads the policy writes of one call from the machine model.
class PolicyTest : public WinsecTest {
 protected:
  // Call this before the action under test. The none value goes first because writing bits alone
  // does not drop those left by the previous row.
  void Start(std::uint32_t bits) {
    ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystemSubcategory, platform::kPolicyAuditEventNone));
    if (bits) {
      ASSERT_TRUE(platform::AuditSetSystemPolicy(kFileSystemSubcategory, bits));
    }
    // Counted after the set-up writes, so Writes() leaves them out.
    before = platform::AuditPolicyWrites().size();
  }
  // The values written since Start.
  std::vector<std::uint32_t> Writes() const {
    // Values come in the order written and are not filtered by subcategory, so a write to another
    // one after Start would show up too.
    std::vector<std::uint32_t> out;
    auto all = platform::AuditPolicyWrites();
    for (std::size_t i = before; i < all.size(); ++i) out.push_back(all[i].value);
    return out;
  }
  std::size_t before = 0;
};

TEST_F(PolicyTest, SetSubcategoryWritesClearFirstOnlyWhenDroppingABit) {
  struct Case {
    std::uint32_t before, set;
    std::vector<std::uint32_t> writes;
  };
  // Rows are start, requested, writes; 4 is the none value. From 3 to 1 the failure bit must go,
  // so 4 is written and then 1. From 1 to 3 nothing is dropped and 3 is enough. A request of 0 is
  // the single write 4, even from 0, and an unchanged setting is written again.
  const Case cases[] = {
      {3, 1, {4, 1}}, {2, 1, {4, 1}}, {0, 1, {1}}, {3, 0, {4}}, {0, 0, {4}},
      {1, 3, {3}},    {3, 2, {4, 2}}, {1, 1, {1}}, {1, 5, {1}},  // bits beyond success and failure are dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.before << " set " << c.set);
    Start(c.before);
    ASSERT_TRUE(SetFileSystemAudit(c.set));
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(*FileSystemAudit(), c.set & 3u);
  }
}

TEST_F(PolicyTest, EnsureAddsOnlyWhatIsMissing) {
  struct Case {
    std::uint32_t before;
    bool failures;  // EnsureFileSystemFailures instead of EnsureFileSystemAudit
    bool changed;
    std::vector<std::uint32_t> writes;
    std::uint32_t after;
  };
  // The value written is the old bits joined with the missing one: from 2, adding success writes
  // 3, so failure auditing stays. An empty list means that no write took place, which is also when
  // the call returns false.
  const Case cases[] = {
      {1, false, false, {}, 1}, {3, false, false, {}, 3}, {2, false, true, {3}, 3},
      {0, false, true, {1}, 1}, {0, true, true, {2}, 2},  {1, true, true, {3}, 3},
      {2, true, false, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "from " << c.before << (c.failures ? " failures" : " success"));
    Start(c.before);
    auto changed = c.failures ? EnsureFileSystemFailures() : EnsureFileSystemAudit();
    ASSERT_THAT(changed, IsOk());
    EXPECT_EQ(*changed, c.changed);
    EXPECT_EQ(Writes(), c.writes);
    EXPECT_EQ(*FileSystemAudit(), c.after);
  }
  // Other subcategories are apart.
  EXPECT_EQ(*SubcategoryAudit(kRegistrySubcategory), 0u);
  EXPECT_TRUE(*EnsureSubcategoryAudit(kAuditSuccess, kRegistrySubcategory));
  EXPECT_EQ(*SubcategoryAudit(kRegistrySubcategory), 1u);
  // Without the star the check is on success or error, so a malformed GUID must be an error; with
  // the star, as above, it is on the value.
  EXPECT_FALSE(SubcategoryAudit("not-a-guid"));
}

TEST_F(WinsecTest, AuditRuleSetsOneEntryAndClearsOnlyItsOwn) {
  const AuditRule rule{kSeFileObject, 6, 3};  // write and append data, OI and CI
  const std::string dir = "C:\\Program Files\\Browser";
  // The subfolder and file are made before the rule is set, so the checks on them cover passing
  // entries down to existing children.
  MakeFile(dir + "\\Sub\\app.dll");
  EXPECT_FALSE(*rule.Has(dir));
  ASSERT_TRUE(rule.Set(dir));
  ASSERT_TRUE(rule.Set(dir));
  EXPECT_TRUE(*rule.Has(dir));
  auto aces = Entries(dir);
  ASSERT_EQ(aces.size(), 1u);
  EXPECT_EQ(aces[0], (Ace{2, static_cast<std::uint8_t>(kSA | 3), 6, kWD}));
  // The subfolder and the file carry inherited copies, which are never the rule's own.
  auto sub = Entries(dir + "\\Sub");
  ASSERT_EQ(sub.size(), 1u);
  // 0x40 + 3 + 0x10 = 0x53. The inherited mark is what makes Has() answer false for the same mask
  // and trustee.
  EXPECT_EQ(sub[0].flags, kSA | 3 | platform::kInheritedAce);
  EXPECT_FALSE(*rule.Has(dir + "\\Sub"));
  EXPECT_EQ(Entries(dir + "\\Sub\\app.dll").size(), 1u);

  // Entries of others: same mask with other flags, another mask, a second own copy.
  auto now = Entries(dir);
  now.push_back(Ace{2, static_cast<std::uint8_t>(kSA | 1), 6, kWD});
  now.push_back(Ace{2, static_cast<std::uint8_t>(kSA | 3), 7, kWD});
  now.push_back(Ace{2, static_cast<std::uint8_t>(kSA | 3), 6, kWD});
  // The folder now holds four entries: flags 0x43 mask 6, 0x41 mask 6, 0x43 mask 7, and 0x43 mask
  // 6 again. Clear must take the first and last, both exact matches, and leave the middle two in
  // order.
  PutSacl(dir, now);
  ASSERT_TRUE(rule.Clear(dir));
  aces = Entries(dir);
  ASSERT_EQ(aces.size(), 2u);
  EXPECT_EQ(aces[0].flags, kSA | 1);
  EXPECT_EQ(aces[1].mask, 7u);
  EXPECT_FALSE(*rule.Has(dir));
  // A subfolder's inherited copy of the rule's entry stays while the folder keeps it.
  ASSERT_TRUE(rule.Set(dir));
  ASSERT_TRUE(rule.Clear(dir + "\\Sub"));
  // Three inherited copies: the two foreign entries that survived on the folder and the rule's
  // entry just set again.
  EXPECT_EQ(Entries(dir + "\\Sub").size(), 3u);

  EXPECT_TRUE(rule.Clear("C:\\Program Files\\Gone"));
  EXPECT_TRUE(rule.Clear("C:\\Gone\\Deeper\\x"));
  // Clearing a missing object succeeds as there is nothing to remove, but asking about it or
  // setting a rule on it is an error.
  EXPECT_FALSE(rule.Has("C:\\Program Files\\Gone"));
  EXPECT_FALSE(rule.Set("C:\\Program Files\\Gone"));
}

TEST_F(WinsecTest, AuditRuleOnARegistryKeyReachesSubkeys) {
  // Container inherit alone is enough here, because subkeys are containers and a key has no child
  // objects of the file kind.
  const AuditRule rule{kSeRegistryKey, 6, 2};  // set value, create subkey; CI
  ASSERT_TRUE(platform::RegCreateKey("HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows Defender"));
  ASSERT_TRUE(rule.Set("MACHINE\\SOFTWARE\\Policies"));
  EXPECT_TRUE(*rule.Has("MACHINE\\SOFTWARE\\Policies"));
  // The key lies two levels below the rule's key, so the entry must travel through the one
  // between; its flags become 0x40 + 2 + 0x10 = 0x52.
  auto sub = Entries("MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows Defender", SeObjectType::RegistryKey);
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0], (Ace{2, static_cast<std::uint8_t>(kSA | 2 | platform::kInheritedAce), 6, kWD}));
  ASSERT_TRUE(rule.Clear("MACHINE\\SOFTWARE\\Policies"));
  EXPECT_FALSE(*rule.Has("MACHINE\\SOFTWARE\\Policies"));
  // Clearing the rule on the upper key also withdraws the inherited copies below it.
  EXPECT_TRUE(Entries("MACHINE\\SOFTWARE\\Policies\\Microsoft\\Windows Defender", SeObjectType::RegistryKey).empty());
  EXPECT_TRUE(rule.Clear("MACHINE\\SOFTWARE\\NoSuchKey"));
}

}  // namespace
}  // namespace veq::winsec
