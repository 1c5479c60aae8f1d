// Confined folder handles over openat2, and folder listings read with statx.
#include "platform/rooted.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/codec.h"
#include "platform/linux/oserror.h"
#include "platform/linux/shadow_store.h"
#include "platform/machine.h"

namespace veq::platform {
namespace {

// The attribute model the native file layer keeps in extended attributes.
constexpr const char* kTagXattr = "user.veq.reparse";
constexpr const char* kAttrXattr = "user.veq.attributes";
constexpr const char* kCreatedXattr = "trusted.veq.created";  // see ntfile.cpp
// Read when the trusted attribute is absent or empty. Linux shows trusted attributes just to
// processes with CAP_SYS_ADMIN, so an ordinary process depends on this one.
constexpr const char* kCreatedUserXattr = "user.veq.created";

// Turns a Unix time into 100-nanosecond ticks on the FILETIME scale. For 1 s and 250 ns it gives
// 10000000 + 2 + kFiletimeUnixEpoch; the remaining 50 ns are dropped.
std::int64_t ticks(const statx_timestamp& t) {
  return t.tv_sec * 10000000 + static_cast<std::int64_t>(t.tv_nsec / 100) + kFiletimeUnixEpoch;
}

// The default argument reads errno at the moment of the call, so call this before anything else
// that can change errno, or pass the saved value.
Error osError(std::string_view op, std::string_view name, int err = errno) {
  // Leaving the folder through a link or into another volume is a reparse point where none is allowed.
  if (err == EXDEV || err == ELOOP)
    return Error(fmt::format("{} {}: it leads through a link or into another volume", op, name),
                 codes::kStopLoopingReparse);
  return linux_impl::OsError(op, name, err);
}

// A relative Windows path as the host spells it; an absolute one, or one with "..", is refused.
Result<std::string> relative(std::string_view rel) {
  std::string out;
  for (char c : rel) out += c == '\\' ? '/' : c;
  // The path goes to the kernel as a C string, which would end at the zero: "a", zero, "b" would
  // silently open "a".
  if (out.find('\0') != std::string::npos) return Fail("a name holds a zero character", codes::kBadPathname);
  // The second test catches drive forms such as "C:\x" and "C:x", whose second character is the
  // colon.
  if (out.starts_with("/") || (out.size() >= 2 && out[1] == ':'))
    return Fail(fmt::format("{} is not a path inside the folder", rel), codes::kAccessDenied);
  std::size_t start = 0;
  // Compares whole components, so "a..b" passes while "a\..\b" is refused although it would end up
  // inside the folder. At the last component end equals the length, and start = end + 1 ends the
  // loop.
  while (start <= out.size()) {
    auto end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(start, end - start) == "..")
      return Fail(fmt::format("{} leads out of the folder", rel), codes::kAccessDenied);
    start = end + 1;
  }
  // An empty path means the folder itself, which the kernel wants spelled as ".".
  if (out.empty()) out.push_back('.');
  return out;
}

// Opens a name below dirfd and lets the kernel enforce the confinement on the whole path, not just
// on the last name. Returns the descriptor, or -1 with errno set; links and mount crossings come
// back as ELOOP and EXDEV, which osError maps to a reparse error.
long confinedOpen(int dirfd, const std::string& name, std::uint64_t flags, std::uint64_t mode) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 rejects a nonzero mode with EINVAL unless the flags create a file, so callers that
  // don't create pass 0.
  how.mode = mode;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
  long fd;
  do fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  while (fd < 0 && errno == EINTR);
  return fd;
}

int fdOf(const FileHandle& h) { return static_cast<int>(h.native()); }

