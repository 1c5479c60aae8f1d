/*
 * Runs the held-file functions against real files below the fixture's root folder. Calls take
 * Windows paths, and results are then read back through the host path: C:\T\taken is
 * drive_c/T/taken below root(). The share test adds its extra drives before it creates files on
 * them.
 */
#include "platform/heldfile.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

namespace fs = std::filesystem;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

class HeldFile : public testing::MachineRootFixture {};

TEST_F(HeldFile, CreateNewNeverOpensWhatHasTheName) {
  const std::string dir = root() + "/drive_c/T";
  fs::create_directories(dir);
  std::ofstream(dir + "/taken") << "keep";
  // One link has no target and the other leads to an existing file; exclusive creation must report
  // both as existing.
  fs::create_symlink(dir + "/target", dir + "/dangling");
  fs::create_symlink(dir + "/taken", dir + "/tofile");
  for (const char* name : {"taken", "dangling", "tofile"}) {
    SCOPED_TRACE(name);
    auto h = CreateFileNew(std::string("C:\\T\\") + name, kFileWriteData | kDelete);
    ASSERT_THAT(h, HasCode(codes::kFileExists));
  }
  EXPECT_FALSE(fs::exists(dir + "/target")) << "a link is never followed to create its target";
  std::ifstream in(dir + "/taken");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

  auto h = CreateFileNew("C:\\T\\fresh.exe", kFileWriteData | kDelete);
  ASSERT_THAT(h, IsOk());
  ASSERT_TRUE(WriteHandle(*h, "bytes"));
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/fresh.exe").c_str(), &st), 0);
  // Holds under a umask that leaves these bits alone, such as 022.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(HeldFile, NetworkShares) {
  ASSERT_TRUE(AddDrive('n', kDriveRemote));
  ASSERT_TRUE(AddDrive('e', kDriveFixed));
  for (auto [path, remote] : {std::pair{"N:\\f", true}, std::pair{"E:\\f", false}, std::pair{"C:\\f", false}}) {
    SCOPED_TRACE(path);
    auto h = CreateFileNew(path, kFileWriteData);
    ASSERT_THAT(h, IsOk());
    auto got = OnNetworkShare(*h);
    // This tells only that the query worked; the answer is *got, which is false for a local drive.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, remote);
  }
}

TEST_F(HeldFile, TheMachinesTempFolderIsStickyForRoot) {
  // GetTempPath sets owner and mode only when the effective user is root.
  if (geteuid() != 0) GTEST_SKIP() << "the folder is made root's only by root";
  // Either variable, if not empty, would be returned before the machine's folder is touched.
  if (GetEnvironmentVariable("TMP") || GetEnvironmentVariable("TEMP")) GTEST_SKIP() << "TMP or TEMP set";
  auto t = GetTempPath();
  ASSERT_THAT(t, IsOk());
  EXPECT_EQ(*t, "C:\\Windows\\Temp");
  struct stat st {};
  ASSERT_EQ(::stat((root() + "/drive_c/Windows/Temp").c_str(), &st), 0);
  // The mask is 07777 because 0777 would drop the sticky bit, 01000.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace veq::platform
