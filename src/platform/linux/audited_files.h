// The list of files that carry an audit entry for Everyone, kept by the security model whenever
// it writes a file's SACL, and read by the object-access source: <root>/eventlog/audited.json.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/secdesc.h"

namespace veq::platform::linux_impl {

struct AuditedFile {
  std::string Path;          // host path
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::uint32_t Mask = 0;    // the accesses audited on success, generic rights mapped
};

std::string AuditedListFile();
// The success-audit mask for Everyone that a SACL puts on the object itself.
std::uint32_t EveryoneSuccessMask(const std::optional<Acl>& sacl);
// Called after a SACL write: enters, updates or drops the file (folders are not listed). True when
// the list changed.
bool NoteAuditEntries(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino, bool regular,
                      const std::optional<Acl>& sacl);
Result<std::vector<AuditedFile>> ReadAuditedFiles();
// The file with this identity now has another path, or is gone (empty path).
void MoveAuditedFile(std::uint64_t dev, std::uint64_t ino, const std::string& newPath);

// Folders whose SACL gives the files inside an audit entry for Everyone, listed in the same file.
struct AuditedFolder {
  std::string Path;  // host path
  std::uint64_t Dev = 0;
  std::uint64_t Ino = 0;
  std::uint32_t Children = 0;  // audited on the files directly inside
  std::uint32_t Below = 0;     // audited on the files of every folder further down
};
// The success-audit masks for Everyone that a folder's SACL hands to the files directly inside
// (object-inherit entries) and to those further down (the ones not stopped by no-propagate).
struct ChildAuditMasks {
  std::uint32_t Children = 0;  // the files directly inside
  std::uint32_t Below = 0;     // those further down
};
ChildAuditMasks EveryoneChildMasks(const std::optional<Acl>& sacl);
// Called after a folder's SACL write: enters, updates or drops the folder. True when the list changed.
bool NoteFolderAuditEntries(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino,
                            const std::optional<Acl>& sacl);
Result<std::vector<AuditedFolder>> ReadAuditedFolders();

// Moves the audit list of the file or folder at `hostPath` (when it is still the one with this
// identity) from where its owner reads it, where an older version kept it, to where only the
// system reads it. Done for every listed entry when the system reads the list.
void KeepAuditListApart(const std::string& hostPath, std::uint64_t dev, std::uint64_t ino);

}  // namespace veq::platform::linux_impl
