// A machine root on a btrfs file system of its own, where drive C: is a subvolume, so that shadow
// copies are real snapshots: a sparse image in a temporary folder, formatted, loop-mounted and
// removed again. Needs root, a loop device and btrfs-progs; without them the test is skipped,
// saying which is missing.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace veq::platform::linux_impl {
class ScopedMachine;
}  // namespace veq::platform::linux_impl

namespace veq::testing {

class BtrfsMachineFixture : public ::testing::Test {
 public:
  BtrfsMachineFixture();
  ~BtrfsMachineFixture() override;

 protected:
  void SetUp() override;
  void TearDown() override;
  // The host folder of the machine root (the mount point).
  const std::string& root() const { return mount_; }

 private:
  std::unique_ptr<platform::linux_impl::ScopedMachine> machine_;  // the test's own machine
  std::string dir_, mount_, previous_;
  bool hadPrevious_ = false, mounted_ = false;
};

// Why a btrfs machine root can't be made here; empty when it can.
std::string BtrfsUnavailable();

}  // namespace veq::testing

namespace veq::testing {
// In a forked child: gives up root for the uid (its group too); false when that fails.
bool BecomeUid(unsigned uid);
}  // namespace veq::testing

namespace veq::testing {
// Mounts an empty tmpfs on the host folder (root only); false when it can't.
bool MountTmpfs(const std::string& hostFolder);
void Unmount(const std::string& hostFolder);
}  // namespace veq::testing
