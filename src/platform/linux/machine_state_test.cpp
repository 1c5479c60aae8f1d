#include "platform/linux/machine_state.h"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/account.h"
#include "platform/clipboard.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"

namespace veq::platform::linux_impl {
namespace {

class MachineStateTest : public testing::MachineRootFixture {
 protected:
  // Descriptors of this process open on a file of the machine's registry.
  int hiveFilesOpen() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && target.string().starts_with(root() + "/registry/")) ++n;
    }
    return n;
  }
};

// What a scope does to the model ends with its machine: the token it pretends to run under, the
// faults it sets, the hive files it keeps open; the machine before is back as it was.
TEST_F(MachineStateTest, AScopedMachineKeepsWhatItChangesToItself) {
  auto sam = AddPerson("sam", 1001);
  auto outer = CurrentMachine();
  const Sid outerUser = CurrentToken().userSid;
  ASSERT_NE(outerUser, sam.sid);
  const int filesBefore = hiveFilesOpen();
  {
    ScopedMachine inner;
    EXPECT_EQ(CurrentMachine().get(), &*inner);
    OverrideCurrentTokenForTests(TokenOfUid(1001));
    EXPECT_EQ(CurrentToken().userSid, sam.sid);
    FailClipboardSetsForTests(3);
    EXPECT_EQ(inner->failClipboardSets.load(), 3);
    EXPECT_EQ(outer->failClipboardSets.load(), 0);
    // The fresh machine reads the hive again and keeps it open.
    ASSERT_TRUE(RegGetString("HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sam.sid.str(),
                             "ProfileImagePath"));
    EXPECT_GT(hiveFilesOpen(), filesBefore);
  }
  EXPECT_EQ(CurrentMachine(), outer);
  EXPECT_EQ(CurrentToken().userSid, outerUser);
  EXPECT_EQ(hiveFilesOpen(), filesBefore);
}

}  // namespace
}  // namespace veq::platform::linux_impl
