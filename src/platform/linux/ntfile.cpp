/*
 * Carries out NT-style file operations on Linux descriptors: opening by name, reading facts and
 * attributes, listing, renaming, deleting and keeping named streams. Calls that take a Windows
 * path turn it into a host path with hostOf, while calls on a handle work from its descriptor,
 * often by way of /proc/self/fd. NtCreateFileEx builds on the component walk in NtCreateFile and
 * records the folder and name of what it opened in a mutex-guarded table, which deletes and
 * renames by handle consult through whereNamed. Reparse tags, extra attributes, set creation times
 * and high file ID bits live in extended attributes, large streams and oplock marks in files under
 * the machine root. Records are keyed by descriptor number, so they must be dropped before that
 * number is closed.
 */
#include "platform/ntfile.h"
#include "platform/secinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/codec.h"
#include "base/strings.h"
#include "base/timex.h"
#include "base/utf.h"
#include "platform/account.h"
#include "platform/linux/oplock_proc.h"
#include "platform/linux/oserror.h"
#include "platform/linux/share_table.h"
#include "platform/machine.h"
#include "platform/random.h"

namespace veq::platform {

using linux_impl::OsError;

namespace {

// Where a handle's object was opened: a held descriptor of its folder and its name there. Deletes
// and renames by handle act inside that folder, never through a path looked up again.
struct ParentRecord {
  // Owned by the table: a duplicate made in rememberParent and closed in forgetParent.
  int dir = -1;
  std::string name;
  // Device and inode at the time of recording. recordedParent compares them with a fresh fstat, so
  // a record left under a number that now stands for another object is not used.
  dev_t dev = 0;
  ino_t ino = 0;
};

// Keyed by descriptor number, so an entry means something only while that number stays open on the
// same object. `mu` guards `byFd`, and also the folder descriptors in it: a duplicate of one has
// to be taken under the lock.
struct ParentTable {
  std::mutex mu;
  std::unordered_map<int, ParentRecord> byFd;
};

// The static is built at the first call, which C++ makes thread-safe, so no set-up call is needed.
ParentTable& parents() {
  static ParentTable t;
  return t;
}

// Takes the entry out under the lock and closes the folder descriptor after the lock is released.
// A descriptor without a record returns early, so this may be called for handles that were never
// recorded.
void forgetParent(int fd) {
  ParentTable& t = parents();
  int dir = -1;
  {
    std::lock_guard lock(t.mu);
    auto it = t.byFd.find(fd);
    if (it == t.byFd.end()) return;
    dir = it->second.dir;
    t.byFd.erase(it);
  }
  ::close(dir);
}

// Declared early for rememberParent; the definition stands with the drive helpers.
std::string matchName(int dirfd, const std::string& name);

// Records that the object behind fd is the entry `name` of the folder dirfd (or the entry that
// name matches without regard to case), when it is.
void rememberParent(int fd, int dirfd, std::string name) {
  struct stat mine, entry;
  if (::fstat(fd, &mine) != 0) return;
  if (::fstatat(dirfd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    // The caller may have reached the entry by another case, say `Report.TXT` for a stored
    // `report.txt`. The record needs the stored spelling, because later calls such as renameat2
    // match names exactly. With no match the name comes back unchanged, the second fstatat fails
    // and nothing is recorded.
    name = matchName(dirfd, name);
    if (::fstatat(dirfd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return;
  }
  if (mine.st_dev != entry.st_dev || mine.st_ino != entry.st_ino) return;  // reached through a link
  // The caller keeps its own dirfd and may close it at once, so the record holds a duplicate.
  int dir = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return;
  // An earlier record under this number is dropped first, since overwriting it in the map would
  // leak its folder descriptor. forgetParent locks the same non-recursive mutex, so it has to run
  // before the lock below is taken.
  forgetParent(fd);
  std::lock_guard lock(parents().mu);
  parents().byFd[fd] = ParentRecord{dir, name, mine.st_dev, mine.st_ino};
}

// Hands the record of one descriptor to another one for the same object. The folder is duplicated
// under the lock, because forgetParent on another thread could close it; the lock is then let go,
// because rememberParent takes it again. rememberParent also checks that the name still leads to
// the object behind `to`, so a stale record is not copied.
void copyParent(int from, int to) {
  int dir = -1;
  std::string name;
  {
    std::lock_guard lock(parents().mu);
    auto it = parents().byFd.find(from);
    if (it == parents().byFd.end()) return;
    dir = ::fcntl(it->second.dir, F_DUPFD_CLOEXEC, 0);
    name = it->second.name;
  }
  if (dir < 0) return;
  rememberParent(to, dir, name);
  ::close(dir);
}

// A descriptor of the folder the handle was opened in and the name there, while the record still
// names this very object; nullopt otherwise.
struct HeldEntry {
  int dir = -1;  // owned by the caller
  std::string name;
};
std::optional<HeldEntry> recordedParent(int fd) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return std::nullopt;
  std::lock_guard lock(parents().mu);
  auto it = parents().byFd.find(fd);
  if (it == parents().byFd.end() || it->second.dev != mine.st_dev || it->second.ino != mine.st_ino) return std::nullopt;
  // Duplicated while the lock is held, so the table's own descriptor can't be closed in between.
  int dir = ::fcntl(it->second.dir, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return std::nullopt;
  return HeldEntry{dir, it->second.name};
}

// Declared early for RenameByHandle, which stands before the definition.
Result<HeldEntry> whereNamed(int fd, const struct stat& mine);

}  // namespace

// The share and parent records go before ::close: once the number is free, another thread's open
// may receive it, and a late clean-up would then drop the records of that new handle. A handle
// whose native_ is negative is left alone.
void FileHandle::Close() {
  if (native_ >= 0) {
    const int fd = static_cast<int>(native_);
    linux_impl::ReleaseShare(fd);
    forgetParent(fd);
    ::close(fd);
    native_ = kNone;
  }
}

namespace {

// This note and the next hold hexadecimal text, written by setHexAttr and read by hexAttr. A
// missing note stands for 0.
constexpr const char* kTagXattr = "user.veq.reparse";
constexpr const char* kAttrXattr = "user.veq.attributes";
// Upper 64 bits of the 128-bit file ID as hexadecimal text; the lower 64 are the inode number, as
// GetFileIdInfo puts them together.
constexpr const char* kIdHighXattr = "user.veq.fileid-high";
// A creation time that was set (the file system keeps its own birth time) is the system's note,
// in a trusted attribute only the system reads: in the person's view a note that no file of their
// own carries would single the file out. A writer that may not write trusted attributes (a machine
// root of a person's own) keeps it in the user attribute, where it was kept before.
constexpr const char* kCreatedXattr = "trusted.veq.created";
// Both creation notes hold the time as decimal text. factsOf asks for the trusted one first and
// looks here when that is absent or empty.
constexpr const char* kCreatedUserXattr = "user.veq.created";

// ---- NT status errors ----
std::string statusText(NtStatus st) {
  switch (st.value) {
    case ntstatus::kUnsuccessful.value: return "{Operation Failed} The requested operation was unsuccessful.";
    case ntstatus::kOplockBreakInProgress.value: return "{Oplock Break In Progress} An oplock break is in progress.";
    case ntstatus::kInvalidParameter.value: return "An invalid parameter was passed to a service or function.";
    case ntstatus::kAccessDenied.value:
      return "A process has requested access to an object, but has not been granted those access rights.";
    case ntstatus::kObjectNameInvalid.value: return "Object Name invalid.";
    case ntstatus::kObjectNameNotFound.value: return "Object Name not found.";
    case ntstatus::kObjectPathNotFound.value: return "Object Path Component was not a directory object.";
    case ntstatus::kFileIsADirectory.value:
      return "The file that was specified as a target is a directory and the caller specified that it could be "
             "anything but a directory.";
    case ntstatus::kNotADirectory.value: return "A requested opened file is not a directory.";
    case ntstatus::kNotAReparsePoint.value: return "The NTFS file or directory is not a reparse point.";
    case ntstatus::kReparsePointEncountered.value: return "The object manager encountered a reparse point while retrieving an object.";
    case ntstatus::kInvalidDeviceRequest.value: return "The specified request is not a valid operation for the target device.";
    // A status with no text above is shown by its number, padded to eight hex digits.
    default: return fmt::format("NTSTATUS 0x{:08X}", st.value);
  }
}

Error ntError(NtStatus st) { return Error(statusText(st), st); }

// `last` tells whether the failing component was the final one. For `a\b\c`, ENOENT on `b` becomes
// kObjectPathNotFound and on `c` kObjectNameNotFound. NtCreateFileEx creates an object on the
// second status alone, so this split decides whether a missing name may be made.
NtStatus statusFromErrno(int err, bool last) {
  switch (err) {
    case ENOENT: return last ? ntstatus::kObjectNameNotFound : ntstatus::kObjectPathNotFound;
    case ENOTDIR: return ntstatus::kObjectPathNotFound;
    case EACCES:
    case EPERM: return ntstatus::kAccessDenied;
    case ELOOP: return ntstatus::kReparsePointEncountered;
    case EISDIR: return ntstatus::kFileIsADirectory;
    case ENAMETOOLONG: return ntstatus::kObjectNameInvalid;
    case ENXIO:
    case ENODEV: return ntstatus::kInvalidDeviceRequest;
    // The open itself was refused as given (the kernel rejects the way it was asked for): the
    // counterpart of a Windows that rejects the don't-reparse attribute.
    case EINVAL:
    case E2BIG: return ntstatus::kInvalidParameter;
    // Anything else (out of handles or memory, an I/O error) is an ordinary failure of the open.
    default: return ntstatus::kUnsuccessful;
  }
}

// Opening or changing this path reaches the very object behind the descriptor, whatever its name
// is now. It also serves O_PATH descriptors, on which calls such as fgetxattr and fchmod fail with
// EBADF.
std::string procPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The kernel gives the object's present path, not the one it was opened by, and appends `
// (deleted)` once the name is gone; whereNamed relies on both. The result is empty when the link
// can't be read. readlink adds no terminator, so the length comes from its return value.
std::string hostOfFd(int fd) {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink(procPath(fd).c_str(), buf, PATH_MAX);
  if (n < 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Resolves links in a drive's folder so that it can be compared with paths from hostOfFd, which
// the kernel gives already resolved. A path that can't be resolved, such as one that doesn't
// exist, is returned as it came.
std::string canonical(const std::string& p) {
  char buf[PATH_MAX + 1];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

// ---- extended attributes on any handle (O_PATH ones included) ----
std::optional<std::string> xattrOfFd(int fd, const char* name) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;  // links carry none
  std::string p = procPath(fd);
  // The first call asks for the size, the second reads the value. Another process may change it in
  // between, so the string is cut to the length the second call reports.
  ssize_t n = ::getxattr(p.c_str(), name, nullptr, 0);
  if (n < 0) return std::nullopt;
  std::string v(static_cast<std::size_t>(n), '\0');
  n = ::getxattr(p.c_str(), name, v.data(), v.size());
  if (n < 0) return std::nullopt;
  v.resize(static_cast<std::size_t>(n));
  return v;
}

// A missing, empty or unparsable note counts as 0, which factsOf takes as no tag and no extra
// bits. The text `400` reads as 0x400.
std::uint32_t hexAttr(int fd, const char* name) {
  auto v = xattrOfFd(fd, name);
  if (!v || v->empty()) return 0;
  return codec::ParseNumber<std::uint32_t>(*v, 16).value_or(0);
}

// ---- drives ----
struct Drive {
  char letter = 0;
  std::string host;  // canonical host folder
  std::uint32_t type = kDriveFixed;
};

// The text is trimmed and lower-cased, so `CDROM` followed by a newline is still a CD drive. Empty
// or unfamiliar text means a fixed drive, which fits AddDrive: it keeps no .type file for that
// type.
std::uint32_t typeFromText(std::string_view t) {
  std::string s = str::ToLower(str::TrimSpace(t));
  if (s == "removable") return kDriveRemovable;
  if (s == "remote") return kDriveRemote;
  if (s == "cdrom") return kDriveCdrom;
  if (s == "ramdisk") return kDriveRamdisk;
  if (s == "unknown") return kDriveUnknown;
  return kDriveFixed;
}

// One read of at most 64 bytes, ample for the words AddDrive writes. A missing file gives the same
// empty text as an empty one.
std::string readSmall(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Takes the letter in either case. Z is the host's whole tree and C the machine's own folder, and
// both are returned without a look at the folder. Another letter is a drive just while
// `drive_<letter>`, in lower case, is a folder under the machine root; its type is read from the
// .type file beside it.
std::optional<Drive> driveOf(char letter) {
  letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  if (letter == 'Z') return Drive{'Z', "/", kDriveFixed};
  if (letter == 'C') {
    (void)EnsureMachine();  // the drive exists by name; opens under it report what is missing
    return Drive{'C', canonical(MachineRoot() + "/drive_c"), kDriveFixed};
  }
  std::string base = MachineRoot() + "/drive_" + static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  struct stat st;
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Drive{letter, canonical(base), typeFromText(readSmall(base + ".type"))};
}

// C and Z can be dereferenced untested because driveOf returns a value for both on every path.
// Nothing is cached, so a drive made by AddDrive shows up at the next call, at the price of a stat
// for each other letter.
std::vector<Drive> allDrives() {
  std::vector<Drive> out;
  for (char l = 'A'; l <= 'Z'; ++l) {
    if (l == 'C' || l == 'Z') {
      out.push_back(*driveOf(l));
      continue;
    }
    if (auto d = driveOf(l)) out.push_back(*d);
  }
  return out;
}

// The drive whose host folder holds `host` (the longest match).
std::optional<Drive> driveOfHost(const std::string& host) {
  std::optional<Drive> best;
  for (auto& d : allDrives()) {
    // Z holds any absolute path, so it is the fallback that a longer folder beats. With C at
    // /m/drive_c, the path /m/drive_c/a lies in both and C wins. The slash added to the folder
    // keeps /m/drive_c2 from counting as inside C.
    bool in = d.host == "/" ? host.starts_with("/") : (host == d.host || host.starts_with(d.host + "/"));
    if (in && (!best || d.host.size() > best->host.size())) best = d;
  }
  return best;
}

// A 32-bit FNV-1a hash of the drive letter and the device number of its folder, each fed in as
// eight bytes, low byte first. Because the letter is part of it, two drives on one file system get
// different serials. If stat fails, the zeroed struct supplies device 0.
std::uint32_t serialOf(const Drive& d) {
  struct stat st{};
  ::stat(d.host.c_str(), &st);
  std::uint32_t h = 2166136261u;
  auto mix = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      h ^= static_cast<std::uint8_t>(v >> (i * 8));
      h *= 16777619u;
    }
  };
  mix(static_cast<std::uint64_t>(d.letter));
  mix(static_cast<std::uint64_t>(st.st_dev));
  return h;
}

// C and Z have fixed volume numbers, the others count from 4 at A: E is 4 + 4, so HarddiskVolume8.
// The letter C would be 6 in that count, which stays unused, so no two letters share a number. A
// remote drive goes by its type before its letter is looked at.
std::string deviceOf(const Drive& d) {
  if (d.type == kDriveRemote) return fmt::format("\\Device\\Mup\\;{}:", d.letter);
  if (d.letter == 'C') return "\\Device\\HarddiskVolume3";
  if (d.letter == 'Z') return "\\Device\\HarddiskVolume1";
  return fmt::format("\\Device\\HarddiskVolume{}", 4 + (d.letter - 'A'));
}

// Finds `name` in the host folder, exactly or else ignoring case.
std::string matchName(int dirfd, const std::string& name) {
  // Opens the folder anew because dirfd may be an O_PATH descriptor, which can't be listed.
  // closedir closes this descriptor, and dirfd stays with the caller.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return name;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return name;
  }
  std::string found;
  std::string folded = str::FoldCase(name);
  while (dirent* e = ::readdir(d)) {
    if (str::FoldCase(e->d_name) == folded) {
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  // With no match the name goes back as asked, so the caller's next open fails with the ordinary
  // error for a missing file.
  return found.empty() ? name : found;
}

// The host path of a Windows path on any drive of the machine.
Result<std::string> hostOf(std::string_view winPath) {
  std::string p(winPath);
  for (auto& c : p)
    if (c == '/') c = '\\';
  if (p.starts_with("\\\\?\\") || p.starts_with("\\??\\")) p = p.substr(4);
  // Accepts `E:` and `E:\...`. `E:a`, which Windows reads relative to a current folder, and
  // network paths such as `\\server\share` are refused.
  if (p.size() < 2 || p[1] != ':' || !std::isalpha(static_cast<unsigned char>(p[0])) || (p.size() > 2 && p[2] != '\\'))
    return Fail("not an absolute drive path: " + std::string(winPath), codes::kBadPathname);
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
  // HostPath maps these two drives; the loop below is for drives added under other letters.
  if (letter == 'C' || letter == 'Z') return HostPath(p);
  auto d = driveOf(letter);
  if (!d) return Fail(fmt::format("drive {}: does not exist", letter), codes::kPathNotFound);
  std::string host = d->host;
  for (auto& part : str::Split(p.size() > 3 ? std::string_view(p).substr(3) : "", "\\")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // `..` takes off the last part but stops at the drive's folder, so `E:\..\..\x` is the same
      // as `E:\x`.
      if (host.size() > d->host.size()) host.resize(host.find_last_of('/'));
      continue;
    }
    // Each part is looked up in the folder reached so far to get its stored spelling. When that
    // folder can't be opened, the part is taken as typed, so a path that doesn't exist yet still
    // gets a host path.
    int dfd = ::open(host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string name = dfd >= 0 ? matchName(dfd, part) : part;
    if (dfd >= 0) ::close(dfd);
    host += "/" + name;
  }
  return host;
}

// ---- object facts ----
std::int64_t ticks(std::int64_t sec, std::uint32_t nsec) {
  // FILETIME counts in units of 100 ns, so finer detail is dropped: 1 s and 250 ns give
  // 10,000,002, plus the offset of the Unix epoch.
  return sec * 10000000 + static_cast<std::int64_t>(nsec / 100) + kFiletimeUnixEpoch;
}

// What one look at a descriptor yields. For a link, `extra` and `created` keep their defaults,
// since factsOf returns before it reads any note.
struct Facts {
  struct statx sx {};
  bool isLink = false;
  // Whether the link's target was a folder when it was looked up by name; false for a link that
  // leads nowhere.
  bool linkToDir = false;
  bool linkAbsolute = false;
  // 0 means that the object is no reparse point.
  std::uint32_t tag = 0;
  // Attribute bits that the file mode can't express; attributesOf adds them to those it derives.
  std::uint32_t extra = 0;
  std::optional<std::int64_t> created;  // a creation time that was set
};

// AT_EMPTY_PATH makes statx describe the object behind the descriptor itself, O_PATH ones
// included. A nullopt comes from a failed statx alone, with errno left for the caller to report.
std::optional<Facts> factsOf(int fd) {
  Facts f;
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &f.sx) != 0)
    return std::nullopt;
  if (S_ISLNK(f.sx.stx_mode)) {
    f.isLink = true;
    char buf[PATH_MAX + 1];
    // With an empty path, readlinkat reads the link that the descriptor itself stands for.
    ssize_t n = ::readlinkat(fd, "", buf, PATH_MAX);
    if (n > 0) f.linkAbsolute = buf[0] == '/';
    struct stat target;
    // The link's own text tells where it points; it is resolved by name, never through the handle.
    std::string host = hostOfFd(fd);
    if (n > 0) {
      std::string t(buf, static_cast<std::size_t>(n));
      if (!f.linkAbsolute) {
        // A relative target counts from the link's own folder: the link /m/drive_c/a/l with the
        // text `../b` becomes /m/drive_c/a/../b.
        auto slash = host.find_last_of('/');
        t = host.substr(0, slash == std::string::npos ? 0 : slash) + "/" + t;
      }
      f.linkToDir = ::stat(t.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
    }
    // An absolute link to a folder is presented as a junction, any other link, a dangling one
    // included, as a symbolic link. GetReparsePoint chooses its buffer layout by this tag.
    f.tag = (f.linkToDir && f.linkAbsolute) ? kTagMountPoint : kTagSymlink;
    return f;
  }
  f.tag = hexAttr(fd, kTagXattr);
  f.extra = hexAttr(fd, kAttrXattr);
  if (auto c = xattrOfFd(fd, kCreatedXattr); c && !c->empty()) {
    f.created = std::strtoll(c->c_str(), nullptr, 10);
  } else if (auto u = xattrOfFd(fd, kCreatedUserXattr); u && !u->empty()) {
    f.created = std::strtoll(u->c_str(), nullptr, 10);
    // Kept where the person reads it by an older version: moved to the system's note.
    std::string p = procPath(fd);
    // The user note is removed only after the trusted one was written, so one of the two holds the
    // time at every moment.
    if (::geteuid() == 0 && ::setxattr(p.c_str(), kCreatedXattr, u->data(), u->size(), 0) == 0)
      (void)::removexattr(p.c_str(), kCreatedUserXattr);
  }
  return f;
}

// Windows marks a link to a folder as a folder too, while a Linux link's own mode says only that
// it is a link. Hence the target decides for links.
bool factsIsDir(const Facts& f) { return f.isLink ? f.linkToDir : S_ISDIR(f.sx.stx_mode); }

// Read-only means that no write bit is set for anybody: 0444 is read-only, 0644 and 0464 are not.
// Links are left out because their mode bits say nothing about access.
std::uint32_t attributesOf(const Facts& f) {
  std::uint32_t a = factsIsDir(f) ? kAttrDirectory : kAttrArchive;
  if (f.tag != 0) a |= kAttrReparsePoint;
  if (!f.isLink && (f.sx.stx_mode & 0222) == 0) a |= kAttrReadonly;
  return a | f.extra;
}

// The mark is the mere presence of this file; device 0x801 and inode 255 give `oplocks/801-ff`.
// Named by identity and not by path, it stays with the object through renames and holds for all
// its hard links.
std::string markerOf(std::uint64_t dev, std::uint64_t ino) {
  return fmt::format("{}/oplocks/{:x}-{:x}", MachineRoot(), dev, ino);
}

// The stream name becomes part of an attribute name and of a file name under the machine root, so
// separators are refused. The explicit length 4 makes the view include the zero byte, at which a
// plain literal would end.
bool goodStream(std::string_view s) {
  return !s.empty() && s.find_first_of(std::string_view("/:\\\0", 4)) == std::string_view::npos;
}

// The file of a stream too large for an attribute, named by the owner's device and inode:
// `streams/801-ff-<stream>`.
std::string sidecarOf(std::uint64_t dev, std::uint64_t ino, std::string_view stream) {
  return fmt::format("{}/streams/{:x}-{:x}-{}", MachineRoot(), dev, ino, stream);
}

// nullopt means there is no such file, which ReadStream reports as file not found; an empty stream
// gives an empty string instead.
std::optional<std::string> sidecarStream(std::uint64_t dev, std::uint64_t ino, std::string_view stream) {
  if (stream.find('/') != std::string_view::npos) return std::nullopt;
  int fd = ::open(sidecarOf(dev, ino, stream).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// statx delivers the device number in two halves. makedev joins them, so the marker name equals
// the one SetOplockBreak builds from st_dev.
bool oplockBreak(const Facts& f) {
  std::uint64_t dev = makedev(f.sx.stx_dev_major, f.sx.stx_dev_minor);
  struct stat st;
  return ::stat(markerOf(dev, f.sx.stx_ino).c_str(), &st) == 0;
}

// Opens one name in a folder as an O_PATH descriptor, with no read access needed on the object.
// Without `follow`, a link comes back as itself: openat2 permits that for the last component when
// O_PATH and O_NOFOLLOW are both given, even under RESOLVE_NO_SYMLINKS. NtCreateFile counts on it,
// because it inspects the link before it decides what to do.
int openComponent(int dirfd, const std::string& name, bool follow) {
  if (follow) return ::openat(dirfd, name.c_str(), O_PATH | O_CLOEXEC);
  struct open_how how {};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
  // A kernel without openat2 gets plain openat. O_NOFOLLOW covers just the last component, which
  // is enough here because NtCreateFile passes one component at a time, with no slash in it.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  return static_cast<int>(fd);
}

// Re-opens the object behind an O_PATH descriptor for reading, without blocking.
int reopenForRead(int fd, bool dir) {
  // Through /proc/self/fd the same object is opened again (links there are the object itself);
  // O_NONBLOCK keeps a pipe or device from holding the open up.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (dir) flags |= O_DIRECTORY;
  int r = ::open(procPath(fd).c_str(), flags);
  if (r < 0) return r;
  int fl = ::fcntl(r, F_GETFL);
  // O_NONBLOCK was wanted for the open alone; it is cleared so that later reads wait for data as
  // usual.
  if (fl >= 0) ::fcntl(r, F_SETFL, fl & ~O_NONBLOCK);
  return r;
}

}  // namespace

// ---- drives ----
std::uint32_t GetDriveType(std::string_view rootPath) {
  // `E:` and `E:\` pass; anything longer, such as `E:\dir`, is not a root and gives
  // kDriveNoRootDir.
  if (rootPath.size() < 2 || rootPath[1] != ':' || (rootPath.size() > 2 && rootPath.substr(2) != "\\"))
    return kDriveNoRootDir;
  auto d = driveOf(rootPath[0]);
  return d ? d->type : kDriveNoRootDir;
}

Result<std::string> QueryDosDevice(char letter) {
  auto d = driveOf(letter);
  if (!d) return Fail(fmt::format("drive {}: does not exist", letter), codes::kFileNotFound);
  return deviceOf(*d);
}

// Makes the drive's folder and notes its type, and returns the canonical host folder. C and Z are
// refused because driveOf gives them fixed meanings. A folder that exists already is accepted, so
// a second call for the same letter just changes the type.
Result<std::string> AddDrive(char letter, std::uint32_t driveType) {
  letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
  if (letter < 'a' || letter > 'z' || letter == 'c' || letter == 'z')
    return Fail("not a drive letter that can be added", codes::kInvalidParameter);
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  std::string base = MachineRoot() + "/drive_" + letter;
  if (::mkdir(base.c_str(), 0755) != 0 && errno != EEXIST) return Fail(OsError("mkdir", base));
  // Indexed by the drive type number, 0 to 6; a larger number is written as unknown.
  static const char* names[] = {"unknown", "unknown", "removable", "fixed", "remote", "cdrom", "ramdisk"};
  std::string typeFile = base + ".type";
  // typeFromText reads absent text as fixed, so a file left from an earlier type must go or it
  // would still decide.
  if (driveType == kDriveFixed) {
    ::unlink(typeFile.c_str());
  } else {
    int fd = ::open(typeFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return Fail(OsError("create", typeFile));
    const char* n = driveType < 7 ? names[driveType] : "unknown";
    (void)!::write(fd, n, std::strlen(n));
    ::close(fd);
  }
  return canonical(base);
}

// ---- opens ----
Result<FileHandle> OpenForAttributes(std::string_view path) {
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  // O_PATH asks for no read permission on the file. Without O_NOFOLLOW a link at the end is
  // followed, so the handle stands for its target.
  int fd = ::open(h->c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", path));
  return FileHandle::Adopt(fd);
}

Result<FileHandle> OpenForRead(std::string_view path) {
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  // O_NONBLOCK keeps a pipe without a writer from holding up the open; the flag is cleared below
  // once the object is known to be no folder.
  int fd = ::open(h->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(OsError("open", path));
  struct stat st;
  // Linux opens a folder for reading without complaint, whereas Windows answers access denied when
  // one is opened as a file, hence the explicit EACCES.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(OsError("open", path, EACCES));
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return FileHandle::Adopt(fd);
}

// Opens an existing object below `folder`, one component at a time, and creates nothing. Each
// component is first held as itself and its facts are read; then a reparse point is kept, refused
// or followed. That way kObjDontReparse applies to each step of the name and not just to its end.
Result<FileHandle> NtCreateFile(const FileHandle& folder, std::string_view name, std::uint32_t access,
                                std::uint32_t options, std::uint32_t objectAttributes) {
  if (!folder.Valid()) return Fail(ntError(ntstatus::kInvalidParameter));
  const bool dontReparse = objectAttributes & kObjDontReparse;
  const bool caseless = objectAttributes & kObjCaseInsensitive;
  const bool openReparse = options & kFileOpenReparsePoint;

  std::vector<std::string> comps;
  if (!name.empty()) comps = str::Split(name, "\\");
  for (auto& c : comps) {
    // An empty part, as between two backslashes, makes the whole name invalid. A slash is refused
    // because Linux would take it as a separator, and `..` because it would climb out of the
    // folder. The length 3 brings the zero byte into the set.
    if (c.empty() || c == "." || c == ".." || c.find_first_of(std::string_view("/:\0", 3)) != std::string::npos)
      return Fail(ntError(ntstatus::kObjectNameInvalid));
  }

  FileHandle cur;  // owned descriptor of the current object; the folder's is borrowed
  int curfd = folder.native();
  // A name's case is matched by listing its folder: never one reached through a link, which may
  // lead into another account's private folders.
  bool throughLink = false;
  if (comps.empty()) {
    // An empty name asks for the folder itself. It is duplicated because the caller still owns the
    // borrowed descriptor, and two owners would close it twice.
    int fd = ::fcntl(curfd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(ntError(statusFromErrno(errno, true)));
    cur = FileHandle::Adopt(fd);
    curfd = fd;
  }
  for (std::size_t i = 0; i < comps.size(); ++i) {
    const bool last = i + 1 == comps.size();
    std::string comp = comps[i];
    int fd = openComponent(curfd, comp, false);
    // The exact spelling comes first, and the folder is listed only when that is missing. With
    // `DOCS` asked for and `docs` stored, matchName returns `docs` and the open is tried again.
    if (fd < 0 && errno == ENOENT && caseless && !throughLink) {
      std::string m = matchName(curfd, comp);
      if (m != comp) {
        comp = m;
        fd = openComponent(curfd, comp, false);
      }
    }
    if (fd < 0) return Fail(ntError(statusFromErrno(errno, last)));
    FileHandle next = FileHandle::Adopt(fd);
    auto f = factsOf(fd);
    if (!f) return Fail(ntError(statusFromErrno(errno, last)));
    // Three outcomes for a tagged object: the last component is kept when kFileOpenReparsePoint
    // was given, otherwise kObjDontReparse refuses it, otherwise a link is followed. A tagged
    // object that is no link has nowhere to lead and is used as it is.
    if (f->tag != 0) {
      const bool keepAsItself = last && openReparse;
      if (!keepAsItself) {
        if (dontReparse) return Fail(ntError(ntstatus::kReparsePointEncountered));
        if (f->isLink) {
          int ffd = openComponent(curfd, comp, true);
          if (ffd < 0) return Fail(ntError(statusFromErrno(errno, last)));
          next = FileHandle::Adopt(ffd);
          // Stays set for the rest of the walk, so names below the link must be spelled exactly.
          throughLink = true;
        }
      }
    }
    if (!last) {
      // Checks the object now held, which after a followed link is the target. Something that is
      // no folder in mid-name, such as `a.txt` in `a.txt\b`, makes it a path error.
      struct stat st;
      if (::fstat(next.native(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(ntError(ntstatus::kObjectPathNotFound));
    }
    // `curfd` merely borrows from `cur`, so the two have to move on together.
    cur = std::move(next);
    curfd = cur.native();
  }

  // Read anew because the facts in the loop may describe a link, while `curfd` may now hold its
  // target.
  auto f = factsOf(curfd);
  if (!f) return Fail(ntError(statusFromErrno(errno, true)));
  const bool isDir = factsIsDir(*f);
  if ((options & kFileDirectoryFile) && !isDir) return Fail(ntError(ntstatus::kNotADirectory));
  if ((options & kFileNonDirectoryFile) && isDir) return Fail(ntError(ntstatus::kFileIsADirectory));
  // A marked object refuses any open here, one for attributes alone included. Links are exempt.
  if (!f->isLink && oplockBreak(*f)) return Fail(ntError(ntstatus::kOplockBreakInProgress));
  if (access & kFileReadData) {
    if (f->isLink) return Fail(ntError(ntstatus::kInvalidDeviceRequest));
    // Reopened by descriptor and not by name, so what is read is the object that passed the checks
    // above, even if its name has gone to another file since.
    int fd = reopenForRead(curfd, S_ISDIR(f->sx.stx_mode));
    if (fd < 0) return Fail(ntError(statusFromErrno(errno, true)));
    cur = FileHandle::Adopt(fd);
  }
  return cur;
}

Result<FileHandle> OpenFileById(const FileHandle& volumeHint, std::uint64_t fileId) {
  // The hint serves only to choose the drive that is searched.
  auto d = driveOfHost(hostOfFd(volumeHint.native()));
  if (!d) return Fail("the volume is not known", codes::kInvalidParameter);
  // The stand-in volumes have no file-ID index: search the drive's tree without following links.
  std::deque<std::string> todo{d->host};
  // Counts entries seen. The limit is tested between folders, so a folder already begun is read to
  // its end and the count may pass 500,000.
  std::size_t seen = 0;
  while (!todo.empty() && seen < 500000) {
    std::string dir = std::move(todo.front());
    todo.pop_front();
    // Kernel file systems, met when the drive is Z and the search starts at `/`, hold no stored
    // files and can be endless to walk.
    if (dir == "/proc" || dir == "/sys" || dir == "/dev") continue;
    DIR* dp = ::opendir(dir.c_str());
    if (!dp) continue;
    while (dirent* e = ::readdir(dp)) {
      if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
      ++seen;
      // For the root the folder part is dropped, giving `/etc` and not `//etc`.
      std::string p = (dir == "/" ? "" : dir) + "/" + e->d_name;
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0) continue;
      if (st.st_ino == fileId) {
        ::closedir(dp);
        // lstat and O_NOFOLLOW go together: a link whose own inode matches is returned as itself,
        // not as its target.
        int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return Fail(OsError("open", p));
        return FileHandle::Adopt(fd);
      }
      if (S_ISDIR(st.st_mode)) todo.push_back(p);
    }
    ::closedir(dp);
  }
  return Fail("no file has that ID", codes::kFileNotFound);
}

// ---- information by handle ----
std::uint32_t GetFileType(const FileHandle& h) {
  struct stat st;
  if (::fstat(h.native(), &st) != 0) return kFileTypeUnknown;
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || S_ISBLK(st.st_mode)) return kFileTypeDisk;
  if (S_ISCHR(st.st_mode)) return kFileTypeChar;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return kFileTypePipe;
  return kFileTypeUnknown;
}

Result<ByHandleFileInformation> GetFileInformationByHandle(const FileHandle& h) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("get file information", "handle"));
  ByHandleFileInformation i;
  i.FileAttributes = attributesOf(*f);
  const auto& sx = f->sx;
  i.LastWriteTime = ticks(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  i.LastAccessTime = ticks(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  // Without a birth time, the change time: a file copied in gets a new one, as on Windows.
  i.CreationTime = (sx.stx_mask & STATX_BTIME) ? ticks(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                                               : ticks(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  // A creation time set through SetFileBasicInfo outranks the file system's own.
  if (f->created) i.CreationTime = *f->created;
  auto d = driveOfHost(hostOfFd(h.native()));
  i.VolumeSerialNumber = d ? serialOf(*d) : 0;
  // Linux reports a non-zero size for folders and links as well; here only a regular file has one.
  std::uint64_t size = (S_ISREG(sx.stx_mode)) ? sx.stx_size : 0;
  // Split into 32-bit halves: a size of 0x100000005 gives high 1 and low 5. The inode number is
  // split the same way below.
  i.FileSizeHigh = static_cast<std::uint32_t>(size >> 32);
  i.FileSizeLow = static_cast<std::uint32_t>(size);
  i.NumberOfLinks = sx.stx_nlink;
  i.FileIndexHigh = static_cast<std::uint32_t>(sx.stx_ino >> 32);
  i.FileIndexLow = static_cast<std::uint32_t>(sx.stx_ino);
  return i;
}

Result<FileBasicInfo> GetFileBasicInfo(const FileHandle& h) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("get file information", "handle"));
  const auto& sx = f->sx;
  FileBasicInfo b;
  b.LastWriteTime = ticks(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  b.LastAccessTime = ticks(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
  b.ChangeTime = ticks(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
  // Without a birth time the change time stands in, as in GetFileInformationByHandle, so both
  // calls report the same creation time.
  b.CreationTime = (sx.stx_mask & STATX_BTIME) ? ticks(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : b.ChangeTime;
  if (f->created) b.CreationTime = *f->created;
  b.FileAttributes = attributesOf(*f);
  return b;
}

Result<FileAttributeTagInfo> GetFileAttributeTagInfo(const FileHandle& h) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("get file information", "handle"));
  return FileAttributeTagInfo{attributesOf(*f), f->tag};
}

Result<FileIdInfo> GetFileIdInfo(const FileHandle& h) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("get file information", "handle"));
  FileIdInfo id;
  auto d = driveOfHost(hostOfFd(h.native()));
  id.VolumeSerialNumber = d ? serialOf(*d) : 0;
  std::uint64_t high = 0;
  if (auto v = xattrOfFd(h.native(), kIdHighXattr)) high = codec::ParseNumber<std::uint64_t>(*v, 16).value_or(0);
  // Both halves are stored low byte first: inode 0x0102 gives FileId[0] = 2 and FileId[1] = 1.
  // Bytes 8 to 15 hold what SetFileIdHigh noted, or zeros without a readable note.
  for (int i = 0; i < 8; ++i) {
    id.FileId[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(f->sx.stx_ino >> (8 * i));
    id.FileId[static_cast<std::size_t>(i + 8)] = static_cast<std::uint8_t>(high >> (8 * i));
  }
  return id;
}

// Fails for any handle, since these volumes keep no change journal; a caller has to manage without
// a USN.
Result<std::int64_t> ReadFileUsn(const FileHandle&) {
  return Fail("The volume change journal is not active.", 1179);
}

// Builds the buffer Windows returns for a reparse point: a 4-byte tag, a 2-byte data length, 2
// reserved bytes, then for links the name offsets and the names in UTF-16LE. An object that
// carries just a tag note gets the 8-byte header with a data length of 0.
Result<std::string> GetReparsePoint(const FileHandle& h) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("get reparse point", "handle"));
  auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  auto put16 = [](std::string& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<char>(v);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  if (!f->isLink) {
    if (f->tag == 0) return Fail("The file or directory is not a reparse point.", codes::kNotAReparsePoint);
    std::string b(8, '\0');
    put32(b, 0, f->tag);
    return b;
  }
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlinkat(h.native(), "", buf, PATH_MAX);
  if (n < 0) return Fail(OsError("get reparse point", "handle"));
  std::string target(buf, static_cast<std::size_t>(n));
  std::string sub;
  bool relative = !f->linkAbsolute;
  if (relative) {
    sub = target;
    for (auto& c : sub)
      if (c == '/') c = '\\';
  } else {
    auto d = driveOfHost(target);
    std::string rest;
    // Turns the target into a path on its drive: /m/drive_c/a with C at /m/drive_c leaves `a`, and
    // for Z just the leading slash goes. When the target is the drive's folder itself, size + 1
    // would lie past the end and substr would throw, hence the min.
    if (d) rest = target.substr(d->host == "/" ? 1 : std::min(target.size(), d->host.size() + 1));
    for (auto& c : rest)
      if (c == '/') c = '\\';
    sub = d ? fmt::format("\\??\\{}:\\{}", d->letter, rest) : "\\??\\" + target;
  }
  std::string name16 = utf::ToUtf16LE(sub);
  const bool junction = f->tag == kTagMountPoint;
  // The names begin at byte 16 for a junction and at 20 for a symbolic link, whose header has a
  // 4-byte flags field more.
  std::size_t start = junction ? 16 : 20;
  auto len = static_cast<std::uint16_t>(name16.size());
  std::string b(start, '\0');
  put32(b, 0, f->tag);
  b += name16;
  b += std::string(2, '\0');
  b += name16;  // the print name
  b += std::string(2, '\0');
  // Set after the names are in place, because it counts everything past the 8-byte header: 52 - 8
  // = 44 in that case.
  put16(b, 4, static_cast<std::uint16_t>(b.size() - 8));  // ReparseDataLength
  put16(b, 8, 0);                                           // substitute name offset
  put16(b, 10, len);                                        // substitute name length
  put16(b, 12, static_cast<std::uint16_t>(len + 2));        // print name offset
  put16(b, 14, len);                                        // print name length
  // 1 marks a relative target. In a junction the names already begin at this offset, so writing
  // here would overwrite them.
  if (!junction) put32(b, 16, relative ? 1u : 0u);
  return b;
}

Result<std::string> GetFinalPathNameByHandle(const FileHandle& h, std::uint32_t form) {
  std::string host = hostOfFd(h.native());
  if (host.empty()) return Fail(OsError("get final path", "handle"));
  auto d = driveOfHost(host);
  if (!d) return Fail("the file is on no drive", codes::kPathNotFound);
  // Works on the object's present host path, so the answer follows renames. /m/drive_e/x on a
  // fixed drive E gives `\\?\E:\x`, or `\Device\HarddiskVolume8\x` in the NT form.
  std::string rest = host.substr(d->host == "/" ? 1 : std::min(host.size(), d->host.size() + 1));
  for (auto& c : rest)
    if (c == '/') c = '\\';
  if (form == kVolumeNameNt) return deviceOf(*d) + "\\" + rest;
  return fmt::format("\\\\?\\{}:\\{}", d->letter, rest);
}

Result<Sid> GetOwnerSid(const FileHandle& h) {
  // The security model knows owners that Linux can't hold (Administrators on a root-owned file).
  auto sd = GetSecurityInfo(h, kOwnerSecurityInformation);
  if (!sd) return Fail(sd.error());
  return sd->owner;
}

Result<std::vector<DirEntryInfo>> ListDirectory(const FileHandle& folder) {
  // The caller's handle may be O_PATH, which can't be listed; a fresh open also starts at the
  // first entry and leaves the handle's own position alone.
  int fd = reopenForRead(folder.native(), true);
  if (fd < 0) return Fail(OsError("list", hostOfFd(folder.native())));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return Fail(OsError("list", "handle"));
  }
  std::vector<DirEntryInfo> out;
  while (dirent* e = ::readdir(d)) {
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    DirEntryInfo de;
    de.FileName = e->d_name;
    // Opened relative to the listed folder and without following, so the facts are the entry's
    // own. An entry that vanished meanwhile or can't be opened stays in the list with its name and
    // default fields.
    int efd = ::openat(::dirfd(d), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (efd >= 0) {
      if (auto f = factsOf(efd)) {
        de.FileAttributes = attributesOf(*f);
        de.EndOfFile = S_ISREG(f->sx.stx_mode) ? f->sx.stx_size : 0;
        de.LastWriteTime = ticks(f->sx.stx_mtime.tv_sec, f->sx.stx_mtime.tv_nsec);
      }
      ::close(efd);
    }
    out.push_back(std::move(de));
  }
  ::closedir(d);
  // readdir returns entries in no useful order. Sorting by name makes the result repeatable; the
  // comparison is case-sensitive.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.FileName < b.FileName; });
  return out;
}

// Renames between two held folders, so neither side depends on a path being resolved again at the
// moment of the move. The source entry comes from whereNamed, which has checked that it is the
// object behind the handle.
Status RenameByHandle(const FileHandle& h, std::string_view newPath, bool replaceIfExists) {
  if (!linux_impl::DeleteAllowed(h.native()))
    return Fail("The process cannot access the file because it is being used by another process.",
                codes::kSharingViolation);
  struct stat mine;
  if (::fstat(h.native(), &mine) != 0) return Fail(OsError("rename", newPath));
  auto to = hostOf(newPath);
  if (!to) return Fail(to.error());
  auto d1 = driveOfHost(hostOfFd(h.native()));
  auto d2 = driveOfHost(*to);
  // Drives are told apart by letter, not by device: C and E on one host file system still count as
  // different disks.
  if (!d1 || !d2 || d1->letter != d2->letter) return Fail("The system cannot move the file to a different disk drive.", 17);
  auto from = whereNamed(h.native(), mine);
  if (!from) return Fail(Is(from.error(), codes::kFileNotFound) ? OsError("rename", newPath, ENOENT) : from.error());
  // Adopted right away, so the folder descriptor is closed on each return below.
  FileHandle fromDir = FileHandle::Adopt(from->dir);
  // The new name's folder is reached from the drive's root, beneath it and without links.
  auto slash = to->find_last_of('/');
  // /m/drive_c/a/b.txt splits into /m/drive_c/a and b.txt; a file right below `/` keeps `/` as its
  // folder.
  std::string toDir = slash == 0 ? "/" : to->substr(0, slash), toName = to->substr(slash + 1);
  int rootFd = ::open(d2->host.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(OsError("rename", newPath));
  FileHandle rootHandle = FileHandle::Adopt(rootFd);
  // The target folder relative to the drive's: /m/drive_c/a/b with C at /m/drive_c gives `a/b`,
  // and the drive's folder itself gives `.`. RESOLVE_BENEATH rejects absolute paths, so the
  // leading slash has to go.
  std::string below = toDir.size() > d2->host.size() ? toDir.substr(d2->host == "/" ? 1 : d2->host.size() + 1) : ".";
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long tfd = ::syscall(SYS_openat2, rootFd, below.c_str(), &how, sizeof how);
  if (tfd < 0) return Fail(OsError("rename", newPath));
  FileHandle toHandle = FileHandle::Adopt(static_cast<int>(tfd));
  // With RENAME_NOREPLACE the kernel refuses an existing target within the rename itself; a check
  // made beforehand could be outrun by another process.
  unsigned flags = replaceIfExists ? 0 : RENAME_NOREPLACE;
  if (::renameat2(from->dir, from->name.c_str(), static_cast<int>(tfd), toName.c_str(), flags) != 0)
    return Fail(OsError("rename", newPath));
  return {};
}

// ---- data ----
Result<std::size_t> ReadHandle(const FileHandle& h, std::span<char> buf) {
  // Repeats when a signal interrupts the read. The count may be smaller than the buffer, and 0
  // means the end of the file.
  for (;;) {
    ssize_t n = ::read(h.native(), buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return Fail(OsError("read", "handle"));
  }
}

Status SeekHandle(const FileHandle& h, std::int64_t offset) {
  if (::lseek(h.native(), offset, SEEK_SET) < 0) return Fail(OsError("seek", "handle"));
  return {};
}

// Looks in the extended attribute first and then in the sidecar file; WriteStream leaves a stream
// in just one of them. The whole value is read before it is cut, so `max` bounds what is returned
// and not what is read.
Result<std::string> ReadStream(const FileHandle& file, std::string_view stream, std::size_t max) {
  if (!goodStream(stream)) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  std::string name = "user." + std::string(stream);
  struct stat st;
  if (::fstat(file.native(), &st) != 0) return Fail(OsError("open stream", stream));
  // Linux allows no `user.` attributes on links, so a link has no streams.
  if (S_ISLNK(st.st_mode)) return Fail("The system cannot find the file specified.", codes::kFileNotFound);
  if (auto ob = factsOf(file.native()); ob && oplockBreak(*ob))
    return Fail(ntError(ntstatus::kOplockBreakInProgress));
  auto v = xattrOfFd(file.native(), name.c_str());
  if (!v) v = sidecarStream(st.st_dev, st.st_ino, stream);
  if (!v) return Fail("The system cannot find the file specified.", codes::kFileNotFound);
  if (v->size() > max) v->resize(max);
  return *v;
}

Status WriteStream(std::string_view path, std::string_view stream, std::string_view data) {
  if (!goodStream(stream)) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  std::string name = "user." + std::string(stream);
  struct stat st;
  if (::lstat(h->c_str(), &st) != 0) return Fail(OsError("write stream", path));
  // An old sidecar is removed before anything is written. Otherwise a stream that shrinks back
  // into an attribute would leave its former large content behind.
  std::string side = sidecarOf(st.st_dev, st.st_ino, stream);
  ::unlink(side.c_str());
  if (::lsetxattr(h->c_str(), name.c_str(), data.data(), data.size(), 0) == 0) return {};
  // These errors mean that the value is too large for an attribute or that its space is used up,
  // and lead on to the sidecar. Any other error, such as missing permission, ends the call.
  if (errno != E2BIG && errno != ENOSPC && errno != ERANGE) return Fail(OsError("write stream", path));
  // The host file system keeps small attributes only: a larger stream lives in the machine root.
  ::lremovexattr(h->c_str(), name.c_str());
  std::string dir = MachineRoot() + "/streams";
  ::mkdir(dir.c_str(), 0700);
  int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("write stream", path));
  bool ok = ::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  ::close(fd);
  if (!ok) return Fail(OsError("write stream", path));
  return {};
}

// Clears both places, since the caller can't know which one holds the stream. ENODATA is accepted,
// so removing a stream that isn't there succeeds.
Status RemoveStream(std::string_view path, std::string_view stream) {
  if (!goodStream(stream)) return Fail("The parameter is incorrect.", codes::kInvalidParameter);
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  std::string name = "user." + std::string(stream);
  struct stat st;
  if (::lstat(h->c_str(), &st) == 0) ::unlink(sidecarOf(st.st_dev, st.st_ino, stream).c_str());
  if (::lremovexattr(h->c_str(), name.c_str()) != 0 && errno != ENODATA) return Fail(OsError("remove stream", path));
  return {};
}

// ---- model controls ----
namespace {
// 0 is stored by removing the note, which hexAttr reads back as 0; removing a note that isn't
// there succeeds. The l-variants of the calls act on a link itself and not on its target.
Status setHexAttr(std::string_view path, const char* name, std::uint32_t v) {
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  if (v == 0) {
    if (::lremovexattr(h->c_str(), name) != 0 && errno != ENODATA) return Fail(OsError("set attribute", path));
    return {};
  }
  std::string text = fmt::format("{:x}", v);
  if (::lsetxattr(h->c_str(), name, text.data(), text.size(), 0) != 0) return Fail(OsError("set attribute", path));
  return {};
}
}  // namespace

Status SetReparseTag(std::string_view path, std::uint32_t tag) { return setHexAttr(path, kTagXattr, tag); }
Status SetExtraAttributes(std::string_view path, std::uint32_t attributes) {
  return setHexAttr(path, kAttrXattr, attributes);
}

// The 64-bit counterpart of setHexAttr, with the same rule that 0 removes the note. GetFileIdInfo
// parses the text.
Status SetFileIdHigh(std::string_view path, std::uint64_t high) {
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  if (high == 0) {
    if (::lremovexattr(h->c_str(), kIdHighXattr) != 0 && errno != ENODATA) return Fail(OsError("set file ID", path));
    return {};
  }
  std::string text = fmt::format("{:x}", high);
  if (::lsetxattr(h->c_str(), kIdHighXattr, text.data(), text.size(), 0) != 0) return Fail(OsError("set file ID", path));
  return {};
}

std::string linux_impl::OplockBreakMarker(std::uint64_t dev, std::uint64_t ino) { return markerOf(dev, ino); }

// While the mark is set, NtCreateFile and ReadStream fail on this object with
// kOplockBreakInProgress. Both directions may be repeated: creating without O_EXCL accepts an
// existing marker, and ENOENT is accepted when it is cleared.
Status SetOplockBreak(std::string_view path, bool inProgress) {
  auto h = hostOf(path);
  if (!h) return Fail(h.error());
  struct stat st;
  if (::lstat(h->c_str(), &st) != 0) return Fail(OsError("mark", path));
  std::string dir = MachineRoot() + "/oplocks";
  ::mkdir(dir.c_str(), 0700);
  std::string marker = markerOf(st.st_dev, st.st_ino);
  if (inProgress) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Fail(OsError("mark", path));
    ::close(fd);
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    return Fail(OsError("unmark", path));
  }
  return {};
}


// ---- creating, writing and deleting ----

ErrorCode RtlNtStatusToDosError(NtStatus status) {
  // Several statuses share one code: a folder opened as a file, a pending delete and a refused
  // delete all become access denied. The way back from a code to its status is therefore lost, so
  // code that must tell them apart has to look at the NT status.
  switch (status.value) {
    case ntstatus::kSuccess.value: return 0;
    case ntstatus::kUnsuccessful.value: return 31;
    case ntstatus::kOplockBreakInProgress.value: return 742;
    case ntstatus::kInvalidParameter.value: return codes::kInvalidParameter;
    case ntstatus::kEndOfFile.value: return 38;
    case ntstatus::kAccessDenied.value:
    case ntstatus::kFileIsADirectory.value:
    case ntstatus::kFileDeletePending.value:
    case ntstatus::kCannotDelete.value: return codes::kAccessDenied;
    case ntstatus::kObjectNameInvalid.value: return 123;
    case ntstatus::kObjectNameNotFound.value: return codes::kFileNotFound;
    case ntstatus::kObjectPathNotFound.value: return codes::kPathNotFound;
    case ntstatus::kNotADirectory.value: return 267;
    case ntstatus::kNotAReparsePoint.value: return codes::kNotAReparsePoint;
    case ntstatus::kReparsePointEncountered.value: return 4395;
    case ntstatus::kInvalidDeviceRequest.value: return 1;
    case ntstatus::kSharingViolation.value: return codes::kSharingViolation;
    case ntstatus::kObjectNameCollision.value: return codes::kAlreadyExists;
    case ntstatus::kDirectoryNotEmpty.value: return codes::kDirNotEmpty;
    default: return 317;
  }
}

std::string FormatSystemMessage(ErrorCode win32) {
  switch (win32) {
    case 0: return "The operation completed successfully.";
    case 1: return "Incorrect function.";
    case codes::kFileNotFound: return "The system cannot find the file specified.";
    case codes::kPathNotFound: return "The system cannot find the path specified.";
    case codes::kAccessDenied: return "Access is denied.";
    case codes::kInvalidHandle: return "The handle is invalid.";
    case 31: return "A device attached to the system is not functioning.";
    case codes::kSharingViolation: return "The process cannot access the file because it is being used by another process.";
    case 33: return "The process cannot access the file because another process has locked a portion of the file.";
    case 38: return "Reached the end of the file.";
    case 53: return "The network path was not found.";
    case codes::kInvalidParameter: return "The parameter is incorrect.";
    case 123: return "The filename, directory name, or volume label syntax is incorrect.";
    case codes::kDirNotEmpty: return "The directory is not empty.";
    case codes::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case 225: return "Operation did not complete successfully because the file contains a virus or potentially unwanted software.";
    case 226: return "This file contains a virus or potentially unwanted software and cannot be opened. Due to the nature of this virus or potentially unwanted software, the file has been removed from this location.";
    case 267: return "The directory name is invalid.";
    case 362: return "The cloud file provider is not running.";
    case 742: return "An oplock break is in progress.";
    case 1314: return "A required privilege is not held by the client.";
    case 4390: return "The file or directory is not a reparse point.";
    case 4395: return "The object manager encountered a reparse point while retrieving an object.";
    default: return fmt::format("Unknown error (0x{:x})", win32);
  }
}

namespace {

Error win32Error(ErrorCode code, std::string_view text) { return Error(std::string(text), code); }
Error sharingViolation() {
  return win32Error(codes::kSharingViolation,
                    "The process cannot access the file because it is being used by another process.");
}
Error accessDenied() { return win32Error(codes::kAccessDenied, "Access is denied."); }

// Folders and links are left out, so missing write bits on a folder do not make deleteHandle
// refuse it.
bool readOnlyFile(const Facts& f) { return !f.isLink && !S_ISDIR(f.sx.stx_mode) && (f.sx.stx_mode & 0222) == 0; }

// Write access on an object that is open for attributes: the same object opened again for
// writing (and reading, when that was asked too).
Result<FileHandle> reopenForWrite(const FileHandle& h, bool alsoRead) {
  auto f = factsOf(h.native());
  if (!f) return Fail(ntError(statusFromErrno(errno, true)));
  if (f->isLink) return Fail(ntError(ntstatus::kInvalidDeviceRequest));
  // Linux can't open a folder for writing, while on Windows the same access bit means adding files
  // to it. The handle is duplicated instead, so such an open succeeds.
  if (S_ISDIR(f->sx.stx_mode)) {
    int fd = ::fcntl(h.native(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(ntError(statusFromErrno(errno, true)));
    return FileHandle::Adopt(fd);
  }
  // Windows refuses to write a read-only file to everybody, administrators included.
  if (readOnlyFile(*f)) return Fail(ntError(ntstatus::kAccessDenied));
  // may follow links: /proc/self/fd names a handle already open, and only through its link.
  int fd = ::open(procPath(h.native()).c_str(), (alsoRead ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(ntError(statusFromErrno(errno, true)));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return FileHandle::Adopt(fd);
}

// Runs once the final descriptor exists, because the share rules are kept by descriptor number.
// Delete access is tested before this handle registers its own hold against deletion, which it
// does when it doesn't share deletes.
Status finishOpen(FileHandle& h, std::uint32_t access, std::uint32_t shareAccess) {
  if ((access & kDelete) && !linux_impl::DeleteAllowed(h.native())) return Fail(ntError(ntstatus::kSharingViolation));
  if (!(shareAccess & kFileShareDelete)) linux_impl::HoldNoDelete(h.native());
  return {};
}

// The same rule for one component as in NtCreateFile. An empty name is invalid here, so
// NtCreateFileEx asks about emptiness first.
bool validName(std::string_view c) {
  return !c.empty() && c != "." && c != ".." && c.find_first_of(std::string_view("/:\0", 3)) == std::string_view::npos;
}

// Makes the last component; EEXIST means someone else made it first.
Result<FileHandle> createComponent(int dirfd, const std::string& name, bool dir, std::uint32_t access) {
  if (linux_impl::FolderAccessRefuses(WinPathOf(hostOfFd(dirfd)))) return Fail(ntError(ntstatus::kAccessDenied));
  if (dir) {
    if (::mkdirat(dirfd, name.c_str(), 0777) != 0)
      return Fail(ntError(errno == EEXIST ? ntstatus::kObjectNameCollision : statusFromErrno(errno, true)));
    // mkdirat returns no descriptor, so the new folder is opened by name. O_NOFOLLOW with
    // O_DIRECTORY refuses a link or file that took its place in between.
    int fd = ::openat(dirfd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(ntError(statusFromErrno(errno, true)));
    return FileHandle::Adopt(fd);
  }
  const bool write = access & (kFileWriteData | kFileAppendData);
  const bool read = access & kFileReadData;
  int mode = write ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  // O_EXCL makes the test and the creation one step, so two callers can't both believe they made
  // the file. The loser sees EEXIST, reported as a name collision, which NtCreateFileEx turns into
  // an open for kFileOpenIf.
  int fd = ::openat(dirfd, name.c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(ntError(errno == EEXIST ? ntstatus::kObjectNameCollision : statusFromErrno(errno, true)));
  return FileHandle::Adopt(fd);
}

// A folder by its host path, every component opened without following a link.
int openDirNoLinks(const std::string& hostDir) {
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, hostDir.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Without openat2 the path is walked from the root, and O_NOFOLLOW at each step stops at a link
  // anywhere in it. After a failed step `cur` is negative and the remaining parts are skipped.
  int cur = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (const auto& part : str::Split(hostDir, "/")) {
    if (cur < 0 || part.empty()) continue;
    int next = ::openat(cur, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = next;
  }
  return cur;
}

// Device and inode together identify an object, while a name may have passed to another one. A
// missing entry counts as no match.
bool entryIs(int dirfd, const std::string& name, const struct stat& mine) {
  struct stat st;
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == mine.st_dev &&
         st.st_ino == mine.st_ino;
}

// Where the object behind the descriptor is named now: its folder (held, owned by the caller) and
// its name there. The folder it was opened in comes first; else its present path, opened without
// following any link. Either way the entry is checked to be the object before anyone acts on it.
// kFileNotFound when it has no name any more.
Result<HeldEntry> whereNamed(int fd, const struct stat& mine) {
  std::string host = hostOfFd(fd);
  if (host.empty()) return Fail(OsError("find", "handle"));
  if (host.ends_with(" (deleted)")) return Fail(Error("the object has no name any more", codes::kFileNotFound));
  auto slash = host.find_last_of('/');
  std::string dir = slash == 0 ? "/" : host.substr(0, slash), name = host.substr(slash + 1);
  if (auto held = recordedParent(fd)) {
    // Renamed inside its folder, the object is found there under its present name.
    for (const std::string& n : {held->name, name})
      if (entryIs(held->dir, n, mine)) return HeldEntry{held->dir, n};
    ::close(held->dir);
  }
  // Reached when there is no record, or when the object has left the folder it was recorded in.
  int dfd = openDirNoLinks(dir);
  if (dfd < 0) return Fail(OsError("open the folder of", WinPathOf(host)));
  // The kernel's path and this open are two separate moments. A mismatch means the object moved
  // between them; deleteByFd takes kSharingViolation as the sign to look again.
  if (!entryIs(dfd, name, mine)) {
    ::close(dfd);
    return Fail(Error("the object was moved meanwhile", codes::kSharingViolation));
  }
  return HeldEntry{dfd, name};
}

// Deletes the object behind the descriptor inside the folder that names it. The name is first
// moved to a private one and checked: only when the moved entry is the opened object is it
// removed, else it is put back, so another file that took the name is never deleted.
Status deleteByFd(int fd) {
  struct stat mine;
  if (::fstat(fd, &mine) != 0) return Fail(OsError("delete", "handle"));
  // Each attempt finds the object afresh. If others keep renaming it, the loop gives up after
  // eight rounds with a sharing violation.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto at = whereNamed(fd, mine);
    if (!at) {
      // An object with no name left is already deleted, so this is success.
      if (Is(at.error(), codes::kFileNotFound)) return {};
      if (Is(at.error(), codes::kSharingViolation)) continue;  // moved meanwhile: look again
      return Fail(at.error());
    }
    FileHandle dirHandle = FileHandle::Adopt(at->dir);
    const int dfd = at->dir;
    const std::string& name = at->name;
    // The inode number and a random part make a clash unlikely, and RENAME_NOREPLACE keeps a clash
    // from overwriting anything.
    std::string tmp = fmt::format(".veq-delete-{:x}-{:x}", static_cast<unsigned long long>(mine.st_ino),
                                  static_cast<unsigned long long>(RandomBelow(1ull << 48)));
    if (::renameat2(dfd, name.c_str(), dfd, tmp.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == ENOENT) continue;  // renamed meanwhile: look again where it is now
      return Fail(OsError("delete", WinPathOf(hostOfFd(fd))));
    }
    // Something else took the name between the look and the move. It gets its name back, unless
    // that has been taken again, and the search starts over.
    if (!entryIs(dfd, tmp, mine)) {
      (void)::renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE);
      continue;
    }
    int flags = S_ISDIR(mine.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dfd, tmp.c_str(), flags) != 0) {
      // Saved because the rename back may overwrite errno.
      int err = errno;
      (void)::renameat2(dfd, tmp.c_str(), dfd, name.c_str(), RENAME_NOREPLACE);
      // POSIX lets a file system report a folder with content by either error.
      if (err == ENOTEMPTY || err == EEXIST) return Fail("The directory is not empty.", codes::kDirNotEmpty);
      return Fail(OsError("delete", WinPathOf(hostOfFd(fd)), err));
    }
    return {};
  }
  return Fail(sharingViolation());
}

Status deleteHandle(const FileHandle& h, bool ignoreReadonly) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("delete", "handle"));
  // The read-only test works on the mode bits, because Linux itself lets a file without write bits
  // be deleted when its folder is writable.
  if (!ignoreReadonly && readOnlyFile(*f)) return Fail(accessDenied());
  if (!linux_impl::DeleteAllowed(h.native())) return Fail(sharingViolation());
  return deleteByFd(h.native());
}

}  // namespace

// Splits the name at the last backslash, opens the front part as a folder through NtCreateFile,
// then opens or creates the last part there: `a\b\c.txt` gives `a\b` and `c.txt`. Information
// tells whether the object was opened or created. Missing folders in the front part are not
// created.
Result<NtCreateResult> NtCreateFileEx(const FileHandle& folder, std::string_view name, std::uint32_t access,
                                      std::uint32_t disposition, std::uint32_t options, std::uint32_t shareAccess,
                                      std::uint32_t objectAttributes) {
  if (!folder.Valid() || disposition < kFileOpen || disposition > kFileOpenIf)
    return Fail(ntError(ntstatus::kInvalidParameter));
  std::string_view prefix, last = name;
  if (auto pos = name.find_last_of('\\'); pos != std::string_view::npos) {
    prefix = name.substr(0, pos);
    last = name.substr(pos + 1);
  }
  FileHandle dirOwned;
  const FileHandle* dir = &folder;
  if (!prefix.empty()) {
    auto d = NtCreateFile(folder, prefix, 0, kFileDirectoryFile, objectAttributes);
    // A missing end of the front part is, seen from the whole name, a missing path. Passed on
    // unchanged, it would look as if the object itself were missing.
    if (!d && Is(d.error(), ntstatus::kObjectNameNotFound)) return Fail(ntError(ntstatus::kObjectPathNotFound));
    if (!d) return Fail(d.error());
    // Through a temporary: assigned straight out of the Result, the emptied handle left behind made
    // GCC 12 warn that the Result's destructor frees a non-heap pointer.
    dirOwned = FileHandle(std::move(*d));
    dir = &dirOwned;
  }
  // An empty last part is allowed: the name was empty or ended in a backslash, and the folder
  // itself is meant.
  if (!last.empty() && !validName(last)) return Fail(ntError(ntstatus::kObjectNameInvalid));
  const bool write = access & (kFileWriteData | kFileAppendData);
  NtCreateResult out;
  if (disposition == kFileCreate && !last.empty()) {
    // Anything under the name is a collision, whatever kind of object it is.
    auto probe = NtCreateFile(*dir, last, 0, kFileOpenReparsePoint, objectAttributes);
    if (probe) return Fail(ntError(ntstatus::kObjectNameCollision));
  }
  // Only read access is passed on, since NtCreateFile has no way to open for writing;
  // reopenForWrite adds that below on the same object.
  auto opened = NtCreateFile(*dir, last, access & kFileReadData, options, objectAttributes);
  if (opened) {
    if (disposition == kFileCreate) return Fail(ntError(ntstatus::kObjectNameCollision));
    out.Handle = std::move(*opened);
    out.Information = kFileOpened;
    if (write) {
      auto w = reopenForWrite(out.Handle, access & kFileReadData);
      if (!w) return Fail(w.error());
      out.Handle = std::move(*w);
    }
  } else {
    // Creation follows only a missing last name under kFileCreate or kFileOpenIf. Other failures,
    // such as denied access or a refused reparse point, go back unchanged.
    if (!Is(opened.error(), ntstatus::kObjectNameNotFound) || disposition == kFileOpen || last.empty())
      return Fail(opened.error());
    const bool makeDir = options & kFileDirectoryFile;
    auto made = createComponent(dir->native(), std::string(last), makeDir, access);
    // The retry asks for kFileOpen, which can't reach the create branch, so it goes one level deep
    // at most.
    if (!made && Is(made.error(), ntstatus::kObjectNameCollision) && disposition == kFileOpenIf) {
      // Someone made it between the look and the create: open what is there now.
      return NtCreateFileEx(*dir, last, access, kFileOpen, options, shareAccess, objectAttributes);
    }
    if (!made) return Fail(made.error());
    out.Handle = std::move(*made);
    out.Information = kFileCreated;
  }
  // Comes after reopenForWrite, because the record is kept under the number of the final
  // descriptor. With an empty last part there is no entry name to record.
  if (!last.empty()) rememberParent(out.Handle.native(), dir->native(), std::string(last));
  if (auto s = finishOpen(out.Handle, access, shareAccess); !s) return Fail(s.error());
  return out;
}

// Opens an existing object in stages: an O_PATH descriptor first, then its facts, then that same
// object again for reading or writing. A link at the end is followed unless
// kFileFlagOpenReparsePoint is given. No parent record is made, so a later delete finds the entry
// through the object's present path.
Result<FileHandle> CreateFileExisting(std::string_view path, std::uint32_t access, std::uint32_t shareAccess,
                                      std::uint32_t flags) {
  auto host = hostOf(path);
  if (!host) return Fail(host.error());
  int oflags = O_PATH | O_CLOEXEC;
  if (flags & kFileFlagOpenReparsePoint) oflags |= O_NOFOLLOW;
  int fd = ::open(host->c_str(), oflags);
  if (fd < 0) return Fail(OsError("open", path));
  FileHandle h = FileHandle::Adopt(fd);
  auto f = factsOf(fd);
  if (!f) return Fail(OsError("open", path));
  // As on Windows, a folder opens only with backup semantics and is otherwise denied.
  if (factsIsDir(*f) && !(flags & kFileFlagBackupSemantics)) return Fail(accessDenied());
  if ((access & kFileReadData) && !f->isLink) {
    int rfd = reopenForRead(fd, S_ISDIR(f->sx.stx_mode));
    if (rfd < 0) return Fail(OsError("open", path));
    h = FileHandle::Adopt(rfd);
  }
  if (access & (kFileWriteData | kFileAppendData)) {
    auto w = reopenForWrite(h, access & kFileReadData);
    // reopenForWrite answers with an NT status, while this call reports Win32 codes, so the status
    // is translated; the text is the one for EACCES.
    if (!w) return Fail(Error(OsError("open", path, EACCES).message(), RtlNtStatusToDosError(w.error().ntstatus().value_or(ntstatus::kUnsuccessful))));
    h = FileHandle(std::move(*w));  // through a temporary, as above
  }
  if ((access & kDelete) && !linux_impl::DeleteAllowed(h.native())) return Fail(sharingViolation());
  if (!(shareAccess & kFileShareDelete)) linux_impl::HoldNoDelete(h.native());
  return h;
}

Result<FileHandle> ReOpenFile(const FileHandle& h, std::uint32_t access, std::uint32_t shareAccess,
                              std::uint32_t flags) {
  if (!h.Valid()) return Fail(win32Error(codes::kInvalidHandle, "The handle is invalid."));
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("reopen", "handle"));
  if (f->isLink && !(flags & kFileFlagOpenReparsePoint)) return Fail(accessDenied());
  // The same object, whatever its name is now; reads reopen it through /proc/self/fd.
  int fd = ::fcntl(h.native(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(OsError("reopen", "handle"));
  FileHandle out = FileHandle::Adopt(fd);
  if ((access & kFileReadData) && !f->isLink) {
    int rfd = reopenForRead(fd, S_ISDIR(f->sx.stx_mode));
    if (rfd < 0) return Fail(OsError("reopen", "handle"));
    out = FileHandle::Adopt(rfd);
  }
  // Has to wait until `out` holds its final descriptor, since the record is kept by number. A
  // delete through the new handle then starts from the same folder as one through the old.
  copyParent(h.native(), out.native());
  if ((access & kDelete) && !linux_impl::DeleteAllowed(out.native())) return Fail(sharingViolation());
  if (!(shareAccess & kFileShareDelete)) linux_impl::HoldNoDelete(out.native());
  return out;
}

// A field of 0 means leave it as it is. Times, creation time and attributes are applied in that
// order, and a failure part way leaves the earlier changes in place.
Status SetFileBasicInfo(const FileHandle& h, const FileBasicInfo& info) {
  auto f = factsOf(h.native());
  if (!f) return Fail(OsError("set file information", "handle"));
  // Neither notes nor mode bits of a link can be set here, so such a request is refused before
  // anything changes; access and write times alone may pass.
  if (f->isLink && (info.FileAttributes != 0 || info.CreationTime != 0)) return Fail(accessDenied());
  const std::string p = procPath(h.native());
  auto toSpec = [](std::int64_t t) {
    struct timespec ts {};
    if (t == 0) {
      // Tells utimensat to leave this one time alone, so the other can be set by itself.
      ts.tv_nsec = UTIME_OMIT;
      return ts;
    }
    std::int64_t since = t - kFiletimeUnixEpoch;
    ts.tv_sec = since / 10000000;
    ts.tv_nsec = (since % 10000000) * 100;
    // Division rounds towards zero, so times before 1970 give a negative remainder, which
    // utimensat rejects. One tick before the epoch gives 0 s and -100 ns, corrected to -1 s and
    // 999,999,900 ns.
    if (ts.tv_nsec < 0) {
      ts.tv_sec -= 1;
      ts.tv_nsec += 1000000000;
    }
    return ts;
  };
  if (info.LastAccessTime != 0 || info.LastWriteTime != 0) {
    struct timespec ts[2] = {toSpec(info.LastAccessTime), toSpec(info.LastWriteTime)};
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return Fail(OsError("set file times", "handle"));
  }
  if (info.CreationTime != 0) {
    std::string text = std::to_string(info.CreationTime);
    // Once the trusted note is written, the user note is removed so that one remains. EPERM, the
    // answer to a process that may not write trusted attributes, is the one error that leads to
    // the user note instead.
    if (::setxattr(p.c_str(), kCreatedXattr, text.data(), text.size(), 0) == 0) {
      if (::removexattr(p.c_str(), kCreatedUserXattr) != 0 && errno != ENODATA)
        return Fail(OsError("set file times", "handle"));
    } else if (errno != EPERM || ::setxattr(p.c_str(), kCreatedUserXattr, text.data(), text.size(), 0) != 0) {
      return Fail(OsError("set file times", "handle"));
    }
  }
  if (info.FileAttributes != 0) {
    // The bits a caller may change through the note. Extra bits outside this set, as
    // SetExtraAttributes can store, are carried over, and read-only goes into the file mode below.
    constexpr std::uint32_t kKept = kAttrHidden | kAttrSystem | kAttrTemporary | kAttrOffline | kAttrNotContentIndexed;
    // kAttrNormal stands for no attributes at all, so it clears these bits. It has to differ from
    // 0, which means no change.
    std::uint32_t want = info.FileAttributes == kAttrNormal ? 0 : info.FileAttributes;
    std::uint32_t extra = (f->extra & ~kKept) | (want & kKept);
    if (extra != f->extra) {
      if (extra == 0) {
        if (::removexattr(p.c_str(), kAttrXattr) != 0 && errno != ENODATA)
          return Fail(OsError("set file attributes", "handle"));
      } else {
        std::string text = fmt::format("{:x}", extra);
        if (::setxattr(p.c_str(), kAttrXattr, text.data(), text.size(), 0) != 0)
          return Fail(OsError("set file attributes", "handle"));
      }
    }
    if (!S_ISDIR(f->sx.stx_mode)) {
      mode_t mode = f->sx.stx_mode & 07777;
      // Read-only takes away all write bits: 0644 becomes 0444. Without it, a file that has any
      // write bit keeps its mode, and one that has none gets the owner's back: 0444 becomes 0644,
      // while 0660 stays.
      mode_t next = (want & kAttrReadonly) ? (mode & ~0222) : ((mode & 0222) ? mode : (mode | 0200));
      if (next != mode && ::chmod(p.c_str(), next) != 0) return Fail(OsError("set file attributes", "handle"));
    }
  }
  return {};
}

Status SetEndOfFile(const FileHandle& h, std::int64_t size) {
  if (::ftruncate(h.native(), size) != 0) {
    // ftruncate gives one of these for a descriptor not open for writing, O_PATH ones included,
    // which Windows calls access denied.
    if (errno == EBADF || errno == EINVAL) return Fail(accessDenied());
    return Fail(OsError("set end of file", "handle"));
  }
  return {};
}

Status SetFileDispositionInfoEx(const FileHandle& h, std::uint32_t flags) {
  // Without the delete flag nothing happens. With it the name is removed during this call and not
  // at the last close, so a later call can't take the deletion back.
  if (!(flags & kDispositionDelete)) return {};
  return deleteHandle(h, flags & kDispositionIgnoreReadonly);
}

Status SetFileDispositionInfo(const FileHandle& h, bool deleteFile) {
  if (!deleteFile) return {};
  return deleteHandle(h, false);
}

// May write less than was given, so the caller goes on from the returned count. EBADF means the
// handle was opened without write access and is reported as access denied.
Result<std::size_t> WriteHandle(const FileHandle& h, std::string_view data) {
  for (;;) {
    ssize_t n = ::write(h.native(), data.data(), data.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return Fail(accessDenied());
    return Fail(OsError("write", "handle"));
  }
}

}  // namespace veq::platform
