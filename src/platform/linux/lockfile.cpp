/*
 * Offers Windows-style byte-range locks on top of Linux open file description locks. LockFileEx
 * and UnlockFileEx both go through ofdLock, which maps a conflict to the lock-violation code. The
 * locks belong to the open file and not to the process, so two separate opens of one file conflict
 * even within a process.
 */
#include "platform/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

Status ofdLock(const FileHandle& h, short type, bool wait, std::uint64_t offset, std::uint64_t length) {
  // The braces zero l_pid, which the F_OFD commands require to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(offset);
  fl.l_len = static_cast<off_t>(length);
  while (::fcntl(static_cast<int>(h.native()), wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) != 0) {
    // A signal can interrupt a waiting lock; that is no failure, so the request is made again.
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EACCES) return Fail("The process cannot access the file because another process has locked a portion of the file.", kErrorLockViolation);
    return Fail(linux_impl::OsError("lock", "handle"));
  }
  return {};
}

}  // namespace

Result<FileHandle> OpenAlways(std::string_view path) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  // Opened for reading and writing because a shared lock needs a readable descriptor and an
  // exclusive one a writable one. Existing content is kept.
  int fd = ::open(host->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(linux_impl::OsError("open", path));
  return FileHandle::Adopt(fd);
}

Status LockFileEx(const FileHandle& h, std::uint32_t flags, std::uint64_t offset, std::uint64_t length) {
  short type = (flags & kLockfileExclusiveLock) ? F_WRLCK : F_RDLCK;
  return ofdLock(h, type, (flags & kLockfileFailImmediately) == 0, offset, length);
}

Status UnlockFileEx(const FileHandle& h, std::uint64_t offset, std::uint64_t length) {
  return ofdLock(h, F_UNLCK, false, offset, length);
}

}  // namespace veq::platform
