// Access lists of the secrets file. (Kept apart from the tests that use the paths package.)
#include <gtest/gtest.h>

#include "config/secrets.h"
#include "platform/fs.h"
#include "platform/secinfo.h"
#include "platform/testing/host_files.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::config {
namespace {

using ::veq::testing::IsOk;

// Where the data folder of a fresh machine is.
const std::string kDataDir = "C:\\ProgramData\\Tessivar";
// Has to name the same file as paths::SecretsFile, where SaveSecrets writes.
const std::string kSecretsPath = kDataDir + "\\secrets.json";

class SddlTest : public testing::MachineRootFixture {
 protected:
  // The base fixture sets up the machine root first; the folder is then created in it.
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(platform::MkdirAll(kDataDir));
  }
};

Secrets someSecrets() {
  Secrets s;
  s.Phone.Kind = "discord";
  s.Phone.Discord.WebhookURL = "https://discord.com/api/webhooks/12345/abcdefghijklmnopqrstuvwxyz";
  return s;
}

TEST_F(SddlTest, AccessListAndOwnerOnlyFile) {
  ASSERT_TRUE(SaveSecrets(someSecrets()));
  auto sd = platform::GetNamedSecurityInfo(kSecretsPath, platform::SeObjectType::FileObject,
                                           platform::kDaclSecurityInformation);
  ASSERT_THAT(sd, IsOk());
  // A protected list with two entries, full access for the system and for administrators, and
  // nothing inherited.
  EXPECT_EQ(platform::FormatSddl(*sd), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  ASSERT_TRUE(platform::Stat(kSecretsPath));
  // On the host, the group and other permission bits must all be clear.
  EXPECT_EQ(testing::HostMode(Host(kSecretsPath)) & 077, 0u);
  // No temporary file is left beside it.
  auto entries = platform::ReadDir(kDataDir);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) EXPECT_FALSE(e.name.ends_with(".tmp")) << e.name;
}

TEST_F(SddlTest, SetSDDLDropsInheritedEntries) {
  std::string dir = kDataDir + "\\sub";
  ASSERT_TRUE(platform::MkdirAll(dir));
  // The folder has three entries that new files inherit, the last one for ordinary users.
  ASSERT_TRUE(SetSDDL(dir, "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"));
  std::string file = dir + "\\f.txt";
  ASSERT_TRUE(platform::WriteFile(file, "x"));
  ASSERT_TRUE(SetSDDL(file, kSecretsSDDL));
  auto sd = platform::GetNamedSecurityInfo(file, platform::SeObjectType::FileObject, platform::kDaclSecurityInformation);
  ASSERT_TRUE(sd);
  ASSERT_TRUE(sd->dacl);
  // Setting the list replaces what came from the folder, so two entries are left instead of three.
  EXPECT_EQ(sd->dacl->aces.size(), 2u);
  EXPECT_EQ(platform::FormatSddl(*sd), "D:P(A;;FA;;;SY)(A;;FA;;;BA)");

  // This text is valid but names only an owner. SetSDDL has to refuse it with its own code instead
  // of applying a missing list.
  auto noDacl = SetSDDL(file, "O:SY");
  ASSERT_FALSE(noDacl);
  EXPECT_EQ(noDacl.error().code(), 4312u);
  EXPECT_FALSE(SetSDDL(file, "D:(bogus)"));
}

}  // namespace
}  // namespace veq::config
