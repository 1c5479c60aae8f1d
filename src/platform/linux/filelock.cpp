#include "platform/linux/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/timex.h"
#include "platform/linux/oserror.h"
#include "platform/lockfile.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {
namespace {

struct RunOuts {
  std::mutex mu;
  std::optional<LockWaitRunOut> last;
};
RunOuts& runOuts() {
  static NoDestructor<RunOuts> r;  // lives for the process: a lock may be taken at exit
  return *r;
}

void noteRunOut(const std::string& path, std::chrono::milliseconds bound) {
  auto& r = runOuts();
  std::lock_guard lock(r.mu);
  int count = r.last ? r.last->Count + 1 : 1;
  r.last = LockWaitRunOut{WinPathOf(path), bound, Now(), count};
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Puts a new private lock file in place of `path`, unless the path names another file than `was`
// by now (someone replaced it already).
void replace(const std::string& path, const struct stat& was) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0 || !sameFile(now, was)) return;
  std::string tmp = fmt::format("{}.{}.new", path, RandomBelow(4000000000ULL));
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // the umask can only take bits away; make it exact
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

// Waits for the lock until the deadline: the kernel has no timed flock, so it asks again at
// growing pauses of at most 5 ms.
bool lockBy(int fd, std::chrono::steady_clock::time_point deadline, int& err) {
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      err = errno;
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      err = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
  }
}

}  // namespace

std::optional<LockWaitRunOut> LastLockWaitRunOut() {
  auto& r = runOuts();
  std::lock_guard lock(r.mu);
  return r.last;
}

namespace linux_impl {

FileLock::FileLock(std::string path, std::chrono::milliseconds bound) : path_(std::move(path)), bound_(bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int replaced = 0;
  for (;;) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      err_ = errno;
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      err_ = errno;
      ::close(fd);
      return;
    }
    // A file that others may open is never waited for: whoever opened it may hold it for good.
    // A private file takes its place, put there under the old file's lock when that is free (so
    // two replacers never race), else at once. One that can't be replaced is waited for as any.
    if (((st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) && replaced < 2) {
      (void)::flock(fd, LOCK_EX | LOCK_NB);  // had or not, the file is replaced
      replace(path_, st);
      ::close(fd);  // drops the old file's lock, if had: its waiters find it replaced
      ++replaced;
      continue;
    }
    if (!lockBy(fd, deadline, err_)) {
      ::close(fd);
      if (err_ == ETIMEDOUT) {
        ranOut_ = true;
        noteRunOut(path_, bound);
      }
      return;
    }
    // The path must still name the file locked: one replaced meanwhile locks nothing.
    struct stat now;
    if (::lstat(path_.c_str(), &now) != 0 || !sameFile(now, st)) {
      ::close(fd);
      continue;
    }
    fd_ = fd;
    err_ = 0;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Error FileLock::failure(std::string_view doing) const {
  if (ranOut_)
    return Error(fmt::format("{}: waited {} s for the lock {}, which another program holds", doing,
                             (bound_.count() + 999) / 1000, WinPathOf(path_)),
                 codes::kLockTimeout);
  return OsError(doing, WinPathOf(path_), err_);
}

}  // namespace linux_impl
}  // namespace veq::platform
