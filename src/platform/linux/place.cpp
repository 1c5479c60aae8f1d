// Who may change a file where it lies, from the host's owners, permission bits and access lists
// and the model's stored access lists.
#include "platform/place.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/secdesc.h"

namespace veq::platform {

namespace {

// The write rights of files and folders (write or append data = add a file or a folder).
constexpr std::uint32_t kWriteRights = rights::kFileWriteData | rights::kFileAppendData | rights::kDelete |
                                       rights::kWriteDac | rights::kWriteOwner | rights::kGenericAll |
                                       0x40000000 /* GENERIC_WRITE */ | 0x40 /* FILE_DELETE_CHILD */;

bool adminSid(const Sid& sid) {
  const std::string s = sid.str();
  return s == "S-1-5-18" || s == "S-1-5-32-544" ||
         s == "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
}

// POSIX access-list entries as the kernel stores them: a 4-byte version, then 8-byte entries.
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

// Whether a named user or group other than root may write, as the access list's mask allows.
bool aclGrantsWrite(const std::string& host) {
  char buf[4096];
  ssize_t n = lgetxattr(host.c_str(), "system.posix_acl_access", buf, sizeof buf);
  if (n < 4) return false;
  bool maskWrite = true, named = false;
  for (ssize_t at = 4; at + 8 <= n; at += 8) {
    std::uint16_t tag, perm;
    std::uint32_t id;
    std::memcpy(&tag, buf + at, 2);
    std::memcpy(&perm, buf + at + 2, 2);
    std::memcpy(&id, buf + at + 4, 4);
    if (tag == kAclMask) maskWrite = perm & kAclWrite;
    if ((tag == kAclUser || tag == kAclGroup) && id != 0 && (perm & kAclWrite)) named = true;
  }
  return named && maskWrite;
}

// Whether the model's stored access list lets anyone but the administrators write.
bool storedGrantsWrite(const std::string& host) {
  std::string buf(4096, '\0');
  ssize_t n = lgetxattr(host.c_str(), "user.veq.sd", buf.data(), buf.size());
  if (n <= 0) return false;
  buf.resize(static_cast<std::size_t>(n));
  auto sd = ParseSddl(buf);
  if (!sd) return true;  // a damaged list vouches for nothing
  if (!sd->owner.empty() && !adminSid(sd->owner)) return true;
  if (!sd->dacl) return false;  // the host's own bits decide
  for (const auto& a : sd->dacl->aces) {
    if (a.type != kAccessAllowedAceType || (a.flags & kInheritOnlyAce)) continue;
    if ((a.mask & kWriteRights) && !adminSid(a.sid)) return true;
  }
  return false;
}

struct Look {
  bool ownedByPerson = false;  // its owner may change its rights
  bool writable = false;       // someone else may write into it
  bool sticky = false;
};

Look look(const std::string& host, const struct stat& st) {
  Look l;
  l.ownedByPerson = st.st_uid != 0;
  l.writable = (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0) || aclGrantsWrite(host) ||
               storedGrantsWrite(host);
  l.sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
  return l;
}

}  // namespace

Result<bool> AdminOnlyPlace(std::string_view path) {
  auto host = HostPath(path);
  if (!host) return Fail(host.error());
  char resolved[PATH_MAX];
  if (!realpath(host->c_str(), resolved)) return Fail(linux_impl::OsError("look at", path));
  std::string at = resolved;
  bool first = true;
  for (;;) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0) return Fail(linux_impl::OsError("look at", WinPathOf(at)));
    const Look l = look(at, st);
    if (l.ownedByPerson) return false;
    // The file itself written, or a folder above it where others may rename what it holds.
    if (l.writable && (first || !l.sticky)) return false;
    if (at == "/") return true;
    auto slash = at.find_last_of('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    first = false;
  }
}

}  // namespace veq::platform
