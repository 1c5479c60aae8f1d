/*
 * Checks the errno translation row by row, both directly and through the error built from it, so
 * that the two cannot drift apart.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/linux/oserror.h"

namespace veq::platform::linux_impl {
namespace {

TEST(OsError, ErrnoToWin32CaseByCase) {
  struct Case {
    std::string name;
    int err;
    ErrorCode want;
  } cases[] = {
      {"ENOENT", ENOENT, codes::kFileNotFound},
      {"ENOTDIR", ENOTDIR, codes::kPathNotFound},
      {"EACCES", EACCES, codes::kAccessDenied},
      {"EPERM", EPERM, codes::kAccessDenied},
      {"EROFS", EROFS, codes::kAccessDenied},
      {"EEXIST", EEXIST, codes::kAlreadyExists},
      {"ENOTEMPTY", ENOTEMPTY, codes::kDirNotEmpty},
      {"EBUSY", EBUSY, codes::kSharingViolation},
      {"ETXTBSY", ETXTBSY, codes::kSharingViolation},
      {"ELOOP", ELOOP, codes::kStopLoopingReparse},
      {"EINVAL", EINVAL, codes::kInvalidParameter},
      {"ENAMETOOLONG", ENAMETOOLONG, codes::kBadPathname},
      {"ENOMEM", ENOMEM, codes::kNotEnoughMemory},
      {"EBADF", EBADF, codes::kInvalidHandle},
      {"ETIMEDOUT", ETIMEDOUT, codes::kTimeout},
      {"ENOTSUP", ENOTSUP, codes::kNotSupported},
      {"ESRCH", ESRCH, codes::kExited},
      {"anything else", EIO, codes::kInvalidParameter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Win32FromErrno(c.err), c.want) << c.name;
    // The errno is passed explicitly; the default argument would take whatever errno holds at the
    // moment of the call.
    Error e = OsError("open", "C:\\x", c.err);
    EXPECT_EQ(e.code(), c.want) << c.name;
    // Only the start of the message is compared, since the rest is strerror's text, which depends
    // on the C library and the locale. The row's name is printed on failure to tell which errno
    // went wrong.
    EXPECT_TRUE(e.message().starts_with("open C:\\x: ")) << c.name << ": " << e.message();
  }
}

}  // namespace
}  // namespace veq::platform::linux_impl
