/*
 * Checks who counts as able to change a file, using real owners, modes and extended attributes on
 * a small tree outside the machine root. The fixture builds a folder, a bin folder in it and a
 * tool file, and hands their paths over in Windows form. The main test changes one thing per case
 * and resets the tree before the next. The others follow links and ask for a missing file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/place.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using ::veq::testing::IsOk;

// A POSIX access list that lets the user write besides the usual owner, group and others.
std::string aclGranting(std::uint32_t uid, std::uint16_t maskPerm) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // Entries stand in the ascending tag order the kernel demands, and those without a user or group
  // carry the ID ~0u. The named user has 6, read and write, but the mask limits it: with mask 7 it
  // keeps 6, with mask 5 only 4, which is read.
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 6, uid}, {0x04, 5, ~0u}, {0x10, maskPerm, ~0u}, {0x20, 5, ~0u}};
  std::string out(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const auto& e : entries) {
    char b[8];
    std::memcpy(b, &e.tag, 2);
    std::memcpy(b + 2, &e.perm, 2);
    // Copied field by field into 8 bytes, so the stored form does not hang on how the struct is
    // laid out. With the 4-byte version the five entries make 44 bytes.
    std::memcpy(b + 4, &e.id, 4);
    out.append(b, 8);
  }
  return out;
}

class AdminOnlyPlaceTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "owners other than the caller need root";
    // Outside the machine root, as the host's programs are: a root-owned folder of root's own.
    base_ = std::filesystem::temp_directory_path() / ("veq-place-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left. The folders above base_
    // are judged as well, so the temporary folder must be root's, and sticky if others may write
    // to it.
    std::filesystem::remove_all(base_);
    // The modes are set explicitly afterwards, because the umask has a say in what newly made
    // folders and files get.
    std::filesystem::create_directories(base_ / "bin");
    ::chmod(base_.c_str(), 0755);
    ::chmod((base_ / "bin").c_str(), 0755);
    std::ofstream(base_ / "bin" / "tool") << "#!/bin/sh\n";
    ::chmod((base_ / "bin" / "tool").c_str(), 0755);
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when base_ was not set yet; there is then nothing
    // to remove.
    if (!base_.empty()) std::filesystem::remove_all(base_);
    MachineRootFixture::TearDown();
  }
  std::string win(const std::filesystem::path& p) const { return WinPathOf(p.string()); }

  std::filesystem::path base_;
};

TEST_F(AdminOnlyPlaceTest, APersonWhoCanChangeTheFileOrAFolderAboveItMakesItTheirs) {
  const auto bin = base_ / "bin";
  const auto tool = bin / "tool";
  struct Case {
    std::string name;
    std::function<void()> make;
    bool adminOnly;
  };
  // The cases come in pairs that differ in one detail: mode 0775 is harmless while the group is
  // root's but not when it is 1000, and a folder open to others is harmless only with the sticky
  // bit, which keeps them from renaming what is not theirs.
  const std::vector<Case> cases = {
      {"root's file in root's folders", [] {}, true},
      {"others may write the file", [&] { ::chmod(tool.c_str(), 0757); }, false},
      {"a person's group may write the file", [&] {
         ::chmod(tool.c_str(), 0775);
         (void)::chown(tool.c_str(), 0, 1000);
       }, false},
      {"root's group may write the file", [&] { ::chmod(tool.c_str(), 0775); }, true},
      {"a person owns the file", [&] { (void)::chown(tool.c_str(), 1000, 0); }, false},
      {"a person owns a folder above", [&] { (void)::chown(bin.c_str(), 1000, 1000); }, false},
      {"others may write a folder above", [&] { ::chmod(base_.c_str(), 0777); }, false},
      {"others may only add their own files to a folder above", [&] { ::chmod(base_.c_str(), 01777); }, true},
      {"an access entry lets a person write",
       [&] {
         auto acl = aclGranting(1000, 7);
         ASSERT_EQ(::setxattr(tool.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
       },
       false},
      {"the access list's mask takes the person's write away",
       [&] {
         auto acl = aclGranting(1000, 5);
         ASSERT_EQ(::setxattr(tool.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
       },
       true},
      {"a stored access list lets Users write",
       [&] {
         // The mask for Users, 0x1301bf, includes 0x2, the right to write data, so the folder is
         // not the administrators' alone.
         std::string sd = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1301bf;;;BU)";
         ASSERT_EQ(::setxattr(bin.c_str(), "user.veq.sd", sd.data(), sd.size(), 0), 0);
       },
       false},
      {"a stored access list for the administrators only",
       [&] {
         // 0x1200a9 holds only rights to read and execute, so the entry for Users does no harm.
         std::string sd = "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x1200a9;;;BU)";
         ASSERT_EQ(::setxattr(bin.c_str(), "user.veq.sd", sd.data(), sd.size(), 0), 0);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from root's own file in root's own folders.
    ::chmod(base_.c_str(), 0755);
    ::chmod(bin.c_str(), 0755);
    ::chmod(tool.c_str(), 0755);
    (void)::chown(bin.c_str(), 0, 0);
    (void)::chown(tool.c_str(), 0, 0);
    (void)::removexattr(tool.c_str(), "system.posix_acl_access");
    (void)::removexattr(bin.c_str(), "user.veq.sd");
    // Runs after the reset, so a case sees its own change and nothing left from the one before.
    c.make();
    auto own = AdminOnlyPlace(win(tool));
    ASSERT_THAT(own, IsOk());
    EXPECT_EQ(*own, c.adminOnly);
  }
}

TEST_F(AdminOnlyPlaceTest, ALinkIsJudgedByTheFileItLeadsTo) {
  std::ofstream(base_ / "theirs") << "x";
  (void)::chown((base_ / "theirs").c_str(), 1000, 1000);
  std::filesystem::create_symlink(base_ / "theirs", base_ / "bin" / "link");
  auto own = AdminOnlyPlace(win(base_ / "bin" / "link"));
  ASSERT_THAT(own, IsOk());
  // The link lies in root's folder, but its target belongs to user 1000, and the target decides.
  EXPECT_FALSE(*own);
  // A link (whose own bits let everyone write) to root's file is root's.
  std::filesystem::create_symlink(base_ / "bin" / "tool", base_ / "bin" / "alias");
  own = AdminOnlyPlace(win(base_ / "bin" / "alias"));
  ASSERT_THAT(own, IsOk());
  EXPECT_TRUE(*own);
}

TEST_F(AdminOnlyPlaceTest, AMissingFileIsAnError) {
  // This tests the Result itself, not a bool inside it: a missing file gives an error, not the
  // answer false.
  EXPECT_FALSE(AdminOnlyPlace(win(base_ / "bin" / "nothing")));
}

}  // namespace
}  // namespace veq::platform
