// Share table: one lock file per object in <root>/shares, named by device and inode. A handle
// that does not share delete keeps a shared flock on it; an open for delete, a rename or a delete
// asks for an exclusive flock without waiting. The kernel drops the locks of a process that
// dies, so a crashed holder blocks nobody.
#include "platform/linux/share_table.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/machine.h"
#include "platform/registry.h"

namespace veq::platform::linux_impl {
namespace {

std::mutex g_mu;
std::map<int, int> g_locks;  // handle descriptor -> lock file descriptor
std::atomic<bool> g_any{false};

constexpr int kHoldTries = 200;  // of 5 ms

std::string sharesDir() { return MachineRoot() + "/shares"; }

std::string lockPath(const struct stat& st) {
  return fmt::format("{}/{:x}-{:x}", sharesDir(), static_cast<unsigned long long>(st.st_dev),
                     static_cast<unsigned long long>(st.st_ino));
}

bool sameInode(int fd, const std::string& path) {
  struct stat a, b;
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void HoldNoDelete(int handleFd) {
  struct stat st;
  if (::fstat(handleFd, &st) != 0) return;
  std::string dir = sharesDir();
  if (::mkdir(dir.c_str(), 0777) == 0) ::chmod(dir.c_str(), 01777);
  std::string path = lockPath(st);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Anyone may open the file and hold it, and a hold of ours only ever waits for a prober's
    // moment: a lock not had within a second is given up, and the handle goes on without its
    // share mode rather than wait on another account's program.
    bool got = false;
    for (int pause = 0; !(got = ::flock(fd, LOCK_SH | LOCK_NB) == 0) && pause < kHoldTries; ++pause) ::usleep(5'000);
    if (!got) {
      ::close(fd);
      return;
    }
    // A prober that found the file unused may have removed it meanwhile: lock the new one.
    if (!sameInode(fd, path)) {
      ::close(fd);
      continue;
    }
    std::lock_guard lock(g_mu);
    if (auto it = g_locks.find(handleFd); it != g_locks.end()) ::close(it->second);
    g_locks[handleFd] = fd;
    g_any = true;
    return;
  }
}

void ReleaseShare(int handleFd) {
  if (!g_any) return;
  std::lock_guard lock(g_mu);
  auto it = g_locks.find(handleFd);
  if (it == g_locks.end()) return;
  ::close(it->second);
  g_locks.erase(it);
}

bool DeleteAllowed(int objectFd) {
  if (g_any) {
    std::lock_guard lock(g_mu);
    if (auto it = g_locks.find(objectFd); it != g_locks.end()) {
      // A handle's own share mode never stands in its own way: only another holder's does.
      bool allowed = ::flock(it->second, LOCK_EX | LOCK_NB) == 0;
      while (::flock(it->second, LOCK_SH) != 0 && errno == EINTR) {
      }
      return allowed;
    }
  }
  struct stat st;
  if (::fstat(objectFd, &st) != 0) return true;
  std::string path = lockPath(st);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;  // nobody ever held it
  bool allowed = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  if (allowed && sameInode(fd, path)) ::unlink(path.c_str());
  ::close(fd);
  return allowed;
}

namespace {

constexpr std::string_view kCfaKey =
    "HKLM\\SOFTWARE\\Microsoft\\Windows Defender\\Windows Defender Exploit Guard\\Controlled Folder Access";

std::vector<std::string> valueNames(const std::string& key) {
  std::vector<std::string> out;
  if (auto vals = RegValues(key))
    for (const auto& v : *vals)
      if (!v.name.empty()) out.push_back(v.name);
  return out;
}

bool inside(std::string_view path, std::string_view folder) {
  std::string p = str::FoldCase(path), f = str::FoldCase(folder);
  while (f.size() > 3 && f.ends_with("\\")) f.pop_back();
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '\\');
}

std::string selfImage() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return WinPathOf(std::string(buf, static_cast<std::size_t>(n)));
}

}  // namespace

bool FolderAccessRefuses(const std::string& winDir) {
  auto on = RegGetNumber(std::string(kCfaKey), "EnableControlledFolderAccess");
  if (!on || *on != 1) return false;
  std::vector<std::string> folders = valueNames(std::string(kCfaKey) + "\\ProtectedFolders");
  const std::string list = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
  if (auto sids = RegSubkeys(list)) {
    for (const auto& sid : *sids) {
      auto p = RegGetString(list + "\\" + sid, "ProfileImagePath");
      if (!p || p->find('%') != std::string::npos) continue;
      for (const char* sub : {"Desktop", "Documents", "Pictures", "Music", "Videos", "Favorites"})
        folders.push_back(*p + "\\" + sub);
    }
  }
  bool protectedDir = false;
  for (const auto& f : folders)
    if (inside(winDir, f)) protectedDir = true;
  if (!protectedDir) return false;
  std::string self = selfImage();
  for (const auto& app : valueNames(std::string(kCfaKey) + "\\AllowedApplications"))
    if (str::EqualFold(app, self)) return false;
  return true;
}

}  // namespace veq::platform::linux_impl
