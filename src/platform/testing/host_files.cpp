/*
 * Reads and changes owners, modes, links and flags of host files with direct system calls, and
 * finds fanotify groups through /proc. The simple queries report failure as a value, not an error.
 * HeldFifo and KeptFolder instead hold a state, an open FIFO or a folder flag, and undo it in
 * their destructors.
 */
#include "platform/testing/host_files.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>

#include <fmt/format.h>

namespace veq::testing {

bool RunningAsRoot() { return ::geteuid() == 0; }

std::uint32_t HostOwner(const std::string& hostPath) {
  struct stat st {};
  // Failure can't be 0 here, since that is root's id.
  if (::lstat(hostPath.c_str(), &st) != 0) return ~0u;
  return st.st_uid;
}

std::uint32_t HostGroup(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return ~0u;
  return st.st_gid;
}

std::uint64_t HostAllocated(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return 0;
  // st_blocks counts units of 512 bytes whatever the file system's block size: 8 blocks are 4096
  // bytes.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

std::uint32_t HostMode(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return 0;
  // Drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 07777;
}

bool HostChown(const std::string& hostPath, std::uint32_t uid) { return ::lchown(hostPath.c_str(), uid, uid) == 0; }

bool HostChmod(const std::string& hostPath, std::uint32_t mode) { return ::chmod(hostPath.c_str(), mode) == 0; }

bool HostMkfifo(const std::string& hostPath, std::uint32_t mode) { return ::mkfifo(hostPath.c_str(), mode) == 0; }

int FanotifyGroupsOf(std::uint32_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // A descriptor closed since the listing sets ec and is not counted.
    if (!ec && target.string() == "anon_inode:[fanotify]") ++n;
  }
  return n;
}

FanotifyWatches FanotifyWatchesOf(std::uint32_t pid, const std::string& hostPath) {
  FanotifyWatches w;
  struct stat st {};
  const bool known = ::stat(hostPath.c_str(), &st) == 0;
  // fdinfo gives inode numbers in hex. The closing space makes the match exact: "ino:1a " is not
  // found in "ino:1a3 ".
  const std::string ino = fmt::format("ino:{:x} ", st.st_ino);
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(proc / "fd", ec)) {
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[fanotify]") continue;
    ++w.groups;
    std::ifstream info(proc / "fdinfo" / e.path().filename());
    for (std::string line; std::getline(info, line);) {
      // Only marks on inodes start this way; the group's own flags line and marks on mounts are
      // passed over.
      if (!line.starts_with("fanotify ino:")) continue;
      ++w.marks;
      w.marked = w.marked || (known && line.find(ino) != std::string::npos);
    }
  }
  return w;
}

int FanotifyGroupsOnMachine() {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only the all-digit names in /proc are processes.
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
      n += FanotifyGroupsOf(static_cast<std::uint32_t>(std::stoul(name)));
  }
  return n;
}

bool HostLink(const std::string& hostPath, const std::string& newPath) {
  return ::link(hostPath.c_str(), newPath.c_str()) == 0;
}

bool ReadableAs(std::uint32_t uid, const std::string& hostPath) {
  struct stat st {};
  const bool dir = ::lstat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups are dropped before the user id, which takes away the right to change them. A refusal
    // exits with 2, which the parent reads as not readable.
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // O_NONBLOCK keeps the open of a FIFO without a writer from hanging, and O_NOFOLLOW makes a
    // link count as unreadable.
    int fd = ::open(hostPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | (dir ? O_DIRECTORY : 0));
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

HeldFifo::HeldFifo(const std::string& hostPath) {
  // Opening for both reading and writing succeeds on Linux without another side, and makes this
  // object the writer. If the path already exists, mkfifo fails and ok() stays false.
  if (::mkfifo(hostPath.c_str(), 0666) == 0) fd_ = ::open(hostPath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

HeldFifo::~HeldFifo() { Close(); }

void HeldFifo::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

KeptFolder::KeptFolder(std::string hostPath) : path_(std::move(hostPath)) { ok_ = flip(true); }

KeptFolder::~KeptFolder() {
  // The flag is cleared only if the constructor managed to set it.
  if (ok_) (void)flip(false);
}

// The append-only flag: entries may be added to the folder, none removed or renamed.
bool KeptFolder::flip(bool on) {
  int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The set call replaces all flags, so the present ones are read first and just the append bit is
  // changed.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

}  // namespace veq::testing