// The folder that holds the last name of `rel`, opened under the handle, and that last name.
struct Parent {
  FileHandle dir;
  std::string name;
};
// The calls that make, link, rename or remove a name take no confinement flags like those of
// openat2. So the folder part is resolved by confinedOpen, and the caller then acts on one plain
// name relative to that descriptor, which leaves no further path to resolve.
Result<Parent> parentOf(const FileHandle& folder, std::string_view rel) {
  auto r = relative(rel);
  if (!r) return Fail(r.error());
  // Trailing separators are dropped first: "a\b\" becomes "a/b", which splits into folder "a" and
  // name "b". A lone "b" has "." as its folder. The slash is never at position 0, because relative
  // refuses absolute paths, so the folder part is not empty.
  std::string p = *r;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  // The folder itself can't be the target of these calls, as it has no name below the handle; ""
  // and "a\." end here.
  if (name.empty() || name == ".") return Fail(fmt::format("{} names no file", rel), codes::kInvalidParameter);
  long fd = confinedOpen(fdOf(folder), dir, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return Fail(osError("open", rel));
  return Parent{FileHandle::Adopt(fd), name};
}

// For calls that want a descriptor of the target itself. The last name goes through confinedOpen
// too, so parentOf isn't needed.
Result<FileHandle> openUnder(const FileHandle& folder, std::string_view rel, std::uint64_t flags, std::uint64_t mode) {
  auto r = relative(rel);
  if (!r) return Fail(r.error());
  long fd = confinedOpen(fdOf(folder), *r, flags, mode);
  if (fd < 0) return Fail(osError("open", rel));
  return FileHandle::Adopt(fd);
}

std::optional<std::string> xattrAt(int dirfd, const char* name, const char* attr) {
  // Extended attributes are read through the entry's own descriptor, never by following a link.
  int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // A descriptor opened with O_PATH can't be given to fgetxattr, so the value is read through its
  // /proc path, which leads to the very entry that was opened.
  std::string proc = fmt::format("/proc/self/fd/{}", fd);
  // The values read here are short numbers in text form. A longer one fails with ERANGE and counts
  // as absent.
  char buf[64];
  ssize_t n = ::getxattr(proc.c_str(), attr, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Attributes as the native file layer reports them, plus a mounted volume as a mount point.
struct Attrs {
  std::uint32_t attrs = 0;
  std::optional<std::int64_t> created;
};
// Combines what statx says with the stored attributes. The caller passes hasXattrs so that entries
// without model attributes cost no further opens; created stays unset unless an attribute holds a
// time.
Attrs attributesAt(int dirfd, const char* name, const struct statx& sx, bool hasXattrs) {
  Attrs a;
  bool link = S_ISLNK(sx.stx_mode);
  a.attrs = S_ISDIR(sx.stx_mode) ? kAttrDirectory : kAttrArchive;
  if (link) {
    struct stat target;
    // This fstatat follows the link, just to learn whether it leads to a folder. A dangling link
    // fails here and keeps kAttrArchive. Links return at once, without a look at stored
    // attributes.
    if (::fstatat(dirfd, name, &target, 0) == 0 && S_ISDIR(target.st_mode)) a.attrs = kAttrDirectory;
    a.attrs |= kAttrReparsePoint;
    return a;
  }
  // Read-only means that nobody has a write bit: mode 0444 qualifies, 0644 does not.
  if ((sx.stx_mode & 0222) == 0) a.attrs |= kAttrReadonly;
  // The mask says whether the kernel reports this attribute at all; without that test a clear bit
  // could also mean unknown.
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
    a.attrs |= kAttrReparsePoint;
  if (!hasXattrs) return a;
  // An attribute that is missing, empty or not a hexadecimal number counts as 0, so it adds no
  // bits.
  auto hex = [&](const char* attr) -> std::uint32_t {
    auto v = xattrAt(dirfd, name, attr);
    return v && !v->empty() ? codec::ParseNumber<std::uint32_t>(*v, 16).value_or(0) : 0;
  };
  if (hex(kTagXattr) != 0) a.attrs |= kAttrReparsePoint;
  a.attrs |= hex(kAttrXattr);
  auto c = xattrAt(dirfd, name, kCreatedXattr);
  if (!c || c->empty()) c = xattrAt(dirfd, name, kCreatedUserXattr);
  if (c && !c->empty()) a.created = std::strtoll(c->c_str(), nullptr, 10);
  return a;
}

#ifndef SYS_listxattrat
#define SYS_listxattrat 465  // the same number on every architecture but alpha (Linux 6.13)
#endif

// The names of the entry's extended attributes, the link itself at the last step; -1 and errno
// when they can't be read. Asked of the folder's descriptor in one call where the kernel can
// (a folder listing asks it of every entry), else through the descriptor's /proc path.
ssize_t listXattrsAt(int dirfd, const char* name, char* buf, std::size_t size) {
  // Shared by all threads and set once, so that a long listing doesn't repeat a call known to
  // fail. Relaxed order is enough because the flag guards no other data; at worst another thread
  // makes the failing call once more.
  static std::atomic<bool> noAt{false};
  if (!noAt.load(std::memory_order_relaxed)) {
    long n = ::syscall(SYS_listxattrat, dirfd, name, AT_SYMLINK_NOFOLLOW, buf, size);
    // An older kernel says ENOSYS; a container's system-call filter that doesn't know the call
    // says EPERM, which listing attributes never does otherwise.
    if (n >= 0 || (errno != ENOSYS && errno != EPERM)) return n;
    noAt.store(true, std::memory_order_relaxed);
  }
  std::string proc = fmt::format("/proc/self/fd/{}/{}", dirfd, name);
  return ::llistxattr(proc.c_str(), buf, size);
}

// Whether the entry carries any extended attribute of the model (one call for most files).
bool hasModelXattrs(int dirfd, const char* name) {
  char buf[1024];
  ssize_t n = listXattrsAt(dirfd, name, buf, sizeof buf);
  // ERANGE means the names don't fit in the buffer. The answer is then yes, and the caller looks
  // up the attributes by name; other errors count as having none.
  if (n < 0) return errno == ERANGE;
  // The kernel returns the names back to back, each ended by a zero. After "user.a", of 6
  // characters, the next name starts at index 7.
  for (ssize_t i = 0; i < n;) {
    std::string_view a(buf + i);
    if (a.starts_with("user.veq.") || a.starts_with("trusted.veq.")) return true;
    i += static_cast<ssize_t>(a.size()) + 1;
  }
  return false;
}

// Looks at the entry itself, not at a link's target. Birth time is a request that a file system
// may not meet, so callers test STATX_BTIME in stx_mask before using it.
bool statxAt(int dirfd, const char* name, struct statx& sx) {
  return ::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                 STATX_BASIC_STATS | STATX_BTIME, &sx) == 0;
}

std::uint32_t volumeSerialOf(const FileHandle& folder, const std::string& host) {
  // A folder inside a snapshot belongs to the volume the snapshot copies, as a shadow copy's files
  // keep their volume's serial number and file IDs.
  if (auto letter = linux_impl::ShadowDriveOfHost(host)) {
    if (auto root = OpenForAttributes(fmt::format("{}:\\", *letter)))
      if (auto info = GetFileInformationByHandle(*root)) return info->VolumeSerialNumber;
    // 0 stands for a serial number that could not be found out; the listing goes on without it.
    return 0;
  }
  auto info = GetFileInformationByHandle(folder);
  return info ? info->VolumeSerialNumber : 0;
}

}  // namespace

// Gives the handle that the Rooted calls resolve their names under. O_NOFOLLOW covers the last
// name of the path alone, so links earlier in it are still followed.
Result<FileHandle> OpenRootedFolder(std::string_view path) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path));
  return FileHandle::Adopt(fd);
}

