#include "platform/testing/small_disk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/child_process.h"
#include "platform/testing/host_files.h"

namespace veq::testing {
namespace {

// errno of a new file's first one-byte write on the disk, 0 when it was written.
int newFileWrite(const std::string& host, const std::string& name) {
  const int fd = ::open((host + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const int err = ::write(fd, "x", 1) == 1 ? 0 : errno;
  ::close(fd);
  return err;
}

// A filled disk stays full, also when files removed from it were still open and are closed after
// the fill (a cache holding a replaced file, another process), until the filler goes.
TEST(SmallDiskTest, AFilledDiskStaysFullUntilItsFillerGoes) {
  if (!RunningAsRoot()) GTEST_SKIP() << "mounting a disk needs root";
  // Holds a removed file of two pages on the disk from before the fill; lets it go when destroyed.
  using Holder = std::function<std::shared_ptr<void>(const std::string& file)>;
  struct Case {
    const char* name;
    Holder hold;
  } cases[] = {
      {"nothing held", [](const std::string&) { return std::shared_ptr<void>(); }},
      {"held by this process",
       [](const std::string& file) -> std::shared_ptr<void> {
         const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
         EXPECT_GE(fd, 0) << std::strerror(errno);
         return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
       }},
      {"held by another process",
       [](const std::string& file) -> std::shared_ptr<void> {
         auto child = std::make_shared<ChildProcess>();
         EXPECT_TRUE(child->Start({"/bin/sh", "-c", "exec 3<\"$0\"; echo ready; exec cat", file}));
         EXPECT_EQ(child->ReadLine(), "ready");
         return std::shared_ptr<void>(nullptr, [child](void*) { child->KillGroup(); });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SmallDisk disk(1 << 20);
    if (disk.host().empty()) GTEST_SKIP() << disk.why();
    const std::string removed = disk.host() + "/removed";
    std::ofstream(removed, std::ios::binary) << std::string(8192, 'r');
    auto holder = c.hold(removed);
    ASSERT_TRUE(std::filesystem::remove(removed));

    const std::string filler = disk.Fill();
    holder.reset();
    EXPECT_EQ(newFileWrite(disk.host(), "probe"), ENOSPC) << "room came back after the fill";

    ASSERT_TRUE(std::filesystem::remove(filler));
    EXPECT_EQ(newFileWrite(disk.host(), "after"), 0) << "no room once the filler is gone";
  }
}

}  // namespace
}  // namespace veq::testing
