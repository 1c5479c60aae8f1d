// Errors as values: a message and an optional code that survives wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veq {

// An error code: a Win32 error number, or one of the sentinels below.
using ErrorCode = std::uint32_t;

namespace codes {
inline constexpr ErrorCode kNone = 0;
// Win32 error numbers the system tests for.
inline constexpr ErrorCode kFileNotFound = 2;
inline constexpr ErrorCode kPathNotFound = 3;
inline constexpr ErrorCode kAccessDenied = 5;
inline constexpr ErrorCode kInvalidHandle = 6;
inline constexpr ErrorCode kNotEnoughMemory = 8;
inline constexpr ErrorCode kSharingViolation = 32;
inline constexpr ErrorCode kNotSupported = 50;
inline constexpr ErrorCode kFileExists = 80;
inline constexpr ErrorCode kInvalidParameter = 87;
inline constexpr ErrorCode kInsufficientBuffer = 122;
inline constexpr ErrorCode kDirNotEmpty = 145;
inline constexpr ErrorCode kAlreadyExists = 183;
inline constexpr ErrorCode kMoreData = 234;
inline constexpr ErrorCode kWaitTimeout = 258;
inline constexpr ErrorCode kNoMoreItems = 259;
inline constexpr ErrorCode kPartialCopy = 299;
inline constexpr ErrorCode kOplockNotGranted = 300;
inline constexpr ErrorCode kCantAccessFile = 1920;
inline constexpr ErrorCode kInvalidSid = 1337;
inline constexpr ErrorCode kPrivilegeNotHeld = 1314;
inline constexpr ErrorCode kNotAllAssigned = 1300;
inline constexpr ErrorCode kCantResolveFilename = 1921;
inline constexpr ErrorCode kStopLoopingReparse = 4393;  // a reparse point was met where none is allowed
inline constexpr ErrorCode kNotAReparsePoint = 4390;
inline constexpr ErrorCode kInvalidData = 13;
inline constexpr ErrorCode kBadPathname = 161;
inline constexpr ErrorCode kNoData = 232;
inline constexpr ErrorCode kTimeout = 1460;
inline constexpr ErrorCode kNotFound = 1168;
inline constexpr ErrorCode kCancelled = 1223;
// Sentinels of the system itself, outside the Win32 range.
inline constexpr ErrorCode kExited = 0xE0000001;       // "the process has exited"
inline constexpr ErrorCode kNotInstalled = 0xE0000002;  // no settings file
inline constexpr ErrorCode kLockTimeout = 0xE0000003;   // a named lock was not had in time
inline constexpr ErrorCode kDamaged = 0xE0000004;       // a file's content does not decode
inline constexpr ErrorCode kBusy = 0xE0000005;          // a bounded pool is full
inline constexpr ErrorCode kContinuedElevated = 0xE0000020;  // the work went on in an elevated copy
}  // namespace codes

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = codes::kNone)
      : message_(std::move(message)), code_(code) {}

  const std::string& message() const { return message_; }
  ErrorCode code() const { return code_; }
  // The Windows error number, 0 for sentinels and plain errors.
  ErrorCode win32() const { return code_ < 0xE0000000 ? code_ : 0; }

  // "context: message", keeping the code.
  Error Wrap(std::string_view context) const {
    return Error(fmt::format("{}: {}", context, message_), code_);
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.code_ == b.code_;
  }

 private:
  std::string message_;
  ErrorCode code_ = codes::kNone;
};

// True when the error carries the code, also after any wrapping.
inline bool Is(const Error& err, ErrorCode code) { return code != codes::kNone && err.code() == code; }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message, ErrorCode code = codes::kNone) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// The shared error "the process has exited".
inline Error ErrExited() { return Error("the process has exited", codes::kExited); }

}  // namespace veq

template <>
struct fmt::formatter<veq::Error> : fmt::formatter<std::string_view> {
  auto format(const veq::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
