#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/linux/oserror.h"
#include "platform/linux/staged_file.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {

using linux_impl::OsError;

namespace {

Result<std::string> host(std::string_view path) { return HostPath(path); }

std::string parentOf(const std::string& h) {
  auto pos = h.find_last_of('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return h.substr(0, pos);
}

std::string baseOf(const std::string& h) {
  auto pos = h.find_last_of('/');
  return pos == std::string::npos ? h : h.substr(pos + 1);
}

// New files and folders take the reach of their folder, as inheritance does on Windows: in a
// folder others may not list (the data folder, with its protected access list) files are private
// to the owner and folders only passable.
bool privateFolder(const std::string& dir) {
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && !(st.st_mode & S_IROTH);
}

mode_t newDirMode(const std::string& host) { return privateFolder(parentOf(host)) ? 0711 : 0755; }

Status mkdirAllHost(const std::string& h) {
  struct stat st;
  if (stat(h.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", WinPathOf(h), ENOTDIR));
  }
  if (h != "/") {
    if (auto s = mkdirAllHost(parentOf(h)); !s) return s;
  }
  if (mkdir(h.c_str(), newDirMode(h)) != 0 && errno != EEXIST) return Fail(OsError("mkdir", WinPathOf(h)));
  return {};
}

mode_t newFileMode(const std::string& host) { return privateFolder(parentOf(host)) ? 0600 : 0644; }

// Windows refuses to delete the image file of a running program (renaming it is allowed).
bool runningImage(const struct stat& file) {
  DIR* d = opendir("/proc");
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    struct stat exe;
    if (stat((std::string("/proc/") + e->d_name + "/exe").c_str(), &exe) == 0 && exe.st_dev == file.st_dev &&
        exe.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

Status writeAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OsError("write", what));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

FileInfo infoOf(const struct stat& st) {
  FileInfo fi;
  fi.isDir = S_ISDIR(st.st_mode);
  fi.isLink = S_ISLNK(st.st_mode);
  fi.size = static_cast<std::uint64_t>(st.st_size);
  fi.modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)).Local();
  return fi;
}

Status removeAllHost(const std::string& h) {
  struct stat st;
  if (lstat(h.c_str(), &st) != 0) return errno == ENOENT ? Status{} : Fail(OsError("remove", WinPathOf(h)));
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(h.c_str());
    if (!d) return Fail(OsError("open folder", WinPathOf(h)));
    std::vector<std::string> names;
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    }
    closedir(d);
    for (auto& n : names)
      if (auto s = removeAllHost(h + "/" + n); !s) return s;
    if (rmdir(h.c_str()) != 0) return Fail(OsError("remove", WinPathOf(h)));
    return {};
  }
  if (unlink(h.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", WinPathOf(h)));
  return {};
}

// "." + name + "." + digits + ".tmp": what an atomic write names its temporary file.
bool atomicTemporaryName(std::string_view n) {
  if (n.size() < 8 || n[0] != '.' || !n.ends_with(".tmp")) return false;
  std::string_view stem = n.substr(1, n.size() - 5);
  auto dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == stem.size()) return false;
  std::string_view digits = stem.substr(dot + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A temporary file of an atomic write whose writer is gone: nobody holds the lock a writer keeps on
// its temporary from making it until it has its name (a writer killed half-way lets go of it with
// its death). Removed under that lock, and only the very file locked.
bool removeIfStale(int dirfd, const std::string& name) {
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat mine, named;
  bool removed = false;
  if (fstat(fd, &mine) == 0 && S_ISREG(mine.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == mine.st_dev &&
      named.st_ino == mine.st_ino)
    removed = unlinkat(dirfd, name.c_str(), 0) == 0;
  close(fd);
  return removed;
}

std::size_t removeStaleIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (atomicTemporaryName(e->d_name)) names.emplace_back(e->d_name);
  std::size_t removed = 0;
  for (const auto& n : names)
    if (removeIfStale(dirfd(d), n)) ++removed;
  closedir(d);
  return removed;
}

// fsync of a folder: what makes a rename inside it survive a power loss.
Status flushFolder(const std::string& dir, std::string_view shown) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("flush the folder of", shown));
  Status s;
  if (fsync(fd) != 0) s = Fail(OsError("flush the folder of", shown));
  close(fd);
  return s;
}

}  // namespace

