// Program files written for one run and started from their handle.
#include "platform/heldfile.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/linux/oserror.h"
#include "platform/linux/share_table.h"
#include "platform/machine.h"

namespace veq::platform {

namespace linux_impl {
// Declared by hand, so the parameter types must match the definition exactly: a differing one
// would declare another overload, and the call below would fail to link.
Result<ProcessInformation> StartProcess(const UserToken* token, const std::string& application, int exeFd,
                                        const std::string& commandLine, bool inheritHandles,
                                        const std::optional<std::vector<std::string>>& environment,
                                        const std::string& currentDirectory, const StartupInfo& si);
}  // namespace linux_impl

namespace {

using linux_impl::OsError;

// The file system kinds that are shares of another computer.
constexpr long kCifsMagic = 0xFF534D42;
constexpr long kSmb2Magic = 0xFE534D42;

}  // namespace

// TMP is asked before TEMP, and the first non-empty value is returned without checking that the
// folder exists. Only when neither has a value is the machine's own folder created and, for root,
// put in order.
Result<std::string> GetTempPath() {
  for (const char* name : {"TMP", "TEMP"})
    if (auto v = GetEnvironmentVariable(name); v && !v->empty()) {
      // Trailing separators go, but never below three characters: "C:\Temp\" becomes "C:\Temp",
      // while "C:\" keeps the backslash that makes it a root.
      std::string p = *v;
      while (p.size() > 3 && (p.back() == '\\' || p.back() == '/')) p.pop_back();
      return p;
    }
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  const std::string win = "C:\\Windows\\Temp";
  auto host = HostPath(win);
  if (!host) return Fail(host.error());
  // The umask cuts the mode given here, for example 01777 to 01755 under 022, and EEXIST says
  // nothing about what has the name. The root branch below settles both.
  if (::mkdir(host->c_str(), 01777) != 0 && errno != EEXIST) return Fail(OsError("mkdir", win));
  if (geteuid() == 0) {
    struct stat st {};
    // lstat doesn't follow a link, so a symbolic link with this name is refused as not being a
    // directory.
    if (::lstat(host->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(OsError("open", win, ENOTDIR));
    if (st.st_uid != 0 && ::lchown(host->c_str(), 0, 0) != 0) return Fail(OsError("set owner of", win));
    if ((st.st_mode & 07777) != 01777 && ::chmod(host->c_str(), 01777) != 0) return Fail(OsError("chmod", win));
  }
  return win;
}

Result<FileHandle> CreateFileNew(std::string_view path, std::uint32_t access) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  // Of the access bits only kFileReadData affects the open mode: kFileWriteData | kDelete opens
  // write-only.
  int mode = (access & kFileReadData) ? O_RDWR : O_WRONLY;
  int fd = ::open(host->c_str(), mode | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
  if (fd < 0) {
    // Copied at once, since later calls may change errno.
    int err = errno;
    if (err == EEXIST) return Fail(Error("The file exists.", codes::kFileExists));
    return Fail(OsError("create", path, err));
  }
  // No sharing: no other handle of ours may delete or rename it while this one is open.
  linux_impl::HoldNoDelete(fd);
  return FileHandle::Adopt(fd);
}

Result<bool> OnNetworkShare(const FileHandle& h) {
  struct statfs fs {};
  if (::fstatfs(static_cast<int>(h.native()), &fs) != 0) return Fail(OsError("query volume of", "handle"));
  long kind = static_cast<long>(fs.f_type);
  if (kind == NFS_SUPER_MAGIC || kind == SMB_SUPER_MAGIC || kind == kCifsMagic || kind == kSmb2Magic) return true;
  // In "\\?\N:\f" the colon is at index 5, so substr(4, 2) gives "N:" and the drive asked about is
  // "N:\". A path without a colon there counts as not remote.
  auto final = GetFinalPathNameByHandle(h, kVolumeNameDos);
  if (!final) return Fail(final.error());
  // "\\?\X:\..." : the drive's type says the rest.
  if (final->size() >= 6 && (*final)[5] == ':') return GetDriveType(final->substr(4, 2) + "\\") == kDriveRemote;
  return false;
}

Result<UserToken> DuplicateProcessToken(const ProcessHandle& h) {
  auto t = OpenProcessToken(h);
  if (!t) return Fail(t.error());
  struct stat st {};
  // The owner of the /proc entry supplies the native user id; once the process is gone the stat
  // fails, and so does the call.
  if (::stat(("/proc/" + std::to_string(h.pid())).c_str(), &st) != 0) return Fail(OsError("open token of process", std::to_string(h.pid())));
  UserToken out;
  out.token = *t;
  out.native = static_cast<UserToken::Native>(st.st_uid);
  out.elevationType = t->elevated ? TokenElevationType::Full : TokenElevationType::Default;
  return out;
}

Result<UserToken> FilteredOwnToken() {
  auto own = DuplicateOwnToken();
  if (!own) return Fail(own.error());
  // These four changes are made to the returned token alone; its other fields stay as
  // DuplicateOwnToken gave them.
  own->token.elevated = false;
  own->token.integrity = kIntegrityMedium;
  own->elevationType = TokenElevationType::Default;
  own->groups.clear();
  return own;
}

// The program is identified by the descriptor, which the caller goes on owning. The path is looked
// up only as a name to pass along, so failing to find it doesn't stop the start: "program" is used
// instead.
Result<ProcessInformation> CreateProcessFromFile(const UserToken* token, const FileHandle& image,
                                                 const std::string& commandLine) {
  if (!image.Valid()) return Fail(Error("The handle is invalid.", codes::kInvalidHandle));
  auto named = GetFinalPathNameByHandle(image, kVolumeNameDos);
  std::string shown = named ? (named->starts_with("\\\\?\\") ? named->substr(4) : *named) : std::string("program");
  return linux_impl::StartProcess(token, shown, static_cast<int>(image.native()), commandLine, false, std::nullopt,
                                  "", StartupInfo{});
}

}  // namespace veq::platform
