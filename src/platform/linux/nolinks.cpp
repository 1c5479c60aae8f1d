// Opens below a drive's folder with openat2, or a step at a time where the kernel has no openat2.
#include "platform/linux/nolinks.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "base/strings.h"
#include "platform/machine.h"

namespace veq::platform::linux_impl {

namespace {

// The first `n` characters of `host` name `base` itself or a folder inside it.
bool under(const std::string& host, const std::string& base) {
  return host.starts_with(base) && (host.size() == base.size() || host[base.size()] == '/');
}

// Steps one name at a time: folders opened as themselves, never through a link.
int walk(int base, const std::string& rest, int flags) {
  auto parts = str::Split(rest, "/");
  int cur = ::dup(base);
  for (std::size_t i = 0; i < parts.size() && cur >= 0; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(cur);
      errno = EXDEV;
      return -1;
    }
    const bool last = i + 1 == parts.size();
    int next = last ? ::openat(cur, part.c_str(), flags | O_NOFOLLOW)
                    : ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    ::close(cur);
    // A link opened with O_PATH | O_NOFOLLOW on the way is no folder to go on from.
    if (next < 0 && !last && err == ENOTDIR) err = ELOOP;
    errno = err;
    cur = next;
  }
  return cur;
}

}  // namespace

std::string DriveBaseOf(const std::string& host) {
  const std::string root = MachineRoot();
  const std::string drives = root + "/drive_";
  if (host.size() > drives.size() && host.starts_with(drives) &&
      std::islower(static_cast<unsigned char>(host[drives.size()]))) {
    std::string base = host.substr(0, drives.size() + 1);
    if (under(host, base)) return base;
  }
  const std::string shadows = root + "/shadows/";
  if (host.starts_with(shadows)) {
    std::size_t end = shadows.size();
    while (end < host.size() && std::isdigit(static_cast<unsigned char>(host[end]))) ++end;
    std::string base = host.substr(0, end);
    if (end > shadows.size() && under(host, base)) return base;
  }
  return "/";
}

int OpenNoLinks(const std::string& host, int flags) { return OpenBeneath(DriveBaseOf(host), host, flags); }

int OpenBeneath(const std::string& given, const std::string& host, int flags) {
  const std::string base = given.empty() ? "/" : given;
  if (base != "/" && !under(host, base)) {
    errno = EXDEV;
    return -1;
  }
  std::string rest = host.size() > base.size() ? host.substr(base == "/" ? 1 : base.size() + 1) : ".";
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  if (rest.empty()) rest.push_back('.');
  int dir = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd;
  do fd = ::syscall(SYS_openat2, dir, rest.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EAGAIN);
  if (fd < 0 && errno == ENOSYS) fd = walk(dir, rest, flags | O_CLOEXEC);
  int err = errno;
  ::close(dir);
  errno = err;
  return static_cast<int>(fd);
}

}  // namespace veq::platform::linux_impl
