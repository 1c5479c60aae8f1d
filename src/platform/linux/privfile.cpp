#include "platform/privfile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

using linux_impl::OsError;

namespace {

Status mkdirPrivateHost(const std::string& h) {
  struct stat st;
  if (stat(h.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", WinPathOf(h), ENOTDIR));
  }
  auto slash = h.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirPrivateHost(h.substr(0, slash)); !s) return s;
  }
  if (mkdir(h.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return Fail(OsError("mkdir", WinPathOf(h)));
  }
  if (chmod(h.c_str(), 0700) != 0) return Fail(OsError("protect", WinPathOf(h)));
  return {};
}

}  // namespace

Status MkdirAllPrivate(std::string_view path) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  return mkdirPrivateHost(*h);
}

Result<FileHandle> CreatePrivateFile(std::string_view path, bool append) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  int fd = open(h->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return Fail(OsError("open", path));
  if (fchmod(fd, 0600) != 0) {
    Error e = OsError("protect", path);
    close(fd);
    return Fail(e);
  }
  return FileHandle::Adopt(fd);
}

MappedFile::~MappedFile() {
  if (bytes_) ::munmap(bytes_, size_);
}

MappedFile::MappedFile(MappedFile&& o) noexcept
    : bytes_(std::exchange(o.bytes_, nullptr)), size_(std::exchange(o.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& o) noexcept {
  if (this != &o) {
    if (bytes_) ::munmap(bytes_, size_);
    bytes_ = std::exchange(o.bytes_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

Result<MappedFile> CreatePrivateMappedFile(std::string_view path, std::size_t size) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  if (size == 0) return Fail(fmt::format("map {}: an empty view", path), codes::kInvalidParameter);
  int fd = open(h->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("open", path));
  // The view keeps the file: its descriptor is not needed once it is mapped.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (fchmod(fd, 0600) != 0) return Fail(OsError("protect", path));
  // The blocks are taken now: a store into a page the disk has no room for would end the program
  // (SIGBUS), where this fails instead.
  if (int e = posix_fallocate(fd, 0, static_cast<off_t>(size)); e != 0) return Fail(OsError("size", path, e));
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Fail(OsError("map", path));
  MappedFile m;
  m.bytes_ = static_cast<char*>(p);
  m.size_ = size;
  // Each page is written once here: a store later finds it in place, not a fault that makes it.
  std::memset(m.bytes_, 0, size);
  return m;
}

}  // namespace veq::platform
