/*
 * Writes a file from start to end through one descriptor that the writer owns. Create opens it
 * with permissions chosen by the file's kind; Write and Skip then move its end forward. Close
 * reports a failed close, while the destructor drops that error. After Close or a move native_ is
 * -1, and further calls fail with kInvalidHandle.
 */
#include "platform/filewriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

using linux_impl::OsError;

Result<FileWriter> FileWriter::Create(std::string_view path, FileKind kind, bool mustBeNew) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  mode_t mode = 0600;
  if (kind == FileKind::Program) {
    mode = 0755;
  } else if (kind == FileKind::Data) {
    // Readable by others only where the folder lets others read, as inheritance would give.
    std::string parent = host->substr(0, host->find_last_of('/'));
    // An empty parent means the file lies directly in the root. If stat fails, the file stays
    // private.
    struct stat st;
    if (stat(parent.empty() ? "/" : parent.c_str(), &st) == 0 && (st.st_mode & S_IROTH)) mode = 0644;
  }
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (mustBeNew ? O_EXCL : O_TRUNC);
  int fd = open(host->c_str(), flags, mode);
  if (fd < 0) return Fail(OsError("create", path));
  if (fchmod(fd, mode) != 0) {  // past the umask, and for a file that was there before
    // Taken before close, which may change errno.
    Error e = OsError("create", path);
    close(fd);
    return Fail(e);
  }
  return FileWriter(fd, std::string(path));
}

FileWriter::FileWriter(FileWriter&& o) noexcept : native_(o.native_), path_(std::move(o.path_)) { o.native_ = -1; }

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (native_ >= 0) close(native_);
    native_ = o.native_;
    path_ = std::move(o.path_);
    o.native_ = -1;
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (native_ >= 0) close(native_);
}

Status FileWriter::Write(std::string_view data) {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  // write may take only part of the data; the rest goes round again. After a failure, what was
  // already written stays in the file.
  while (!data.empty()) {
    ssize_t n = write(native_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path_));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileWriter::Skip(std::uint64_t n) {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  off_t at = lseek(native_, 0, SEEK_CUR);
  if (at < 0) return Fail(OsError("write", path_));
  // At offset 100 a skip of 50 makes the file 150 bytes long, bytes 100 to 149 read as zeros, and
  // the next write lands at 150.
  off_t end = at + static_cast<off_t>(n);
  // The file is written from start to end: its end is where the writer stands.
  if (ftruncate(native_, end) != 0 || lseek(native_, end, SEEK_SET) < 0) return Fail(OsError("write", path_));
  return {};
}

Status FileWriter::Flush() {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  if (fsync(native_) != 0) return Fail(OsError("flush", path_));
  return {};
}

Status FileWriter::Close() {
  if (native_ < 0) return Fail(Error("the handle is invalid", codes::kInvalidHandle));
  int fd = native_;
  // Given up before the close, so that the destructor can't close the same number again, even when
  // close fails.
  native_ = -1;
  if (close(fd) != 0) return Fail(OsError("close", path_));
  return {};
}

}  // namespace veq::platform