std::size_t RemoveStaleTemporaries(std::string_view folder) {
  auto h = host(folder);
  return h ? removeStaleIn(*h) : 0;
}

Result<std::string> ReadFile(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  int fd = open(h->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = OsError("read", path);
      close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

Status WriteFile(std::string_view path, std::string_view data) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  // may follow links: the system's own files, where only administrators write (a link there is
  // followed as CreateFile follows one); files others may change are written through rooted.h.
  int fd = open(h->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, newFileMode(*h));
  if (fd < 0) return Fail(OsError("open", path));
  auto s = writeAll(fd, data, std::string(path));
  if (close(fd) != 0 && s) return Fail(OsError("close", path));
  return s;
}

Status AppendFile(std::string_view path, std::string_view data) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  // may follow links: as WriteFile above.
  int fd = open(h->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, newFileMode(*h));
  if (fd < 0) return Fail(OsError("open", path));
  auto s = writeAll(fd, data, std::string(path));
  close(fd);
  return s;
}

namespace {
// A temporary file written and flushed, still open and locked: its host path and descriptor.
struct Temporary {
  std::string path;
  int fd = -1;
};

// Writes and flushes `data` to a new temporary file in `dir` named after `base`, locked from its
// making until the caller closes it (once it has its name), so that no sweep takes it for one a
// dead writer left. Nothing is left behind when it fails.
Result<Temporary> writeTemporary(const std::string& dir, const std::string& base, std::string_view data,
                                 mode_t mode, bool ownerOnly, std::string_view shown) {
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + base + "." + std::to_string(RandomBelow(4000000000ULL)) + ".tmp";
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return Fail(OsError("create temporary file for", shown));
    if (fd < 0) continue;
    // A sweep may have locked and removed it between the open and the lock: then it has no name
    // any more, and another is made.
    struct stat st;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return Fail(OsError("create temporary file for", shown, EEXIST));
  if (ownerOnly) fchmod(fd, 0600);  // the umask can only remove bits; make it exact
  Status s = writeAll(fd, data, std::string(shown));
  if (s && fsync(fd) != 0) s = Fail(OsError("flush", shown));
  if (!s) {
    unlink(tmp.c_str());
    close(fd);
    return Fail(s.error());
  }
  return Temporary{tmp, fd};
}
}  // namespace

Status WriteFileAtomic(std::string_view path, std::string_view data, AtomicOptions opts) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  std::string dir = parentOf(*h);
  if (auto s = mkdirAllHost(dir); !s) return s;
  (void)removeStaleIn(dir);  // how many is of no interest here
  auto tmp = writeTemporary(dir, baseOf(*h), data, opts.ownerOnly ? 0600 : newFileMode(*h), opts.ownerOnly, path);
  if (!tmp) return Fail(tmp.error());
  Status s;
  if (opts.beforeRename) s = opts.beforeRename();
  if (s && rename(tmp->path.c_str(), h->c_str()) != 0) s = Fail(OsError("rename", path));
  if (!s) unlink(tmp->path.c_str());
  // Closed, and so unlocked, only once the temporary has its name or is gone.
  if (close(tmp->fd) != 0 && s) s = Fail(OsError("close", path));
  if (!s) return s;
  return flushFolder(dir, path);
}

Status MkdirAll(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  return mkdirAllHost(*h);
}

Status Mkdir(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  if (mkdir(h->c_str(), newDirMode(*h)) != 0) return Fail(OsError("mkdir", path));
  return {};
}

