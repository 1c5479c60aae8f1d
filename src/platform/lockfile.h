// Byte-range locks on a file (LockFileEx / UnlockFileEx), held through one open handle and freed
// when that handle closes or its process dies.
//   auto f = platform::OpenAlways(path);
//   auto s = platform::LockFileEx(*f, kLockfileExclusiveLock | kLockfileFailImmediately, 0, 1);
//
// Linux stand-in: open-file-description locks, so two handles of one process exclude each other
// as they do on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timex.h"
#include "platform/ntfile.h"

namespace veq::platform {

inline constexpr std::uint32_t kLockfileFailImmediately = 0x1;
inline constexpr std::uint32_t kLockfileExclusiveLock = 0x2;
inline constexpr ErrorCode kErrorLockViolation = 33;
inline constexpr ErrorCode kErrorNotLocked = 158;

// CreateFile(GENERIC_READ | GENERIC_WRITE, all sharing, OPEN_ALWAYS) of a file that is made, when
// missing, readable and writable by its owner only.
Result<FileHandle> OpenAlways(std::string_view path);
// kErrorLockViolation when another handle holds a lock on the range and the call may not wait.
Status LockFileEx(const FileHandle& h, std::uint32_t flags, std::uint64_t offset, std::uint64_t length);
Status UnlockFileEx(const FileHandle& h, std::uint64_t offset, std::uint64_t length);

// The layer's own stores (the registry's hives, the event log's lists, the machine's records) are
// changed under locks that no other account can hold, and each wait for one is bounded. The last
// wait of this process that ran out, for the service's health list; none when every wait ended.
struct LockWaitRunOut {
  std::string Lock;  // the lock waited for
  std::chrono::milliseconds Bound{0};
  Time At;
  int Count = 0;  // waits that ran out in this process so far
};
std::optional<LockWaitRunOut> LastLockWaitRunOut();

}  // namespace veq::platform