Result<FileHandle> RootedOpen(const FileHandle& folder, std::string_view rel) {
  // Without O_NONBLOCK, opening a FIFO for reading would hang until some process opened it for
  // writing.
  return openUnder(folder, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
}

Result<FileHandle> RootedOpenFolder(const FileHandle& folder, std::string_view rel) {
  return openUnder(folder, rel, O_RDONLY | O_DIRECTORY, 0);
}

Result<FileHandle> RootedCreate(const FileHandle& folder, std::string_view rel) {
  // O_EXCL makes the call fail when the name exists in any form, a link included, so a handle from
  // here belongs to a newly made file.
  return openUnder(folder, rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

Status RootedMkdir(const FileHandle& folder, std::string_view rel) {
  auto p = parentOf(folder, rel);
  if (!p) return Fail(p.error());
  if (::mkdirat(fdOf(p->dir), p->name.c_str(), 0700) != 0) return Fail(osError("mkdir", rel));
  return {};
}

Status RootedLink(const FileHandle& folder, std::string_view from, std::string_view to) {
  auto a = parentOf(folder, from);
  if (!a) return Fail(a.error());
  auto b = parentOf(folder, to);
  if (!b) return Fail(b.error());
  // With flags 0 linkat doesn't follow a link in the last name: it links the link itself. An
  // existing target name is an error, not replaced.
  if (::linkat(fdOf(a->dir), a->name.c_str(), fdOf(b->dir), b->name.c_str(), 0) != 0) return Fail(osError("link", to));
  return {};
}

Status RootedRemove(const FileHandle& folder, std::string_view rel) {
  auto p = parentOf(folder, rel);
  if (!p) return Fail(p.error());
  struct stat st;
  if (::fstatat(fdOf(p->dir), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(osError("remove", rel));
  // unlinkat needs AT_REMOVEDIR for a folder and refuses it for anything else, hence the look
  // beforehand. A folder with entries is refused; RootedRemoveAll is the call for those.
  int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(fdOf(p->dir), p->name.c_str(), flags) != 0) return Fail(osError("remove", rel));
  return {};
}

Result<FileHandle> RootedAppend(const FileHandle& folder, std::string_view rel) {
  auto f = openUnder(folder, rel, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (!f) return Fail(f.error());
  struct stat st;
  if (::fstat(fdOf(*f), &st) != 0) return Fail(osError("open", rel));
  // Checked on the open descriptor, so the answer is about the file that will be written. A link
  // count above 1 means the same file also has another name, and appending would change it there
  // too.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return Fail(fmt::format("open {}: not a plain file of its own", rel), codes::kAccessDenied);
  return f;
}

namespace {
// Empties the folder `fd` and everything below it, each name relative to its own folder.
Status emptyFolder(int fd, std::string_view shown) {
  // closedir closes the descriptor that the stream was built on, so the stream gets a duplicate
  // and fd stays usable for the removals below.
  DIR* d = ::fdopendir(::dup(fd));
  if (!d) return Fail(osError("list", shown));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  // The names were collected before the first removal, because changing a folder while readdir
  // walks it can make entries be missed.
  for (const auto& n : names) {
    // Opening as a folder without following links decides the branch: a real folder is emptied and
    // then removed, while a file or a link fails to open and is unlinked by name. A link's target
    // is left alone. One descriptor stays open for each level of depth.
    int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) {
      Status s = emptyFolder(sub, shown);
      ::close(sub);
      if (!s) return s;
      // ENOENT means that someone else removed the entry first, which is the wanted end state.
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Fail(osError("remove", shown));
    } else if (::unlinkat(fd, n.c_str(), 0) != 0 && errno != ENOENT) {
      return Fail(osError("remove", shown));
    }
  }
  return {};
}
}  // namespace

Status RootedRemoveAll(const FileHandle& folder, std::string_view rel) {
  auto p = parentOf(folder, rel);
  // A missing parent folder counts as success, like a missing last name below, so calling this
  // twice is fine.
  if (!p) return Is(p.error(), codes::kFileNotFound) || Is(p.error(), codes::kPathNotFound) ? Status{} : Fail(p.error());
  int sub = ::openat(fdOf(p->dir), p->name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub >= 0) {
    Status s = emptyFolder(sub, rel);
    ::close(sub);
    if (!s) return s;
    if (::unlinkat(fdOf(p->dir), p->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Fail(osError("remove", rel));
    return {};
  }
  if (::unlinkat(fdOf(p->dir), p->name.c_str(), 0) != 0 && errno != ENOENT) return Fail(osError("remove", rel));
  return {};
}

Status RootedSetTimes(const FileHandle& folder, std::string_view rel, const Time& access, const Time& write) {
  auto p = parentOf(folder, rel);
  if (!p) return Fail(p.error());
  // utimensat expects the access time first and the modification time second.
  timespec ts[2] = {{access.Unix(), access.Nanos()}, {write.Unix(), write.Nanos()}};
  if (::utimensat(fdOf(p->dir), p->name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) return Fail(osError("set times", rel));
  return {};
}

Result<RootedFacts> RootedLstat(const FileHandle& folder, std::string_view rel) {
  auto p = parentOf(folder, rel);
  if (!p) return Fail(p.error());
  struct statx sx {};
  if (!statxAt(fdOf(p->dir), p->name.c_str(), sx)) return Fail(osError("look up", rel));
  auto a = attributesAt(fdOf(p->dir), p->name.c_str(), sx, hasModelXattrs(fdOf(p->dir), p->name.c_str()));
  RootedFacts f;
  f.Dir = S_ISDIR(sx.stx_mode);
  // A file marked as a reparse point is not reported as regular, although its size is still given.
  f.Regular = S_ISREG(sx.stx_mode) && !(a.attrs & kAttrReparsePoint);
  f.Size = S_ISREG(sx.stx_mode) ? static_cast<std::int64_t>(sx.stx_size) : 0;
  f.Mod = FromFiletime(ticks(sx.stx_mtime));
  // A stored creation time wins over the file system's birth time. With neither, Birth keeps its
  // default.
  if (a.created) {
    f.Birth = FromFiletime(*a.created);
  } else if (sx.stx_mask & STATX_BTIME) {
    f.Birth = FromFiletime(ticks(sx.stx_btime));
  }
  f.Attrs = a.attrs;
  f.FileIndex = sx.stx_ino;
  return f;
}

Status FlushFileBuffers(const FileHandle& file) {
  if (::fsync(fdOf(file)) != 0) return Fail(osError("flush", "the file"));
  return {};
}

Status FlushVolumeOf(const FileHandle& any) {
  // syncfs writes out the whole file system that holds the handle, so any open file or folder on
  // it will do; FlushFileBuffers covers a single file.
  if (::syncfs(fdOf(any)) != 0) return Fail(osError("flush", "the disk"));
  return {};
}

// The kernel renames by name and not by descriptor, so the name is compared with the open file
// before and after the rename. Success means that `to` held that same file when it was last looked
// at; an existing `to` is an error.
Status RenameNoReplace(const FileHandle& folder, const FileHandle& file, std::string_view from, std::string_view to) {
  auto a = parentOf(folder, from);
  if (!a) return Fail(a.error());
  auto b = parentOf(folder, to);
  if (!b) return Fail(b.error());
  struct stat open {};
  if (::fstat(fdOf(file), &open) != 0) return Fail(osError("rename", from));
  // Device and inode number together identify a file; an inode number alone can repeat on another
  // volume.
  auto holds = [&](const Parent& p) {
    struct stat st;
    return ::fstatat(fdOf(p.dir), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == open.st_dev &&
           st.st_ino == open.st_ino;
  };
  if (!holds(*a)) return Fail(fmt::format("rename {}: the name no longer holds the open file", from), codes::kAccessDenied);
  if (::renameat2(fdOf(a->dir), a->name.c_str(), fdOf(b->dir), b->name.c_str(), RENAME_NOREPLACE) != 0)
    return Fail(osError("rename", from));
  if (!holds(*b)) {
    // Another file was swapped in between the look and the rename: it goes back where it was.
    (void)::renameat2(fdOf(b->dir), b->name.c_str(), fdOf(a->dir), a->name.c_str(), RENAME_NOREPLACE);
    return Fail(fmt::format("rename {}: another file took its name meanwhile", from), codes::kAccessDenied);
  }
  return {};
}

namespace {

// One entry of the folder open as `fd`; false when it is gone since the folder was read.
bool entryAt(int fd, const char* name, bool partial, DirIdEntry& entry) {
  struct statx sx {};
  if (!statxAt(fd, name, sx)) return false;
  // A link's attributes never come from beside it: it is whole at once.
  entry.Partial = partial && !S_ISLNK(sx.stx_mode);
  // In a partial entry the short circuit skips the attribute lookup. Type, size and times are
  // still filled from statx, but stored attributes and the stored creation time are missing until
  // FolderEntry reads the entry in full.
  auto a = attributesAt(fd, name, sx, !entry.Partial && hasModelXattrs(fd, name));
  entry.FileName = name;
  entry.LastWriteTime = ticks(sx.stx_mtime);
  entry.ChangeTime = ticks(sx.stx_ctime);
  entry.CreationTime = a.created ? *a.created : (sx.stx_mask & STATX_BTIME) ? ticks(sx.stx_btime) : 0;
  entry.EndOfFile = S_ISREG(sx.stx_mode) ? static_cast<std::int64_t>(sx.stx_size) : 0;
  entry.FileAttributes = a.attrs;
  entry.FileId = sx.stx_ino;
  return true;
}

}  // namespace

// A folder that can't be opened is a failed result. An error later on goes into Err of a returned
// listing, beside the entries read so far, so callers have to look at both.
Result<DirIdListing> ListFolderIds(std::string_view path, bool partial) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error().Wrap(fmt::format("open {}", path)));
  int fd = ::open(host->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(osError("open", path));
  auto folder = std::make_shared<FileHandle>(FileHandle::Adopt(fd));
  DirIdListing out;
  out.VolumeSerialNumber = volumeSerialOf(*folder, *host);
  // Partial entries are completed by name under this same open folder, so the listing shares
  // ownership of the handle.
  if (partial) out.Folder = folder;
  // The directory stream closes the duplicate, while fd belongs to the handle and is still used by
  // entryAt in the loop.
  int dfd = ::dup(fd);
  DIR* d = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!d) {
    if (dfd >= 0) ::close(dfd);
    out.Err = Fail(osError("list", path));
    return out;
  }
  for (;;) {
    // readdir returns null both at the end and on an error. Just errno tells them apart, so it has
    // to be cleared before the call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) out.Err = Fail(osError("list", path));
      break;
    }
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirIdEntry entry;
    if (entryAt(fd, e->d_name, partial, entry)) out.Entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return out;
}

Result<DirIdEntry> FolderEntry(const FileHandle& folder, std::string_view name) {
  // The length is given because a view built from the literal alone would stop at the zero and
  // leave it out of the set.
  constexpr std::string_view kSeparators("/\\\0", 3);
  if (name.empty() || name == "." || name == ".." || name.find_first_of(kSeparators) != std::string_view::npos)
    return Fail(fmt::format("{} names no entry of the folder", name), codes::kInvalidParameter);
  DirIdEntry entry;
  if (!entryAt(fdOf(folder), std::string(name).c_str(), false, entry)) return Fail(osError("look up", name));
  return entry;
}

Result<FileAttributeTagInfo> GetFolderAttributeTagInfo(const FileHandle& h) {
  auto info = GetFileAttributeTagInfo(h);
  if (!info) return info;
  struct statx sx {};
  // The empty path with AT_EMPTY_PATH asks about the handle itself. If the call fails or the
  // kernel doesn't report mount roots, the result stays as it was; a reparse tag already present
  // is kept.
  if (::statx(fdOf(h), "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) &&
      info->ReparseTag == 0) {
    info->FileAttributes |= kAttrReparsePoint;
    info->ReparseTag = kTagMountPoint;
  }
  return info;
}

}  // namespace veq::platform
