// The thin layer between the system and Windows security: privileges of the process token, the
// audit entry on a bait file that makes every open of it show in the Security log, the machine's
// audit policy by subcategory, the system's own audit entries on other files, folders and keys,
// and who this process runs as.
//   if (auto err = winsec::EnablePrivilege("SeSecurityPrivilege"); !err) ...
//   auto on = winsec::HasBaitAudit(path);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/ntfile.h"
#include "platform/sid.h"

namespace veq::winsec {

// ---- privileges and the process token ----

// Enables the privilege ("SeSecurityPrivilege", "SeBackupPrivilege", "SeRestorePrivilege",
// "SeDebugPrivilege", "SeTakeOwnershipPrivilege", ...) on the process token for the rest of the
// process's life. A token without it: "privilege <name> not held (run as administrator)".
Status EnablePrivilege(std::string_view name);

struct TokenUser {
  platform::Sid SID;  // S-1-5-18
  std::string Name;  // "NT AUTHORITY\SYSTEM"; the bare name without a domain; "" when unknown
};
// The user of the process token.
Result<TokenUser> CurrentUserSID();
// Whether the process token is elevated.
bool IsElevated();

// What an audit event's access mask means.
bool AccessMaskIsRead(std::uint32_t mask);    // read data or execute
bool AccessMaskIsWrite(std::uint32_t mask);   // write data or append data
bool AccessMaskIsDelete(std::uint32_t mask);  // delete

// ---- the bait entry ----

// The bait entry's access mask: read, write and append data, execute, delete.
inline constexpr std::uint32_t kBaitAuditMask = 0x10027;

// Replaces the file's SACL by the bait entry alone (success audit of Everyone), protected from
// inheritance. The handle is the bait layer's, opened with ACCESS_SYSTEM_SECURITY.
Status SetBaitAuditHandle(const platform::FileHandle& h);
// Writes an empty, unprotected SACL: every explicit entry is gone and the file inherits from its
// folder again.
Status ClearAuditHandle(const platform::FileHandle& h);
// Whether an open of the file shows in the Security log as the bait entry makes it show: a
// success-audit entry for Everyone that applies to the file itself, whose mask holds all of the
// bait entry's. Errors: reading the file's SACL failed (a missing file included).
Result<bool> HasBaitAudit(std::string_view path);
// The same on an open handle (opened with ACCESS_SYSTEM_SECURITY); nothing is written.
Result<bool> HasBaitAuditHandle(const platform::FileHandle& h);

// ---- audit policy by subcategory ----

inline constexpr std::string_view kFileSystemSubcategory = "{0CCE921D-69AE-11D9-BED3-505054503030}";
inline constexpr std::string_view kRegistrySubcategory = "{0CCE921E-69AE-11D9-BED3-505054503030}";
inline constexpr std::uint32_t kAuditSuccess = 1;
inline constexpr std::uint32_t kAuditFailure = 2;

// The subcategory's setting: success (1) and failure (2) bits.
Result<std::uint32_t> SubcategoryAudit(std::string_view guid);
// Sets the subcategory to exactly these bits (0 turns it off).
Status SetSubcategoryAudit(std::uint32_t bits, std::string_view guid);
// Adds the bits when any is missing; true when it wrote.
Result<bool> EnsureSubcategoryAudit(std::uint32_t bits, std::string_view guid);

Result<std::uint32_t> FileSystemAudit();
Status SetFileSystemAudit(std::uint32_t bits);
// Adds success auditing to the File System subcategory when it is off (keeps failure auditing).
Result<bool> EnsureFileSystemAudit();
Result<bool> EnsureFileSystemFailures();

// ---- the system's own audit entries ----

inline constexpr std::uint32_t kSeFileObject = 1;
inline constexpr std::uint32_t kSeRegistryKey = 4;

// One kind of the system's own audit entry on a named object: a file or folder path, or a
// registry key named as "MACHINE\\SOFTWARE\\..." or "USERS\\<sid>\\...".
struct AuditRule {
  std::uint32_t ObjectType = kSeFileObject;
  std::uint32_t Mask = 0;
  std::uint32_t Inheritance = 0;  // OI 0x1, CI 0x2, NP 0x4, IO 0x8

  // Whether the object's SACL holds this rule's own entry.
  Result<bool> Has(std::string_view name) const;
  // Adds the entry unless present.
  Status Set(std::string_view name) const;
  // Removes every own entry of this rule; an object that does not exist has nothing to clear.
  Status Clear(std::string_view name) const;
};

// Folders: the flight recorder's entry (reads of files directly inside) and the chat-client
// watch's entry (writes anywhere below).
Result<bool> HasRecorderAudit(std::string_view folder);
Status SetRecorderAudit(std::string_view folder);
Status ClearRecorderAudit(std::string_view folder);
Result<bool> HasClientAudit(std::string_view folder);
Status SetClientAudit(std::string_view folder);
Status ClearClientAudit(std::string_view folder);

// Registry keys under HKEY_USERS, named by their path below it ("<sid>\\Software\\...").
// Adds an own entry for the mask (inherited by subkeys when `subkeys`) unless present.
Status SetKeyAudit(std::string_view keyPath, std::uint32_t mask, bool subkeys);
// Removes every own entry of that mask and that subkey state; a missing key is success.
Status ClearKeyAudit(std::string_view keyPath, std::uint32_t mask, bool subkeys);
// Removes the entries of that mask the key inherits and protects its SACL from its parent
// (keeping its other inherited entries as its own); true when it wrote.
Result<bool> StripInheritedKeyAudit(std::string_view keyPath, std::uint32_t mask);

struct UnprotectOutcome {
  int Changed = 0;           // subkeys whose protection was lifted
  std::optional<Error> Err;  // the failures of the others, one per line
};
// Lifts the protection of each direct subkey whose SACL is protected and empty.
UnprotectOutcome UnprotectKeyAudits(std::string_view keyPath);

}  // namespace veq::winsec
