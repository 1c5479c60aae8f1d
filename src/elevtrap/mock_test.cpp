// The look-alike folder on a stand-in machine: made, recognised, repaired and removed as the
// trap's own; a link or someone else's folder at its place is left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/ntfile.h"
#include "platform/secinfo.h"
#include "platform/testing/machine_root.h"
#include "winsec/winsec.h"

namespace veq::elevtrap {
namespace {

using ::testing::HasSubstr;

class MockTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    ASSERT_TRUE(winsec::EnablePrivilege("SeSecurityPrivilege"));
    folder = MockPath();
  }
  std::string folder;
};

TEST_F(MockTest, MadeAsTheSystemsOwnRepairedAndRemoved) {
  // The drive is the machine's, whatever this process's environment says.
  ASSERT_TRUE(platform::SetEnvironmentVariable("SystemDrive", "Q:"));
  EXPECT_EQ(SystemDrive(), "C:");
  ASSERT_TRUE(platform::RemoveEnvironmentVariable("SystemDrive"));
  EXPECT_EQ(folder, "C:\\Windows ");
  EXPECT_EQ(Mock(folder).State, MockState::Absent);
  EXPECT_FALSE(Mock(folder).Repairable);

  ASSERT_TRUE(MakeMock(folder));
  EXPECT_EQ(Mock(folder).State, MockState::Own);
  auto h = platform::OpenObjectItself(folder, platform::kReadControl);
  ASSERT_TRUE(h);
  auto tag = platform::GetFileAttributeTagInfo(*h);
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag->FileAttributes & 0x16u, 0x16u);  // directory, hidden, system
  auto want = platform::ParseSddl(detail::kMockSddl);
  ASSERT_TRUE(want);
  for (const std::string& path : {folder, folder + "\\System32"}) {
    auto sd = platform::GetNamedSecurityInfo(path, platform::SeObjectType::FileObject,
                                             platform::kOwnerSecurityInformation | platform::kDaclSecurityInformation |
                                                 platform::kSaclSecurityInformation);
    ASSERT_TRUE(sd) << path;
    EXPECT_EQ(sd->owner, platform::kLocalSystemSid) << path;
    EXPECT_TRUE(sd->DaclProtected() && sd->SaclProtected()) << path;
    EXPECT_EQ(sd->dacl, want->dacl) << path;
    EXPECT_EQ(sd->sacl, want->sacl) << path;
  }

  // Its System32 folder gone: still the trap's, to be made again.
  ASSERT_TRUE(platform::RemoveAll(folder + "\\System32"));
  EXPECT_EQ(Mock(folder).State, MockState::Absent);
  EXPECT_TRUE(Mock(folder).Repairable);
  ASSERT_TRUE(MakeMock(folder));
  EXPECT_EQ(Mock(folder).State, MockState::Own);

  // Something inside: not removed, and said so.
  ASSERT_TRUE(platform::WriteFile(folder + "\\System32\\planted.dll", "x"));
  EXPECT_FALSE(RemoveMock(folder));
  ASSERT_TRUE(platform::RemoveFile(folder + "\\System32\\planted.dll"));
  ASSERT_TRUE(RemoveMock(folder));
  EXPECT_FALSE(platform::Exists(folder));
  EXPECT_TRUE(RemoveMock(folder));  // nothing there: nothing to do
}

TEST_F(MockTest, SomeoneElsesFolderOrALinkIsLeftAlone) {
  const auto person = AddPerson("ann");
  struct Case {
    std::string name;
    std::function<void()> make;
    bool link;
    bool refused = true;  // MakeMock leaves it alone (only the system's own plain folder is taken over)
  } cases[] = {
      {"a link to the real Windows folder",
       [&] { ASSERT_TRUE(platform::CreateSymlink("C:\\Windows", folder)); }, true},
      {"a folder a person made",
       [&] {
         ASSERT_TRUE(platform::MkdirAll(folder + "\\System32"));
         platform::SecurityDescriptor sd;
         sd.owner = person.sid;
         ASSERT_TRUE(platform::SetNamedSecurityInfo(folder, platform::SeObjectType::FileObject,
                                                    platform::kOwnerSecurityInformation, sd));
       },
       false},
      {"the system's folder with another access list",
       [&] { ASSERT_TRUE(platform::MkdirAll(folder + "\\System32")); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    EXPECT_EQ(Mock(folder).State, MockState::Foreign);
    EXPECT_FALSE(Mock(folder).Repairable);
    ASSERT_TRUE(RemoveMock(folder));
    if (c.refused) {
      auto made = MakeMock(folder);
      ASSERT_FALSE(made);
      EXPECT_THAT(made.error().message(), HasSubstr("isn't VEQ's"));
    }
    auto still = platform::Lstat(folder);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->isLink, c.link);
    ASSERT_TRUE(platform::RemoveAll(folder));
  }
}

}  // namespace
}  // namespace veq::elevtrap
