/*
 * Builds a throwaway machine root on a real btrfs file system. SetUp loop-mounts an image file
 * from a temporary folder, makes drive_c a subvolume, turns quotas on, and points VEQ_MACHINE_ROOT
 * at the mount before EnsureMachine runs. TearDown unmounts the image before deleting the folder.
 * A host without root, loop devices or btrfs-progs skips the test instead of failing it.
 */
#include "platform/testing/btrfs_machine.h"

#include <grp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "platform/linux/machine_state.h"
#include "platform/linux/model.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"

namespace veq::testing {
namespace {

// The braces make the redirection cover every part of an && chain, not just its last command.
bool run(const std::string& command) { return std::system(("{ " + command + "; } >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

std::string BtrfsUnavailable() {
  if (geteuid() != 0) return "needs root to loop-mount a btrfs image";
  if (access("/dev/loop-control", F_OK) != 0) return "no loop devices on this machine";
  if (!run("command -v mkfs.btrfs") || !run("command -v btrfs")) return "btrfs-progs is not installed (scripts/deps)";
  return {};
}

BtrfsMachineFixture::BtrfsMachineFixture() = default;
BtrfsMachineFixture::~BtrfsMachineFixture() = default;

void BtrfsMachineFixture::SetUp() {
  if (auto why = BtrfsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  dir_ = MakeTempMachineRoot();
  ASSERT_FALSE(dir_.empty());
  // The people of the machine reach their own folders through it.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                         std::filesystem::perms::others_exec);
  std::string image = dir_ + "/disk.img";
  mount_ = dir_ + "/mnt";
  std::filesystem::create_directory(mount_);
  ASSERT_TRUE(run(fmt::format("truncate -s 1G '{}' && mkfs.btrfs -q '{}'", image, image))) << "mkfs.btrfs failed";
  if (!run(fmt::format("mount -o loop '{}' '{}'", image, mount_))) GTEST_SKIP() << "the btrfs image could not be loop-mounted";
  // Set right after the mount, because TearDown runs even when a later ASSERT ends SetUp early.
  mounted_ = true;
  ASSERT_TRUE(run(fmt::format("btrfs subvolume create '{}/drive_c' && btrfs quota enable '{}'", mount_, mount_)));
  if (const char* prev = std::getenv("VEQ_MACHINE_ROOT")) {
    previous_ = prev;
    hadPrevious_ = true;
  }
  machine_ = std::make_unique<platform::linux_impl::ScopedMachine>();
  setenv("VEQ_MACHINE_ROOT", mount_.c_str(), 1);
  setenv("VEQ_EMPTY_IMAGE", "1", 1);
  auto s = platform::EnsureMachine();
  ASSERT_TRUE(s) << s.error().message();
}

void BtrfsMachineFixture::TearDown() {
  if (hadPrevious_) {
    setenv("VEQ_MACHINE_ROOT", previous_.c_str(), 1);
  } else {
    unsetenv("VEQ_MACHINE_ROOT");
  }
  machine_.reset();
  // A plain unmount fails while something still holds a file open there; the lazy one then
  // detaches the tree at once, so RemoveTree does not walk into it.
  if (mounted_ && ::umount2(mount_.c_str(), 0) != 0) (void)::umount2(mount_.c_str(), MNT_DETACH);
  if (!dir_.empty()) RemoveTree(dir_);
}

}  // namespace veq::testing

namespace veq::testing {
// Groups go first: once the user id is no longer root, the process may not change them.
bool BecomeUid(unsigned uid) { return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0; }
}  // namespace veq::testing

namespace veq::testing {
// Writes past 1 MiB fail with ENOSPC.
bool MountTmpfs(const std::string& hostFolder) {
  return geteuid() == 0 && ::mount("veq-test", hostFolder.c_str(), "tmpfs", 0, "size=1m") == 0;
}
void Unmount(const std::string& hostFolder) { (void)::umount2(hostFolder.c_str(), MNT_DETACH); }
}  // namespace veq::testing