Status RemoveFile(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  struct stat st;
  if (lstat(h->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (rmdir(h->c_str()) != 0) return Fail(OsError("remove", path));
    return {};
  }
  if (lstat(h->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) && runningImage(st))
    return Fail(Error(fmt::format("remove {}: the file is a running program", path), codes::kAccessDenied));
  if (unlink(h->c_str()) != 0) return Fail(OsError("remove", path));
  return {};
}

Status RemoveAll(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  return removeAllHost(*h);
}

Status Rename(std::string_view from, std::string_view to) {
  auto hf = host(from);
  if (!hf) return Fail(hf.error());
  auto ht = host(to);
  if (!ht) return Fail(ht.error());
  if (rename(hf->c_str(), ht->c_str()) != 0) return Fail(OsError("rename", from));
  return {};
}

Status CopyFile(std::string_view from, std::string_view to) {
  auto data = ReadFile(from);
  if (!data) return Fail(data.error());
  return WriteFile(to, *data);
}

bool Exists(std::string_view path) {
  auto h = host(path);
  if (!h) return false;
  struct stat st;
  return lstat(h->c_str(), &st) == 0;
}

Result<FileInfo> Stat(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  struct stat st;
  if (stat(h->c_str(), &st) != 0) return Fail(OsError("stat", path));
  return infoOf(st);
}

Result<FileInfo> Lstat(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  struct stat st;
  if (lstat(h->c_str(), &st) != 0) return Fail(OsError("stat", path));
  return infoOf(st);
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  DIR* d = opendir(h->c_str());
  if (!d) return Fail(OsError("open folder", path));
  std::vector<DirEntry> out;
  while (dirent* e = readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirEntry de;
    de.name = e->d_name;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      de.isDir = S_ISDIR(st.st_mode);
      de.isLink = S_ISLNK(st.st_mode);
      de.size = static_cast<std::uint64_t>(st.st_size);
      de.modified = Time::FromUnix(st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec));
    }
    out.push_back(std::move(de));
  }
  closedir(d);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Status CreateSymlink(std::string_view target, std::string_view link) {
  auto hl = host(link);
  if (!hl) return Fail(hl.error());
  std::string t(target);
  if (t.size() >= 2 && t[1] == ':') {
    auto ht = host(target);
    if (!ht) return Fail(ht.error());
    t = *ht;
  }
  if (symlink(t.c_str(), hl->c_str()) != 0) return Fail(OsError("create link", link));
  return {};
}

Status SetOwnerOnly(std::string_view path) {
  auto h = host(path);
  if (!h) return Fail(h.error());
  struct stat st;
  if (lstat(h->c_str(), &st) != 0) return Fail(OsError("stat", path));
  if (S_ISLNK(st.st_mode)) return Fail(OsError("protect", path, ELOOP));
  if (chmod(h->c_str(), S_ISDIR(st.st_mode) ? 0700 : 0600) != 0) return Fail(OsError("protect", path));
  return {};
}

namespace linux_impl {

Result<StagedFile> StagedFile::Write(std::string_view folder, std::string_view data) {
  auto h = host(folder);
  if (!h) return Fail(h.error());
  if (auto s = mkdirAllHost(*h); !s) return Fail(s.error());
  (void)removeStaleIn(*h);  // how many is of no interest here
  auto tmp = writeTemporary(*h, "staged", data, newFileMode(*h + "/staged"), false, folder);
  if (!tmp) return Fail(tmp.error());
  StagedFile f;
  f.dir_ = *h;
  f.tmp_ = std::move(tmp->path);
  f.lock_ = tmp->fd;
  return f;
}

StagedFile::StagedFile(StagedFile&& o) noexcept
    : dir_(std::move(o.dir_)), tmp_(std::exchange(o.tmp_, {})), lock_(std::exchange(o.lock_, -1)) {}

StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (!tmp_.empty()) unlink(tmp_.c_str());
    unlock();
    dir_ = std::move(o.dir_);
    tmp_ = std::exchange(o.tmp_, {});
    lock_ = std::exchange(o.lock_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() {
  if (!tmp_.empty()) unlink(tmp_.c_str());
  unlock();
}

void StagedFile::Forget() {
  tmp_.clear();
  unlock();
}

void StagedFile::unlock() {
  if (lock_ >= 0) close(lock_);
  lock_ = -1;
}

Status StagedFile::Place(std::string_view name) {
  if (tmp_.empty()) return Fail("place a staged file: already placed", codes::kInvalidParameter);
  std::string target = dir_ + "/" + std::string(name);
  if (rename(tmp_.c_str(), target.c_str()) != 0) return Fail(OsError("rename", WinPathOf(target)));
  tmp_.clear();
  unlock();
  return {};
}

}  // namespace linux_impl

}  // namespace veq::platform
