#include "platform/testing/small_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

namespace veq::testing {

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
  for (std::size_t size : {std::size_t{1} << 20, std::size_t{4096}, std::size_t{1}}) {
    std::ofstream out(filler, std::ios::binary | std::ios::app);
    const std::string block(size, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  return filler;
}

}  // namespace veq::testing
