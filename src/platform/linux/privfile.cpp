#include "platform/privfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {

using linux_impl::OsError;

namespace {

Status mkdirPrivateHost(const std::string& h) {
  struct stat st;
  if (stat(h.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", WinPathOf(h), ENOTDIR));
  }
  auto slash = h.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirPrivateHost(h.substr(0, slash)); !s) return s;
  }
  if (mkdir(h.c_str(), 0700) != 0) {
    if (errno == EEXIST) return {};
    return Fail(OsError("mkdir", WinPathOf(h)));
  }
  if (chmod(h.c_str(), 0700) != 0) return Fail(OsError("protect", WinPathOf(h)));
  return {};
}

}  // namespace

Status MkdirAllPrivate(std::string_view path) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  return mkdirPrivateHost(*h);
}

Result<FileHandle> CreatePrivateFile(std::string_view path, bool append) {
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  int fd = open(h->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? O_APPEND : O_TRUNC), 0600);
  if (fd < 0) return Fail(OsError("open", path));
  if (fchmod(fd, 0600) != 0) {
    Error e = OsError("protect", path);
    close(fd);
    return Fail(e);
  }
  return FileHandle::Adopt(fd);
}

}  // namespace veq::platform
