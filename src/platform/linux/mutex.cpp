// Named mutexes over flock: the kernel drops the lock when the holder dies, and the holder's
// mark in the lock file tells the next owner that the mutex was abandoned.
#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "platform/account.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/secdesc.h"

namespace veq::platform {
namespace {

// The lock file's name: letters, digits and "-" as they are, every other byte as "_" and two hex
// digits, so that different mutex names never share a file ("Global\\a.b" is not "Global\\a_b").
std::string fileName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (ok) {
      out.push_back(c);
    } else {
      out += fmt::format("_{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Whether `fd` is the file that `path` names now.
bool stillNamed(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class FlockMutex final : public NamedMutex {
 public:
  FlockMutex(std::string name, std::string path, int fd) : name_(std::move(name)), path_(std::move(path)), fd_(fd) {}
  ~FlockMutex() override {
    if (held_) (void)Release();
    close(fd_);
  }

  Result<WaitResult> Wait(std::chrono::milliseconds timeout) override {
    if (held_) return Fail("mutex " + name_ + " is already held by this handle", codes::kInvalidParameter);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::microseconds(200);
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) {
        if (stillNamed(fd_, path_)) break;
        // The file was replaced by a private one since this handle opened it: the lock is the
        // new file's.
        int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return Fail(linux_impl::OsError("wait for mutex", name_));
        close(fd_);
        fd_ = fd;
        continue;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return Fail(linux_impl::OsError("wait for mutex", name_));
      if (std::chrono::steady_clock::now() >= deadline) return WaitResult::Timeout;
      std::this_thread::sleep_for(pause);
      pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(5));
    }
    held_ = true;
    char mark = 0;
    bool abandoned = pread(fd_, &mark, 1, 0) == 1 && mark == 'H';
    if (pwrite(fd_, "H", 1, 0) != 1) {
      // The mark only serves abandonment reports; the lock itself is held.
    }
    fdatasync(fd_);
    return abandoned ? WaitResult::Abandoned : WaitResult::Acquired;
  }

  Status Release() override {
    if (!held_) return Fail("mutex " + name_ + " is not held", codes::kInvalidParameter);
    if (pwrite(fd_, "F", 1, 0) != 1) {
      // Nothing more to do: a stale mark only makes the next owner report an abandoned mutex.
    }
    held_ = false;
    if (flock(fd_, LOCK_UN) != 0) return Fail(linux_impl::OsError("release mutex", name_));
    return {};
  }

  const std::string& Name() const override { return name_; }

 private:
  std::string name_;
  std::string path_;
  int fd_;
  bool held_ = false;
};

// An elevated token carries the Administrators group: the access rules let it in when they allow
// that group. (The person's elevated program keeps the file-access part of root's powers, so it
// opens a lock file of root's as the administrators' entry lets it.)
bool adminsLetIn(std::string_view sddl) {
  if (!CurrentToken().elevated) return false;
  auto sd = ParseSddl(sddl);
  if (!sd || !sd->dacl) return false;
  for (const auto& ace : sd->dacl->aces)
    if (ace.sid == kAdministratorsSid) return ace.type == kAccessAllowedAceType;
  return false;
}

}  // namespace

Result<std::unique_ptr<NamedMutex>> OpenNamedMutex(std::string_view name, std::string_view sddl) {
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  std::string path = MachineRoot() + "/mutex/" + fileName(name);
  bool restricted = !sddl.empty();
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, restricted ? 0600 : 0666);
  if (fd < 0) return Fail(linux_impl::OsError("open mutex", name));
  if (restricted) {
    struct stat st;
    // One owned by somebody else is refused, as an access check against the descriptor would.
    const bool admin = geteuid() != 0 && adminsLetIn(sddl);
    if (fstat(fd, &st) != 0 || (st.st_uid != geteuid() && geteuid() != 0 && !admin)) {
      close(fd);
      return Fail("open mutex " + std::string(name) + ": access is denied", codes::kAccessDenied);
    }
    if ((st.st_mode & 077) != 0 || (st.st_uid != geteuid() && !admin)) {
      // A lock file left open to others by an older handle may be open in another account's
      // program, which could hold it for good: a private file takes its place, and every handle
      // of the old one moves to it at its next wait.
      close(fd);
      std::string tmp = fmt::format("{}.{}.new", path, RandomBelow(4000000000ULL));
      int nfd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (nfd < 0) return Fail(linux_impl::OsError("protect mutex", name));
      if (fchmod(nfd, 0600) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = linux_impl::OsError("protect mutex", name);
        close(nfd);
        unlink(tmp.c_str());
        return Fail(e);
      }
      fd = nfd;
    }
  }
  return std::unique_ptr<NamedMutex>(new FlockMutex(std::string(name), path, fd));
}

}  // namespace veq::platform
