/*
 * Keeps a file's security text in one extended attribute of that file, where a missing attribute
 * and an empty text mean the same: reading then gives an empty string, and writing an empty text
 * removes the attribute.
 */
#include "platform/security.h"

#include <sys/xattr.h>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

namespace {
constexpr const char* kAttr = "user.veq.sd";
}

Result<std::string> GetFileSecurity(std::string_view path) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  // Linux caps an attribute value at 64 KiB, so this buffer holds the longest one.
  char buf[65536];
  ssize_t n = lgetxattr(h->c_str(), kAttr, buf, sizeof buf);
  if (n < 0) {
    if (errno == ENODATA) return std::string();
    return Fail(linux_impl::OsError("read security of", path));
  }
  return std::string(buf, static_cast<std::size_t>(n));
}

Status SetFileSecurity(std::string_view path, std::string_view sddl) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  if (sddl.empty()) {
    if (lremovexattr(h->c_str(), kAttr) != 0 && errno != ENODATA)
      return Fail(linux_impl::OsError("set security of", path));
    return {};
  }
  if (lsetxattr(h->c_str(), kAttr, sddl.data(), sddl.size(), 0) != 0)
    return Fail(linux_impl::OsError("set security of", path));
  return {};
}

}  // namespace veq::platform
