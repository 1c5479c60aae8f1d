#include "platform/testing/host_files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace veq::testing {

bool RunningAsRoot() { return ::geteuid() == 0; }

std::uint32_t HostOwner(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return ~0u;
  return st.st_uid;
}

std::uint32_t HostMode(const std::string& hostPath) {
  struct stat st {};
  if (::lstat(hostPath.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool HostChown(const std::string& hostPath, std::uint32_t uid) { return ::lchown(hostPath.c_str(), uid, uid) == 0; }

bool HostChmod(const std::string& hostPath, std::uint32_t mode) { return ::chmod(hostPath.c_str(), mode) == 0; }

}  // namespace veq::testing
