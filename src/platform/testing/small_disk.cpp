#include "platform/testing/small_disk.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace veq::testing {
namespace {

// A file removed from the disk while something still has it open keeps its blocks until the last
// holder closes it (the registry keeps a replaced hive open until it next reads that hive; a
// service keeps its own files), and they come free then, on a disk meant to be full. Such files
// of any process on this disk are emptied, so that their room is taken by the filler now; only
// files no name reaches any more are touched, and their holders see an empty file.
void emptyRemovedButOpen(dev_t disk) {
  namespace fs = std::filesystem;
  std::error_code ec;  // a process that ends, or closes a file, while it is looked at is passed by
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    for (fs::directory_iterator held(proc->path() / "fd", gone); !gone && held != end; held.increment(gone)) {
      const std::string path = held->path().string();
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || st.st_dev != disk || st.st_nlink != 0 || st.st_blocks == 0) continue;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      // The number may have been closed and given to another file since the look above.
      if (::fstat(fd, &st) == 0 && st.st_dev == disk && S_ISREG(st.st_mode) && st.st_nlink == 0) (void)::ftruncate(fd, 0);
      ::close(fd);
    }
  }
}

}  // namespace

SmallDisk::SmallDisk(std::uint64_t bytes) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "veq-disk-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) {
    why_ = fmt::format("mkdtemp: {}", std::strerror(errno));
    return;
  }
  dir_ = tmpl;
  std::string opts = fmt::format("size={},mode=0755", bytes);
  if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    why_ = fmt::format("mount tmpfs: {}", std::strerror(errno));
    return;
  }
  host_ = dir_;
}

SmallDisk::~SmallDisk() {
  if (!host_.empty()) ::umount2(host_.c_str(), MNT_DETACH);
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

std::string SmallDisk::Fill() const {
  const std::string filler = host_ + "/filler";
  struct stat disk;
  if (::stat(host_.c_str(), &disk) == 0) emptyRemovedButOpen(disk.st_dev);
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(size, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  return filler;
}

}  // namespace veq::testing
