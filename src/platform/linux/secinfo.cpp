// Security of files, folders and registry keys over the security-descriptor store: SDDL text in
// extended attributes of a file (on the stand-in), and the "sd" of a key in the registry model.
// A file's owner, group and access list are in "user.veq.sd", which its owner may read as Windows
// lets an owner read them; its audit list is in "trusted.veq.sacl", which only the system reads,
// as Windows shows a SACL only to holders of the security privilege. A writer that may not write
// trusted attributes (a machine root of a person's own) keeps the audit list in "user.veq.sd".
// See secinfo.h for the inheritance model.
#include "platform/secinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/linux/audited_files.h"
#include "platform/linux/eventlog_audit.h"
#include "platform/linux/model.h"
#include "platform/linux/oserror.h"
#include "platform/machine.h"
#include "platform/privilege.h"
#include "platform/registry.h"

namespace veq::platform {

using linux_impl::NoteAuditEntries;
using linux_impl::NoteFolderAuditEntries;
using linux_impl::OsError;
using linux_impl::TakeInAuditedList;

namespace {

constexpr const char* kAttr = "user.veq.sd";
constexpr const char* kSaclAttr = "trusted.veq.sacl";
enum Part { kDacl = 0, kSacl = 1 };

Error privilegeNotHeld() {
  return Error("A required privilege is not held by the client.", codes::kPrivilegeNotHeld);
}
Error accessDenied(std::string_view what) { return Error(fmt::format("{}: Access is denied.", what), codes::kAccessDenied); }

bool wantsPart(std::uint32_t info, Part p) {
  return info & (p == kDacl ? kDaclSecurityInformation : kSaclSecurityInformation);
}
std::optional<Acl>& partOf(SecurityDescriptor& sd, Part p) { return p == kDacl ? sd.dacl : sd.sacl; }
const std::optional<Acl>& partOf(const SecurityDescriptor& sd, Part p) { return p == kDacl ? sd.dacl : sd.sacl; }
std::uint16_t protectBit(Part p) { return p == kDacl ? kSeDaclProtected : kSeSaclProtected; }
std::uint16_t partBits(Part p) {
  return p == kDacl ? (kSeDaclProtected | kSeDaclAutoInherited | kSeDaclAutoInheritReq)
                    : (kSeSaclProtected | kSeSaclAutoInherited | kSeSaclAutoInheritReq);
}

// Only the parts asked for, as Windows hands them out.
SecurityDescriptor select(const SecurityDescriptor& sd, std::uint32_t info) {
  SecurityDescriptor out;
  if (info & kOwnerSecurityInformation) out.owner = sd.owner;
  if (info & kGroupSecurityInformation) out.group = sd.group;
  for (Part p : {kDacl, kSacl}) {
    if (!wantsPart(info, p)) continue;
    partOf(out, p) = partOf(sd, p);
    out.control |= sd.control & partBits(p);
  }
  return out;
}

Acl explicitOnly(const Acl& acl) { return MergeInherited(acl, {}); }

// ---- inheritance, for files and keys alike ----

// What a parent's list passes on to a child (nullopt when nothing).
std::optional<Acl> passedOn(const std::optional<Acl>& parent, bool container, const Sid& owner, const Sid& group) {
  if (!parent) return std::nullopt;
  auto aces = InheritedAces(*parent, container, owner, group);
  if (aces.empty()) return std::nullopt;
  return Acl{std::move(aces)};
}

// An object of an inheritance tree as the walk up it meets it.
struct Looked {
  std::optional<SecurityDescriptor> stored;  // its own descriptor, if it has one
  bool container = true;
  Sid owner;
};

// What an object inherits of one list (nullopt when nothing): what its parent's list passes on,
// the parent's own list or, where it has none, what the parent inherits in turn. The tree knows
// its kind of object: Top(name), the top of inheritance; Parent(name); and Look(name), a
// Result<std::optional<Looked>> (nullopt: an object that passes nothing on).
template <class Tree>
Result<std::optional<Acl>> inheritedPart(const Tree& tree, const std::string& name, Part p, bool container,
                                         const Sid& owner, const Sid& group) {
  if (tree.Top(name)) return std::optional<Acl>{};
  const std::string parent = tree.Parent(name);
  auto looked = tree.Look(parent);
  if (!looked) return Fail(looked.error());
  if (!*looked) return std::optional<Acl>{};
  const auto& [stored, parentContainer, parentOwner] = **looked;
  if (stored && partOf(*stored, p)) return passedOn(partOf(*stored, p), container, owner, group);
  auto above = inheritedPart(tree, parent, p, parentContainer, parentOwner, stored ? stored->group : Sid{});
  if (!above) return Fail(above.error());
  return passedOn(*above, container, owner, group);
}

// A descriptor's lists as they stand: the stored ones, and inherited ones (inherited(p), a
// Result<std::optional<Acl>>) where the object has none of its own.
template <class Inherited>
Status fillParts(SecurityDescriptor& sd, const std::optional<SecurityDescriptor>& stored, const Inherited& inherited) {
  for (Part p : {kDacl, kSacl}) {
    if (stored && partOf(*stored, p)) {
      partOf(sd, p) = partOf(*stored, p);
      sd.control |= stored->control & partBits(p);
    } else {
      auto inh = inherited(p);
      if (!inh) return Fail(inh.error());
      partOf(sd, p) = std::move(*inh);
    }
  }
  return {};
}

// Sets a list the way SetSecurityInfo does with inheritance: the entries given, less any marked
// inherited, then (unless the list is protected, as the call or the object says) what the parent
// passes on (inherited(p)).
template <class Inherited>
Status setInheriting(SecurityDescriptor& stored, Part p, std::uint32_t info, const SecurityDescriptor& given,
                     const Inherited& inherited) {
  const std::uint32_t protectFlag = p == kDacl ? kProtectedDaclSecurityInformation : kProtectedSaclSecurityInformation;
  const std::uint32_t unprotectFlag =
      p == kDacl ? kUnprotectedDaclSecurityInformation : kUnprotectedSaclSecurityInformation;
  bool isProtected = (stored.control & protectBit(p)) != 0;
  if (info & protectFlag) isProtected = true;
  else if (info & unprotectFlag) isProtected = false;
  Acl own = partOf(given, p) ? explicitOnly(*partOf(given, p)) : Acl{};
  if (!isProtected) {
    auto inh = inherited(p);
    if (!inh) return Fail(inh.error());
    if (*inh) own = MergeInherited(own, (*inh)->aces);
  }
  partOf(stored, p) = own;
  stored.control = static_cast<std::uint16_t>((stored.control & ~protectBit(p)) | (isProtected ? protectBit(p) : 0));
  return {};
}

// What a child takes of its parent's changed lists (parts: which changed).
struct ChildParts {
  std::optional<Acl> parts[2];
  bool go[2] = {false, false};  // the list reaches the child, and through a folder its children
  bool changed = false;         // the child's stored lists changed: they are to be written
};

// A child's lists once its parent's changed: a list of its own gets its inherited part again
// (unless protected, which blocks inheritance below it too); the others show the parent's entries.
ChildParts passDown(std::optional<SecurityDescriptor>& stored, const std::optional<Acl> parentParts[2],
                    const bool parts[2], bool container, const Sid& owner, const Sid& group) {
  ChildParts c;
  for (Part p : {kDacl, kSacl}) {
    if (!parts[p]) continue;
    std::optional<Acl> inh = passedOn(parentParts[p], container, owner, group);
    if (stored && partOf(*stored, p)) {
      if (stored->control & protectBit(p)) continue;
      Acl merged = MergeInherited(*partOf(*stored, p), inh ? inh->aces : std::vector<Ace>{});
      if (merged != *partOf(*stored, p)) {
        partOf(*stored, p) = merged;
        c.changed = true;
      }
      c.parts[p] = merged;
    } else if (inh) {
      c.parts[p] = std::move(inh);
    }
    c.go[p] = true;
  }
  return c;
}

// ---- files ----

std::string parentHost(const std::string& h) {
  auto pos = h.find_last_of('/');
  if (pos == std::string::npos || pos == 0) return "/";
  return h.substr(0, pos);
}

// The top of inheritance: the drive root (or the host's root for Z:).
bool isTop(const std::string& h) { return h == "/" || h == MachineRoot() + "/drive_c"; }

// One attribute's text through `attrPath` (a host path, not followed at the last step, or a
// /proc/self/fd entry, followed); empty when there is none or the caller may not read it.
Result<std::string> readAttr(const std::string& attrPath, bool follow, const char* name, std::string_view shown) {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = follow ? getxattr(attrPath.c_str(), name, buf.data(), buf.size())
                       : lgetxattr(attrPath.c_str(), name, buf.data(), buf.size());
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    if (errno == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (errno == ENODATA || errno == ENOTSUP || errno == EPERM) return std::string();
    return Fail(OsError("read security of", shown));
  }
}

// Sets one attribute, or removes it for empty text.
Status setAttr(const std::string& attrPath, bool follow, const char* name, const std::string& text,
               std::string_view shown) {
  int rc = text.empty() ? (follow ? removexattr(attrPath.c_str(), name) : lremovexattr(attrPath.c_str(), name))
                        : (follow ? setxattr(attrPath.c_str(), name, text.data(), text.size(), 0)
                                  : lsetxattr(attrPath.c_str(), name, text.data(), text.size(), 0));
  if (rc != 0 && !(text.empty() && errno == ENODATA)) return Fail(OsError("set security of", shown));
  return {};
}

Result<SecurityDescriptor> parseStored(const std::string& text, std::string_view shown) {
  auto sd = ParseSddl(text);
  if (!sd) return Fail(Error(fmt::format("the security of {} is damaged: {}", shown, sd.error().message()),
                             codes::kInvalidData));
  return std::move(*sd);
}

Status writeStored(const std::string& attrPath, bool follow, const SecurityDescriptor& sd, std::string_view shown) {
  SecurityDescriptor own = sd, sys;
  own.sacl.reset();
  own.control = static_cast<std::uint16_t>(sd.control & ~partBits(kSacl));
  sys.sacl = sd.sacl;
  sys.control = static_cast<std::uint16_t>(sd.control & partBits(kSacl));
  std::string sysText = sys.sacl || sys.control ? FormatSddl(sys) : std::string();
  if (auto s = setAttr(attrPath, follow, kSaclAttr, sysText, shown); !s) {
    // Only the system may write trusted attributes: a writer without that right keeps the whole
    // descriptor where its owner reads it, as it was kept before the parts went apart.
    if (!Is(s.error(), codes::kAccessDenied)) return s;
    return setAttr(attrPath, follow, kAttr, FormatSddl(sd), shown);
  }
  bool ownEmpty = own.owner.empty() && own.group.empty() && !own.dacl && own.control == 0;
  return setAttr(attrPath, follow, kAttr, ownEmpty ? std::string() : FormatSddl(own), shown);
}

// Reads the stored descriptor through `attrPath`: the owner's part and the system's audit list.
// An audit list still kept in the owner's part (written before the parts went apart) is moved to
// the system's part by a reader that may write it.
Result<std::optional<SecurityDescriptor>> readStored(const std::string& attrPath, bool follow,
                                                     std::string_view shown) {
  auto own = readAttr(attrPath, follow, kAttr, shown);
  if (!own) return Fail(own.error());
  auto sys = readAttr(attrPath, follow, kSaclAttr, shown);
  if (!sys) return Fail(sys.error());
  if (own->empty() && sys->empty()) return std::optional<SecurityDescriptor>{};
  SecurityDescriptor sd;
  if (!own->empty()) {
    auto p = parseStored(*own, shown);
    if (!p) return Fail(p.error());
    sd = std::move(*p);
  }
  if (!sys->empty()) {
    auto p = parseStored(*sys, shown);
    if (!p) return Fail(p.error());
    sd.sacl = std::move(p->sacl);
    sd.control = static_cast<std::uint16_t>((sd.control & ~partBits(kSacl)) | (p->control & partBits(kSacl)));
  } else if ((sd.sacl || (sd.control & partBits(kSacl))) && geteuid() == 0) {
    (void)writeStored(attrPath, follow, sd, shown);  // best effort: moved at a later read otherwise
  }
  return std::optional<SecurityDescriptor>(std::move(sd));
}

Sid ownerOf(const struct stat& st, const std::optional<SecurityDescriptor>& stored) {
  if (st.st_uid != 0) return SidOfUid(st.st_uid);
  if (stored && !stored->owner.empty()) return stored->owner;
  return kLocalSystemSid;
}

// The uid that stands for an owner SID: a person's own uid, root for everybody else.
std::uint32_t uidOfSid(const Sid& sid) {
  if (auto uid = UidOfSid(sid); uid && *uid != 0 && sid == SidOfUid(*uid)) return *uid;
  return 0;
}

// The group a file that the person `uid` makes in `folderHost` gets: the folder's when it hands
// its group down (set-group-ID), else the person's primary group; none when neither is known.
std::optional<gid_t> groupOfMaking(std::uint32_t uid, const std::string& folderHost) {
  struct stat dir;
  if (stat(folderHost.c_str(), &dir) == 0 && (dir.st_mode & S_ISGID)) return dir.st_gid;
  passwd pw{};
  passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) return found->pw_gid;
  // An account of the model alone: the group of the folder the person owns, if any.
  if (stat(folderHost.c_str(), &dir) == 0 && dir.st_uid == uid) return dir.st_gid;
  return std::nullopt;
}

Error missing(const std::string& h, std::string_view shown) {
  struct stat st;
  if (!isTop(h) && lstat(parentHost(h).c_str(), &st) != 0)
    return Error(fmt::format("{}: The system cannot find the path specified.", shown), codes::kPathNotFound);
  return Error(fmt::format("{}: The system cannot find the file specified.", shown), codes::kFileNotFound);
}

// Files and folders by host path; a missing folder or a link passes nothing on.
struct FileTree {
  bool Top(const std::string& h) const { return isTop(h); }
  std::string Parent(const std::string& h) const { return parentHost(h); }
  Result<std::optional<Looked>> Look(const std::string& h) const {
    struct stat st;
    if (lstat(h.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::optional<Looked>{};
    auto stored = readStored(h, false, WinPathOf(h));
    if (!stored) return Fail(stored.error());
    const Sid owner = ownerOf(st, *stored);
    return std::optional<Looked>(Looked{std::move(*stored), S_ISDIR(st.st_mode), owner});
  }
};

// The whole descriptor of a file as it stands: stored parts, and inherited ones where the file
// has none of its own. `pathHost` names the object in its folder; `attrPath` reads its store.
Result<SecurityDescriptor> fileDescriptor(const std::string& pathHost, const std::string& attrPath, bool follow,
                                          const struct stat& st) {
  std::optional<SecurityDescriptor> stored;
  if (!S_ISLNK(st.st_mode)) {
    auto s = readStored(attrPath, follow, WinPathOf(pathHost));
    if (!s) return Fail(s.error());
    stored = std::move(*s);
  }
  SecurityDescriptor sd;
  sd.owner = ownerOf(st, stored);
  if (stored) sd.group = stored->group;
  auto filled = fillParts(sd, stored, [&](Part p) {
    return inheritedPart(FileTree{}, pathHost, p, S_ISDIR(st.st_mode), sd.owner, sd.group);
  });
  if (!filled) return Fail(filled.error());
  return sd;
}

bool grantsOthersRead(const Acl& dacl) {
  static constexpr Sid kOthers[] = {kEveryoneSid, kUsersSid, Sid::WellKnown("S-1-5-11"), Sid::WellKnown("S-1-5-4")};
  for (const auto& a : dacl.aces) {
    if (a.type != kAccessAllowedAceType || (a.flags & kInheritOnlyAce)) continue;
    if (!(a.mask & (rights::kFileReadData | rights::kGenericRead | rights::kGenericAll))) continue;
    for (const auto& o : kOthers)
      if (a.sid == o) return true;
  }
  return false;
}

// Keeps the stand-in's permission bits in step with the access list. Folders stay passable for
// everybody, as every account may bypass traverse checking on Windows.
// A path named from a folder walk (follow false) is changed only while it is no link.
Status applyMode(const std::string& attrPath, const struct stat& st, const Acl& dacl, bool follow = true) {
  if (S_ISLNK(st.st_mode)) return {};
  mode_t mode = S_ISDIR(st.st_mode) ? 0711 : 0600;
  if (grantsOthersRead(dacl)) mode |= 0044;
  if ((st.st_mode & 07777) != mode &&
      fchmodat(AT_FDCWD, attrPath.c_str(), mode, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(OsError("set the access of", WinPathOf(attrPath)));
  return {};
}

// Passes changed lists down: children that hold a list of their own get their inherited part
// worked out again; the others show the new entries through their folder already. A child that
// can't be written is passed over and the first such failure returned once the walk is done.
Status propagate(const std::string& dirHost, const std::optional<Acl> parentParts[2], bool parts[2]) {
  Status first;
  auto keep = [&](Status s) {
    if (!s && first) first = std::move(s);
  };
  DIR* d = opendir(dirHost.c_str());
  if (!d) return first;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  closedir(d);
  for (const auto& n : names) {
    std::string ch = dirHost + "/" + n;
    struct stat st;
    if (lstat(ch.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    auto storedR = readStored(ch, false, WinPathOf(ch));
    if (!storedR) continue;
    auto& stored = *storedR;
    const bool dir = S_ISDIR(st.st_mode);
    ChildParts c = passDown(stored, parentParts, parts, dir, ownerOf(st, stored), stored ? stored->group : Sid{});
    if (c.changed) keep(writeStored(ch, false, *stored, WinPathOf(ch)));
    // Every child that takes the folder's list, written or made before it, gets the bits it
    // stands for: a file made while the folder was still open to all is closed with it.
    if (c.go[kDacl] && c.parts[kDacl]) keep(applyMode(ch, st, *c.parts[kDacl], false));
    if (dir && (c.go[0] || c.go[1])) keep(propagate(ch, c.parts, c.go));
  }
  return first;
}

// Writes parts of a file's descriptor the way SetNamedSecurityInfo does.
Status setFile(const std::string& pathHost, const std::string& attrPath, bool follow, int fd, std::uint32_t info,
               const SecurityDescriptor& given) {
  const std::string shown = WinPathOf(pathHost);
  struct stat st;
  int rc = fd >= 0 ? fstat(fd, &st) : lstat(pathHost.c_str(), &st);
  if (rc != 0) return errno == ENOENT ? Fail(missing(pathHost, shown)) : Fail(OsError("open", shown));
  if (info & kSaclSecurityInformation && !PrivilegeEnabled("SeSecurityPrivilege")) return Fail(privilegeNotHeld());
  if (info & kDaclSecurityInformation && !given.dacl)
    return Fail("a null access list is not supported", codes::kInvalidParameter);

  // A link carries no descriptor of its own on the stand-in: only its owner can change.
  if (S_ISLNK(st.st_mode) && (info & (kDaclSecurityInformation | kSaclSecurityInformation | kGroupSecurityInformation)))
    return Fail(accessDenied(fmt::format("set security of {}", shown)));
  std::optional<SecurityDescriptor> storedOpt;
  if (!S_ISLNK(st.st_mode)) {
    auto s = readStored(attrPath, follow, shown);
    if (!s) return Fail(s.error());
    storedOpt = std::move(*s);
  }
  SecurityDescriptor stored = storedOpt ? *storedOpt : SecurityDescriptor{};

  if (info & kOwnerSecurityInformation) {
    if (given.owner.empty()) return Fail(Error("The security ID structure is invalid.", codes::kInvalidSid));
    std::uint32_t uid = uidOfSid(given.owner);
    const bool handedOver = uid != st.st_uid;
    if (handedOver) {
      rc = fd >= 0 ? fchownat(fd, "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH)
                   : lchown(pathHost.c_str(), uid, static_cast<gid_t>(-1));
      if (rc != 0) {
        if (errno == EPERM) return Fail(Error(fmt::format("{}: This security ID may not be assigned as the owner of this object.", shown), kErrorInvalidOwner));
        return Fail(OsError("set the owner of", shown));
      }
      st.st_uid = uid;
    }
    // A file handed to a person gets the person's group too, as one the person made there has: with
    // its maker's group it would stand out among their own. A file of theirs keeps its group.
    if (handedOver && uid != 0)
      if (auto gid = groupOfMaking(uid, parentHost(pathHost)); gid && *gid != st.st_gid) {
        rc = fd >= 0 ? fchownat(fd, "", static_cast<uid_t>(-1), *gid, AT_EMPTY_PATH)
                     : lchown(pathHost.c_str(), static_cast<uid_t>(-1), *gid);
        if (rc == 0) st.st_gid = *gid;  // else it keeps the group it has, as before
      }
    stored.owner = uid == 0 ? given.owner : Sid{};
  }
  if (info & kGroupSecurityInformation) stored.group = given.group;
  const Sid owner = ownerOf(st, stored.owner.empty() ? std::nullopt : std::optional(stored));

  std::optional<Acl> newParts[2];
  bool parts[2] = {false, false};
  for (Part p : {kDacl, kSacl}) {
    if (!wantsPart(info, p)) continue;
    parts[p] = true;
    auto set = setInheriting(stored, p, info, given, [&](Part q) {
      return inheritedPart(FileTree{}, pathHost, q, S_ISDIR(st.st_mode), owner, stored.group);
    });
    if (!set) return set;
    newParts[p] = partOf(stored, p);
  }
  if (S_ISLNK(st.st_mode)) return {};
  if (auto s = writeStored(attrPath, follow, stored, shown); !s) return s;
  if (parts[kSacl]) {
    bool listed = NoteAuditEntries(pathHost, st.st_dev, st.st_ino, S_ISREG(st.st_mode), newParts[kSacl]);
    if (S_ISDIR(st.st_mode)) listed = NoteFolderAuditEntries(pathHost, st.st_dev, st.st_ino, newParts[kSacl]) || listed;
    // In force when this returns: an access the moment after is audited.
    if (listed) TakeInAuditedList();
  }
  if (parts[kDacl]) {
    if (auto s = applyMode(attrPath, st, *newParts[kDacl]); !s) return s;
  }
  if (S_ISDIR(st.st_mode) && (parts[kDacl] || parts[kSacl])) {
    if (auto s = propagate(pathHost, newParts, parts); !s)
      return Fail(s.error().Wrap(fmt::format("pass the access lists of {} down", shown)));
  }
  return {};
}

// ---- registry keys ----

// The registry model's name of a key named as the security functions name it.
Result<std::string> keyName(std::string_view name) {
  auto slash = name.find('\\');
  std::string root = str::ToUpper(name.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(name.substr(slash));
  if (root == "MACHINE" || root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return "HKLM" + rest;
  if (root == "USERS" || root == "HKU" || root == "HKEY_USERS") return "HKU" + rest;
  if (root == "CURRENT_USER" || root == "HKCU" || root == "HKEY_CURRENT_USER")
    return "HKU\\" + CurrentToken().userSid.str() + rest;
  if (root == "CLASSES_ROOT" || root == "HKCR" || root == "HKEY_CLASSES_ROOT") return "HKLM\\SOFTWARE\\Classes" + rest;
  return Fail(Error(fmt::format("{}: The parameter is incorrect.", name), codes::kInvalidParameter));
}

std::string parentKey(const std::string& key) {
  auto pos = key.find_last_of('\\');
  return pos == std::string::npos ? std::string() : key.substr(0, pos);
}
bool isHiveRoot(const std::string& key) { return key.find('\\') == std::string::npos; }

Result<std::optional<SecurityDescriptor>> readKeyStored(const std::string& key) {
  if (isHiveRoot(key)) return std::optional<SecurityDescriptor>{};
  auto text = RegGetSecurity(key);
  if (!text) return Fail(text.error());
  if (text->empty()) return std::optional<SecurityDescriptor>{};
  auto sd = ParseSddl(*text);
  if (!sd) return Fail(Error(fmt::format("the security of {} is damaged: {}", key, sd.error().message()), codes::kInvalidData));
  return std::optional<SecurityDescriptor>(std::move(*sd));
}

// Registry keys by the model's name; every key is a container, a hive's root the top.
struct KeyTree {
  bool Top(const std::string& key) const { return isHiveRoot(key); }
  std::string Parent(const std::string& key) const { return parentKey(key); }
  Result<std::optional<Looked>> Look(const std::string& key) const {
    auto stored = readKeyStored(key);
    if (!stored) return Fail(stored.error());
    const Sid owner = *stored ? (*stored)->owner : Sid{};
    return std::optional<Looked>(Looked{std::move(*stored), true, owner});
  }
};

Result<SecurityDescriptor> keyDescriptor(const std::string& key) {
  if (!RegKeyExists(key))
    return Fail(Error(fmt::format("registry key {}: The system cannot find the file specified.", key), codes::kFileNotFound));
  auto stored = readKeyStored(key);
  if (!stored) return Fail(stored.error());
  SecurityDescriptor sd;
  if (*stored) {
    sd.owner = (*stored)->owner;
    sd.group = (*stored)->group;
  }
  auto filled =
      fillParts(sd, *stored, [&](Part p) { return inheritedPart(KeyTree{}, key, p, true, sd.owner, sd.group); });
  if (!filled) return Fail(filled.error());
  return sd;
}

Status propagateKey(const std::string& key, const std::optional<Acl> parentParts[2], bool parts[2]) {
  Status first;
  auto keep = [&](Status s) {
    if (!s && first) first = std::move(s);
  };
  auto subs = RegSubkeys(key);
  if (!subs) return first;
  for (const auto& n : *subs) {
    std::string ch = key + "\\" + n;
    auto storedR = readKeyStored(ch);
    if (!storedR) continue;
    auto& stored = *storedR;
    ChildParts c = passDown(stored, parentParts, parts, true, stored ? stored->owner : Sid{},
                            stored ? stored->group : Sid{});
    if (c.changed) keep(RegSetSecurity(ch, FormatSddl(*stored)));
    if (c.go[0] || c.go[1]) keep(propagateKey(ch, c.parts, c.go));
  }
  return first;
}

Status setKey(const std::string& key, std::uint32_t info, const SecurityDescriptor& given, bool inherit) {
  if (info & kSaclSecurityInformation && !PrivilegeEnabled("SeSecurityPrivilege")) return Fail(privilegeNotHeld());
  if (isHiveRoot(key) || !RegKeyExists(key))
    return Fail(Error(fmt::format("registry key {}: The system cannot find the file specified.", key), codes::kFileNotFound));
  if (info & kDaclSecurityInformation && !given.dacl)
    return Fail("a null access list is not supported", codes::kInvalidParameter);
  auto storedR = readKeyStored(key);
  if (!storedR) return Fail(storedR.error());
  SecurityDescriptor stored = *storedR ? **storedR : SecurityDescriptor{};
  if (info & kOwnerSecurityInformation) stored.owner = given.owner;
  if (info & kGroupSecurityInformation) stored.group = given.group;
  std::optional<Acl> newParts[2];
  bool parts[2] = {false, false};
  for (Part p : {kDacl, kSacl}) {
    if (!wantsPart(info, p)) continue;
    parts[p] = true;
    if (!inherit) {
      // Stored as given, protection from the descriptor itself.
      partOf(stored, p) = partOf(given, p) ? *partOf(given, p) : Acl{};
      stored.control = static_cast<std::uint16_t>((stored.control & ~partBits(p)) | (given.control & partBits(p)));
      continue;
    }
    auto set = setInheriting(stored, p, info, given, [&](Part q) {
      return inheritedPart(KeyTree{}, key, q, true, stored.owner, stored.group);
    });
    if (!set) return set;
    newParts[p] = partOf(stored, p);
  }
  if (auto s = RegSetSecurity(key, FormatSddl(stored)); !s) return s;
  if (inherit && (parts[kDacl] || parts[kSacl])) {
    if (auto s = propagateKey(key, newParts, parts); !s)
      return Fail(s.error().Wrap(fmt::format("pass the access lists of {} down", key)));
  }
  return {};
}

std::string fdPath(int fd) { return fmt::format("/proc/self/fd/{}", fd); }

// The host path the open object has now.
std::string currentHostPath(int fd) {
  std::string buf(4096, '\0');
  ssize_t n = readlink(fdPath(fd).c_str(), buf.data(), buf.size());
  if (n <= 0) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

void linux_impl::KeepAuditListApart(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino) {
  // The object itself, never its content (no open event on a guarded file), and only while the
  // path still names the listed file.
  int fd = open(hostPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino && !S_ISLNK(st.st_mode))
    (void)readStored(fdPath(fd), true, WinPathOf(hostPath));  // reading moves it; best effort
  close(fd);
}

Result<SecurityDescriptor> GetNamedSecurityInfo(std::string_view name, SeObjectType type, std::uint32_t info) {
  if (info & kSaclSecurityInformation && !PrivilegeEnabled("SeSecurityPrivilege")) return Fail(privilegeNotHeld());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  if (type == SeObjectType::RegistryKey) {
    auto key = keyName(name);
    if (!key) return Fail(key.error());
    auto sd = keyDescriptor(*key);
    if (!sd) return Fail(sd.error());
    return select(*sd, info);
  }
  if (type != SeObjectType::FileObject) return Fail("unsupported object type", codes::kInvalidParameter);
  auto h = HostPath(name);
  if (!h) return Fail(h.error());
  struct stat st;
  if (lstat(h->c_str(), &st) != 0)
    return errno == ENOENT ? Fail(missing(*h, name)) : Fail(OsError("read security of", name));
  auto sd = fileDescriptor(*h, *h, false, st);
  if (!sd) return Fail(sd.error());
  return select(*sd, info);
}

Status SetNamedSecurityInfo(std::string_view name, SeObjectType type, std::uint32_t info,
                            const SecurityDescriptor& sd) {
  if (auto s = EnsureMachine(); !s) return s;
  if (type == SeObjectType::RegistryKey) {
    auto key = keyName(name);
    if (!key) return Fail(key.error());
    return setKey(*key, info, sd, true);
  }
  if (type != SeObjectType::FileObject) return Fail("unsupported object type", codes::kInvalidParameter);
  auto h = HostPath(name);
  if (!h) return Fail(h.error());
  return setFile(*h, *h, false, -1, info, sd);
}

Status RegSetKeySecurity(std::string_view key, std::uint32_t info, const SecurityDescriptor& sd) {
  if (auto s = EnsureMachine(); !s) return s;
  auto k = keyName(key);
  if (!k) return Fail(k.error());
  return setKey(*k, info, sd, false);
}

Result<FileHandle> OpenObjectItself(std::string_view path, std::uint32_t access) {
  if (access & rights::kAccessSystemSecurity && !PrivilegeEnabled("SeSecurityPrivilege")) return Fail(privilegeNotHeld());
  if (auto s = EnsureMachine(); !s) return Fail(s.error());
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  // O_PATH: the object itself, never its content, and no open events on it.
  int fd = open(h->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Fail(missing(*h, path)) : Fail(OsError("open", path));
  return FileHandle::Adopt(fd);
}

Result<SecurityDescriptor> GetSecurityInfo(const FileHandle& h, std::uint32_t info) {
  int fd = h.native();
  if (fd < 0) return Fail("The handle is invalid.", codes::kInvalidHandle);
  if (info & kSaclSecurityInformation && !PrivilegeEnabled("SeSecurityPrivilege")) return Fail(privilegeNotHeld());
  struct stat st;
  if (fstat(fd, &st) != 0) return Fail(OsError("read security of", "handle"));
  std::string here = currentHostPath(fd);
  if (here.empty()) return Fail(OsError("read security of", "handle"));
  auto sd = fileDescriptor(here, fdPath(fd), true, st);
  if (!sd) return Fail(sd.error());
  return select(*sd, info);
}

Status SetSecurityInfo(const FileHandle& h, std::uint32_t info, const SecurityDescriptor& sd) {
  int fd = h.native();
  if (fd < 0) return Fail("The handle is invalid.", codes::kInvalidHandle);
  std::string here = currentHostPath(fd);
  if (here.empty()) return Fail(OsError("set security of", "handle"));
  return setFile(here, fdPath(fd), true, fd, info, sd);
}

Status CopySecurity(const FileHandle& from, const FileHandle& to) {
  int src = from.native(), dst = to.native();
  if (src < 0 || dst < 0) return Fail("The handle is invalid.", codes::kInvalidHandle);
  struct stat st;
  if (fstat(src, &st) != 0) return Fail(OsError("read security of", "handle"));
  std::string buf(1u << 16, '\0');
  // The access list, and the audit list where the system keeps it (only root reads or writes it).
  for (const char* attr : {kAttr, kSaclAttr}) {
    ssize_t n = fgetxattr(src, attr, buf.data(), buf.size());
    if (n >= 0) {
      if (fsetxattr(dst, attr, buf.data(), static_cast<std::size_t>(n), 0) != 0)
        return Fail(OsError("set security of", "handle"));
    } else if (errno == ENODATA) {
      // The copy inherits its list: so does the new file, from where it now stands.
      if (fremovexattr(dst, attr) != 0 && errno != ENODATA && errno != EPERM)
        return Fail(OsError("set security of", "handle"));
    } else if (errno != ENOTSUP && errno != EPERM) {
      return Fail(OsError("read security of", "handle"));
    }
  }
  if (fchown(dst, st.st_uid, st.st_gid) != 0) return Fail(OsError("set the owner of", "handle"));
  // Set-ID bits are never given out by a writer with an administrator's rights.
  mode_t keep = S_ISDIR(st.st_mode) ? (st.st_mode & (0777 | S_ISVTX)) : (st.st_mode & 0777);
  if (fchmod(dst, keep) != 0) return Fail(OsError("set the permissions of", "handle"));
  return {};
}

Status CreateDirectoryWithSecurity(std::string_view path, const SecurityDescriptor& sd) {
  if (auto s = EnsureMachine(); !s) return s;
  auto h = HostPath(path);
  if (!h) return Fail(h.error());
  if (mkdir(h->c_str(), sd.dacl ? 0711 : 0755) != 0) {
    if (errno == ENOENT) return Fail(missing(*h, path));
    return Fail(OsError("create folder", path));
  }
  SecurityDescriptor with = sd;
  // Without an owner of its own the folder gets the creator's default owner: the Administrators
  // group for an elevated token (Local System's included), else the user.
  if (with.owner.empty()) {
    Token t = CurrentToken();
    with.owner = t.elevated ? kAdministratorsSid : t.userSid;
  }
  std::uint32_t info = kOwnerSecurityInformation;
  if (sd.dacl) info |= kDaclSecurityInformation | (sd.DaclProtected() ? kProtectedDaclSecurityInformation : 0);
  if (sd.sacl) info |= kSaclSecurityInformation | (sd.SaclProtected() ? kProtectedSaclSecurityInformation : 0);
  if (!sd.group.empty()) info |= kGroupSecurityInformation;
  return setFile(*h, *h, false, -1, info, with);
}

}  // namespace veq::platform
