// An exclusive lock on one of the model's lock files, held for the life of the object. The kernel
// drops it when the process dies, so a crashed holder never blocks the others, and the wait for
// it is bounded, so a holder that never lets go doesn't either.
//   FileLock lock(dir + "/.lock");
//   if (!lock.ok()) return Fail(lock.failure("lock the adapters"));
//
// Lock files are readable and writable by their owner only: a file that another account can open
// is a lock that account can hold. One left open to others (made before lock files were private)
// is replaced by a private one without waiting for it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform::linux_impl {

inline constexpr std::chrono::milliseconds kLockBound{10'000};

class FileLock {
 public:
  explicit FileLock(std::string path, std::chrono::milliseconds bound = kLockBound);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Why the lock is not held, as "<doing>: ..." (the wait that ran out names the lock file).
  Error failure(std::string_view doing) const;

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool ranOut_ = false;
  std::chrono::milliseconds bound_;
};

}  // namespace veq::platform::linux_impl
