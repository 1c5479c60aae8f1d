// Errors as values: a message and an optional code that survives wrapping.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace veq {

// An error code: a Win32 error number, or one of the sentinels below.
using ErrorCode = std::uint32_t;

// The numbering an Error's code belongs to: Win32 error numbers (with the system's own sentinels),
// NTSTATUS values of native calls, or HRESULTs of COM calls. The same number means different
// things in each, so a code is only ever compared within its kind.
enum class CodeKind : std::uint8_t { kWin32, kNtStatus, kHResult };

// An NTSTATUS value (0 is success). Its constants live in platform/ntstatus.h.
struct NtStatus {
  std::uint32_t value = 0;
  constexpr bool ok() const { return value == 0; }
  friend constexpr bool operator==(NtStatus, NtStatus) = default;
};

// An HRESULT value (the sign bit set means failure).
struct HResult {
  std::uint32_t value = 0;
  constexpr bool failed() const { return (value & 0x80000000u) != 0; }
  friend constexpr bool operator==(HResult, HResult) = default;
};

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
  // A Win32 error number or a sentinel of the system (codes::).
  explicit Error(std::string message, ErrorCode code = codes::kNone)
      : message_(std::move(message)), code_(code) {}
  Error(std::string message, NtStatus status)
      : message_(std::move(message)), code_(status.value), kind_(CodeKind::kNtStatus) {}
  Error(std::string message, HResult hr) : message_(std::move(message)), code_(hr.value), kind_(CodeKind::kHResult) {}

  const std::string& message() const { return message_; }
  // The code's number, of whatever kind.
  ErrorCode code() const { return code_; }
  CodeKind kind() const { return kind_; }
  // The Windows error number; 0 for sentinels, plain errors and codes of the other kinds.
  ErrorCode win32() const { return kind_ == CodeKind::kWin32 && code_ < 0xE0000000 ? code_ : 0; }
  std::optional<NtStatus> ntstatus() const {
    return kind_ == CodeKind::kNtStatus ? std::optional(NtStatus{code_}) : std::nullopt;
  }
  std::optional<HResult> hresult() const {
    return kind_ == CodeKind::kHResult ? std::optional(HResult{code_}) : std::nullopt;
  }

  // "context: message", keeping the code.
  Error Wrap(std::string_view context) const { return WithMessage(fmt::format("{}: {}", context, message_)); }
  // Another message, the same code.
  Error WithMessage(std::string message) const {
    Error e = *this;
    e.message_ = std::move(message);
    return e;
  }

  friend bool operator==(const Error& a, const Error& b) {
    return a.message_ == b.message_ && a.code_ == b.code_ && a.kind_ == b.kind_;
  }

 private:
  std::string message_;
  ErrorCode code_ = codes::kNone;
  CodeKind kind_ = CodeKind::kWin32;
};

// True when the error carries the code (of its kind), also after any wrapping.
inline bool Is(const Error& err, ErrorCode code) {
  return code != codes::kNone && err.kind() == CodeKind::kWin32 && err.code() == code;
}
inline bool Is(const Error& err, NtStatus status) { return err.ntstatus() == status; }
inline bool Is(const Error& err, HResult hr) { return err.hresult() == hr; }

// A value or the error that kept it from being made. Must be used: dropping one silently loses the
// error, so a caller that means to ignore it writes `(void)call(); // why`.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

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
