/*
 * Exercises the folder and registry-key audit entries against real SACL reads and writes on the
 * test machine root. The helpers put entries in place and read them back directly through the
 * platform layer, so the functions under test are judged by the resulting lists, their order and
 * what children inherit. Expected entries are written as type, flags, mask and trustee. The key
 * tests build on the folder fixture and add a registry path under one user's hive.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/account.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "winsec/winsec.h"

namespace veq::winsec {
namespace {

using platform::Ace;
using platform::Acl;
using platform::SeObjectType;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

constexpr std::uint8_t kSA = platform::kSuccessfulAccessAceFlag;
constexpr std::uint8_t kID = platform::kInheritedAce;
constexpr platform::Sid kWD = platform::kEveryoneSid;

// OR-ing flags yields an int; this turns it back into the byte an entry's flags take.
std::uint8_t F(int flags) { return static_cast<std::uint8_t>(flags); }

class WatchEntriesTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // Sd and Put call the platform directly and so don't enable the privilege themselves.
    ASSERT_TRUE(EnablePrivilege("SeSecurityPrivilege"));
  }
  // A failed read marks the test as failed but returns an empty descriptor, so the remaining
  // checks still run.
  static platform::SecurityDescriptor Sd(std::string_view name, SeObjectType type) {
    auto sd = platform::GetNamedSecurityInfo(name, type, platform::kSaclSecurityInformation);
    EXPECT_THAT(sd, IsOk());
    return sd ? *sd : platform::SecurityDescriptor{};
  }
  // An absent SACL and an empty one both come back as no entries; a test that must tell them apart
  // uses Sd.
  static std::vector<Ace> Folder(std::string_view path) {
    auto sd = Sd(path, SeObjectType::FileObject);
    return sd.sacl ? sd.sacl->aces : std::vector<Ace>{};
  }
  static std::vector<Ace> Key(std::string_view keyPath) {
    auto sd = Sd("USERS\\" + std::string(keyPath), SeObjectType::RegistryKey);
    return sd.sacl ? sd.sacl->aces : std::vector<Ace>{};
  }
  // Replaces the whole list rather than adding to it, so a test that wants to keep entries must
  // pass them in again. With protect set, entries from the parent no longer flow in.
  static void Put(std::string_view name, SeObjectType type, std::vector<Ace> aces, bool protect = false) {
    platform::SecurityDescriptor sd;
    sd.sacl = Acl{std::move(aces)};
    auto s = platform::SetNamedSecurityInfo(
        name, type, platform::kSaclSecurityInformation | (protect ? platform::kProtectedSaclSecurityInformation : 0), sd);
    ASSERT_THAT(s, IsOk());
  }
  static void MakeFile(const std::string& path) {
    // Everything before the last backslash is the folder, created with its parents first.
    ASSERT_TRUE(platform::MkdirAll(path.substr(0, path.find_last_of('\\'))));
    ASSERT_TRUE(platform::WriteFile(path, "x"));
  }
};

TEST_F(WatchEntriesTest, RecorderEntryWatchesReadsOfFilesDirectlyInside) {
  const std::string dir = "C:\\Users\\alex\\AppData\\Local\\Chrome\\User Data";
  MakeFile(dir + "\\Local State");
  MakeFile(dir + "\\Default\\Cookies");
  ASSERT_TRUE(SetRecorderAudit(dir));
  // The second call must find the first one's entry and leave the list at one.
  ASSERT_TRUE(SetRecorderAudit(dir));
  auto aces = Folder(dir);
  ASSERT_EQ(aces.size(), 1u);
  // The flags are success 0x40 plus OI, NP and IO, 0xD, giving 0x4D.
  EXPECT_EQ(aces[0], (Ace{2, F(kSA | 0xD), 0x1, kWD}));
  EXPECT_TRUE(*HasRecorderAudit(dir));
  // The file directly inside gets an effective copy; the subfolder and what is in it nothing.
  auto file = Folder(dir + "\\Local State");
  ASSERT_EQ(file.size(), 1u);
  // NP strips the inheritance flags from the copy and IO does not stay on it, so only success and
  // inherited remain.
  EXPECT_EQ(file[0], (Ace{2, F(kSA | kID), 0x1, kWD}));
  EXPECT_TRUE(Folder(dir + "\\Default").empty());
  EXPECT_TRUE(Folder(dir + "\\Default\\Cookies").empty());

  ASSERT_TRUE(ClearRecorderAudit(dir));
  EXPECT_FALSE(*HasRecorderAudit(dir));
  EXPECT_TRUE(Folder(dir).empty());
  // Clearing the folder also takes away the copy the file had inherited.
  EXPECT_TRUE(Folder(dir + "\\Local State").empty());

  // An entry with CI added still counts, and is cleared as the recorder's.
  Put(dir, SeObjectType::FileObject, {Ace{2, F(kSA | 0xF), 0x1, kWD}});
  EXPECT_TRUE(*HasRecorderAudit(dir));
  ASSERT_TRUE(SetRecorderAudit(dir));
  // Still one entry: the one with CI is accepted as the recorder's, so nothing is added beside it.
  EXPECT_EQ(Folder(dir).size(), 1u);
  ASSERT_TRUE(ClearRecorderAudit(dir));
  EXPECT_TRUE(Folder(dir).empty());
}

TEST_F(WatchEntriesTest, ClientEntryMatchesItsExactShapeOnly) {
  const std::string dir = "C:\\Users\\alex\\AppData\\Roaming\\Client";
  MakeFile(dir + "\\modules\\core\\index.js");
  // Set by hand with NP added: not the client entry.
  const Ace withNp{2, F(kSA | 0xF), 0x6, kWD};
  Put(dir, SeObjectType::FileObject, {withNp});
  // Type, mask and trustee all fit; NP alone makes the difference.
  EXPECT_FALSE(*HasClientAudit(dir));
  ASSERT_TRUE(SetClientAudit(dir));
  auto aces = Folder(dir);
  ASSERT_EQ(aces.size(), 2u);
  // The new entry goes after the existing explicit one, which fixes the order checked here.
  EXPECT_EQ(aces[0], withNp);
  EXPECT_EQ(aces[1], (Ace{2, F(kSA | 0xB), 0x6, kWD}));
  EXPECT_TRUE(*HasClientAudit(dir));
  // Every file and folder below inherits it; an inherited copy is never the folder's own.
  auto deep = Folder(dir + "\\modules\\core\\index.js");
  // One and not two: NP lets the hand-set entry reach the modules folder but nothing below it.
  ASSERT_EQ(deep.size(), 1u);
  EXPECT_EQ(deep[0], (Ace{2, F(kSA | kID), 0x6, kWD}));
  EXPECT_FALSE(*HasClientAudit(dir + "\\modules"));
  // Succeeds without a write, as the folder holds nothing but inherited copies.
  ASSERT_TRUE(ClearClientAudit(dir + "\\modules"));
  EXPECT_EQ(Folder(dir + "\\modules").size(), 2u);  // the copies of both folder entries stay

  ASSERT_TRUE(ClearClientAudit(dir));
  aces = Folder(dir);
  ASSERT_EQ(aces.size(), 1u);
  EXPECT_EQ(aces[0], withNp);  // never removed
  EXPECT_TRUE(Folder(dir + "\\modules\\core\\index.js").empty());

  auto missing = HasClientAudit("C:\\Users\\alex\\AppData\\Roaming\\Gone");
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
  // For folders a missing path fails on clearing too, in contrast to ClearKeyAudit.
  EXPECT_FALSE(ClearClientAudit("C:\\Users\\alex\\AppData\\Roaming\\Gone"));
  EXPECT_FALSE(SetRecorderAudit("C:\\Users\\alex\\AppData\\Roaming\\Gone"));
}

class KeyAuditTest : public WatchEntriesTest {
 protected:
  void SetUp() override {
    WatchEntriesTest::SetUp();
    sid = platform::SidOfUid(1000).str();
    // Holds no hive prefix: the functions under test add "USERS\" themselves, while direct
    // registry calls here add "HKU\".
    base = sid + "\\Software\\Classes\\ms-settings";
    ASSERT_TRUE(platform::RegCreateKey("HKU\\" + base + "\\Shell\\Open\\command"));
  }
  std::string sid, base;
};

TEST_F(KeyAuditTest, SetAndClearKeepTheSubkeyStateApart) {
  // The two differ only in CI, 0x2, the one flag that tells a key-only entry from one that covers
  // subkeys.
  const Ace plain{2, kSA, 0x2, kWD};
  const Ace withCi{2, F(kSA | 0x2), 0x2, kWD};
  Put("USERS\\" + base, SeObjectType::RegistryKey, {plain});
  ASSERT_TRUE(SetKeyAudit(base, 0x2, true));  // the entry without CI does not count
  ASSERT_TRUE(SetKeyAudit(base, 0x2, true));
  auto aces = Key(base);
  // Two calls with subkeys true add a single entry beside the plain one.
  ASSERT_EQ(aces.size(), 2u);
  EXPECT_EQ(aces[0], plain);
  EXPECT_EQ(aces[1], withCi);
  // Subkeys see the CI entry as inherited.
  auto sub = Key(base + "\\Shell\\Open\\command");
  // The plain entry has no CI and so doesn't reach the subkey. The other keeps its CI on the way
  // down, as NP is not set, which gives 0x40 | 0x2 | 0x10 = 0x52.
  ASSERT_EQ(sub.size(), 1u);
  EXPECT_EQ(sub[0], (Ace{2, F(kSA | 0x2 | kID), 0x2, kWD}));

  // With subkeys false only the plain entry goes; the next call removes the other.
  ASSERT_TRUE(ClearKeyAudit(base, 0x2, false));
  aces = Key(base);
  ASSERT_EQ(aces.size(), 1u);
  EXPECT_EQ(aces[0], withCi);
  ASSERT_TRUE(ClearKeyAudit(base, 0x2, true));
  EXPECT_TRUE(Key(base).empty());

  auto missing = SetKeyAudit(sid + "\\Software\\Nope", 0x2, false);
  // Setting on a missing key reports the error, while clearing it succeeds.
  ASSERT_THAT(missing, HasCode(codes::kFileNotFound));
  EXPECT_TRUE(ClearKeyAudit(sid + "\\Software\\Nope", 0x2, false));
}

TEST_F(KeyAuditTest, StripAndUnprotect) {
  const std::string shell = base + "\\Shell";
  ASSERT_TRUE(SetKeyAudit(base, 0x2, true));
  // Another program's inheritable entry of another mask on the watched key.
  auto now = Key(base);
  now.push_back(Ace{2, F(kSA | 0x2), 0x20000, kWD});
  Put("USERS\\" + base, SeObjectType::RegistryKey, now);
  // Shell inherits both entries, which gives the strip one to remove and one to keep.
  ASSERT_EQ(Key(shell).size(), 2u);

  auto stripped = StripInheritedKeyAudit(shell, 0x2);
  ASSERT_THAT(stripped, IsOk());
  EXPECT_TRUE(*stripped);
  auto sd = Sd("USERS\\" + shell, SeObjectType::RegistryKey);
  // Without the protection the stripped entry would come back from the parent.
  EXPECT_TRUE(sd.SaclProtected());
  ASSERT_TRUE(sd.sacl);
  ASSERT_EQ(sd.sacl->aces.size(), 1u);
  EXPECT_EQ(sd.sacl->aces[0], (Ace{2, F(kSA | 0x2), 0x20000, kWD}));  // now the key's own
  // Below the stripped key only what it passes on now arrives.
  auto below = Key(shell + "\\Open");
  ASSERT_EQ(below.size(), 1u);
  EXPECT_EQ(below[0].mask, 0x20000u);
  // Nothing of that mask inherited any more: nothing written.
  EXPECT_FALSE(*StripInheritedKeyAudit(shell, 0x2));
  // A missing key means nothing stripped, not an error.
  EXPECT_FALSE(*StripInheritedKeyAudit(sid + "\\Software\\Nope", 0x2));

  // Unprotect: a protected but non-empty SACL stays; a protected empty one inherits again; an
  // unprotected one is not touched.
  ASSERT_TRUE(platform::RegCreateKey("HKU\\" + base + "\\Empty"));
  ASSERT_TRUE(platform::RegCreateKey("HKU\\" + base + "\\Plain"));
  // Protected and empty is the one state that gets reset, so this key alone should be counted.
  Put("USERS\\" + base + "\\Empty", SeObjectType::RegistryKey, {}, true);
  EXPECT_TRUE(Key(base + "\\Empty").empty());
  auto out = UnprotectKeyAudits(base);
  EXPECT_FALSE(out.Err);
  // Of the subkeys Shell, Empty and Plain, Shell is protected but has an entry and Plain was never
  // protected, so one change remains.
  EXPECT_EQ(out.Changed, 1);
  auto empty = Sd("USERS\\" + base + "\\Empty", SeObjectType::RegistryKey);
  EXPECT_FALSE(empty.SaclProtected());
  ASSERT_TRUE(empty.sacl);
  EXPECT_EQ(empty.sacl->aces.size(), 2u);  // the watched key's entries flow in again
  EXPECT_TRUE(Sd("USERS\\" + shell, SeObjectType::RegistryKey).SaclProtected());
  // Empty is no longer protected after the first run, so a second one finds nothing to do.
  EXPECT_EQ(UnprotectKeyAudits(base).Changed, 0);

  auto gone = UnprotectKeyAudits(sid + "\\Software\\Nope");
  EXPECT_EQ(gone.Changed, 0);
  EXPECT_FALSE(gone.Err);
}

}  // namespace
}  // namespace veq::winsec
