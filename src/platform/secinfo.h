// Reading and writing the security of files, folders and registry keys, by name and through an
// open handle (GetNamedSecurityInfo, SetNamedSecurityInfo, GetSecurityInfo, SetSecurityInfo,
// RegSetKeySecurity), and opening a file or folder as itself.
//
// Linux stand-in: a file's descriptor is kept as SDDL text in an extended attribute, a key's in
// the registry model. Inheritance is worked out as Windows does it: a write of a list that is not
// protected adds the parent's inheritable entries (marked ID) after the object's own, and passes
// the new list down to the children that hold a list of their own; an object that never had a
// list of its own shows what it inherits from its parent. The owner of a file is its Linux owner:
// a person's uid is that person's SID; uid 0 is the local system account unless the descriptor
// names another owner (only root can have written that).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"
#include "platform/secdesc.h"

namespace veq::platform {

enum class SeObjectType : std::uint32_t { FileObject = 1, RegistryKey = 4 };

inline constexpr std::uint32_t kOwnerSecurityInformation = 0x1;
inline constexpr std::uint32_t kGroupSecurityInformation = 0x2;
inline constexpr std::uint32_t kDaclSecurityInformation = 0x4;
inline constexpr std::uint32_t kSaclSecurityInformation = 0x8;
inline constexpr std::uint32_t kUnprotectedSaclSecurityInformation = 0x10000000;
inline constexpr std::uint32_t kUnprotectedDaclSecurityInformation = 0x20000000;
inline constexpr std::uint32_t kProtectedSaclSecurityInformation = 0x40000000;
inline constexpr std::uint32_t kProtectedDaclSecurityInformation = 0x80000000;

inline constexpr ErrorCode kErrorInvalidOwner = 1307;

// Objects are named as the security functions name them: a file or folder path
// ("C:\\ProgramData\\X"), or a registry key under its root name ("MACHINE\\SOFTWARE\\X",
// "USERS\\S-1-5-21-...\\Software\\X", also the registry model's "HKLM\\..." forms). A link at the
// last step of a file path is not followed. Reading or writing a SACL needs "SeSecurityPrivilege"
// enabled (ERROR_PRIVILEGE_NOT_HELD otherwise); a missing object is ERROR_FILE_NOT_FOUND, or
// ERROR_PATH_NOT_FOUND when its folder is missing too. Only the parts named by `info` are read.
Result<SecurityDescriptor> GetNamedSecurityInfo(std::string_view name, SeObjectType type, std::uint32_t info);
// Writes the parts named by `info`: a list given with entries marked ID has those dropped (they
// are worked out again); PROTECTED_* and UNPROTECTED_* set the list's protection, else it keeps the
// object's present one. A DACL write also sets the stand-in's permission bits: only the owner may
// read the object (folders stay passable) unless the list allows reading to Everyone, Users,
// Authenticated Users or INTERACTIVE.
Status SetNamedSecurityInfo(std::string_view name, SeObjectType type, std::uint32_t info,
                            const SecurityDescriptor& sd);

// Gives `to` the security of `from`, as a restore from a copy needs it: the owner, the group and
// the access list, exactly as the copy holds them (the stored descriptor, or none when the copy has
// none of its own). Linux stand-in: also the Linux owner, group and permission bits, never the
// set-user-ID and set-group-ID bits.
Status CopySecurity(const FileHandle& from, const FileHandle& to);

// RegSetKeySecurity: stores the parts named by `info` on the key exactly as given (entries marked
// ID included, protection from the descriptor's control bits), without working out inheritance
// and without writing to subkeys.
Status RegSetKeySecurity(std::string_view key, std::uint32_t info, const SecurityDescriptor& sd);

// A file or folder opened as itself, as CreateFile opens it with OPEN_EXISTING, all sharing, and
// FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT: a link is the object opened and is
// never followed, and nothing of the content is read. `access` as CreateFile takes it;
// ACCESS_SYSTEM_SECURITY needs "SeSecurityPrivilege" enabled. The handle works with the
// information and rename calls of ntfile.h.
Result<FileHandle> OpenObjectItself(std::string_view path, std::uint32_t access);

// GetSecurityInfo / SetSecurityInfo on an open file or folder, as the named forms above.
Result<SecurityDescriptor> GetSecurityInfo(const FileHandle& h, std::uint32_t info);
Status SetSecurityInfo(const FileHandle& h, std::uint32_t info, const SecurityDescriptor& sd);

// CreateDirectory with a security descriptor: the folder gets the descriptor's DACL (and SACL)
// as if written by SetNamedSecurityInfo, and its owner, or without one the creator's default
// owner (the Administrators group for an elevated token, as for Local System; else the user).
// ERROR_ALREADY_EXISTS when anything is at the path.
Status CreateDirectoryWithSecurity(std::string_view path, const SecurityDescriptor& sd);

}  // namespace veq::platform
