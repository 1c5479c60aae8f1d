// errno → Win32 error codes for the Linux implementation.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform::linux_impl {

ErrorCode Win32FromErrno(int err);
// "<op> <path>: <strerror>" with the mapped code.
Error OsError(std::string_view op, std::string_view path, int err = errno);

}  // namespace veq::platform::linux_impl
