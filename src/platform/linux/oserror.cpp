/*
 * Translates errno values into the Win32 codes callers compare against, and builds errors that
 * carry such a code beside a readable text.
 */
#include "platform/linux/oserror.h"

#include <cstring>

#include <fmt/format.h>

#include "platform/wts.h"  // the disk-full code

namespace veq::platform::linux_impl {

ErrorCode Win32FromErrno(int err) {
  switch (err) {
    case ENOENT: return codes::kFileNotFound;
    case ENOTDIR: return codes::kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return codes::kAccessDenied;
    case EEXIST: return codes::kAlreadyExists;
    case ENOTEMPTY: return codes::kDirNotEmpty;
    case EBUSY:
    case ETXTBSY: return codes::kSharingViolation;
    case ELOOP: return codes::kStopLoopingReparse;
    case EINVAL: return codes::kInvalidParameter;
    case ENAMETOOLONG: return codes::kBadPathname;
    case ENOMEM: return codes::kNotEnoughMemory;
    case EBADF: return codes::kInvalidHandle;
    case ETIMEDOUT: return codes::kTimeout;
    // On Linux EOPNOTSUPP has the same value, so it lands here too; a case of its own would not
    // compile.
    case ENOTSUP: return codes::kNotSupported;
    case ESRCH: return codes::kExited;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    // An unlisted errno such as EIO looks like EINVAL by its code; only the message tells them
    // apart.
    default: return codes::kInvalidParameter;
  }
}

Error OsError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)), Win32FromErrno(err));
}

}  // namespace veq::platform::linux_impl
