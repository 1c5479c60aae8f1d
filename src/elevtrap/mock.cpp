// The look-alike Windows folder "<drive>\Windows " (a trailing blank) with its System32 folder:
// Windows once took a program there for one in the real System32 and ran it elevated without
// asking. The trap keeps its own copy, owned by the system, refusing writes and auditing every
// attempt, so that malware that goes for it is heard; a folder someone else made is left alone.
#include <fmt/format.h>

#include "base/strings.h"
#include "elevtrap/elevtrap.h"
#include "elevtrap/internal.h"
#include "platform/account.h"
#include "platform/ntfile.h"
#include "platform/secinfo.h"
#include "sysenv/sysenv.h"
#include "winsec/winsec.h"

namespace veq::elevtrap {

namespace detail {

bool mockOwner(const platform::Sid& owner) {
  return owner == platform::kLocalSystemSid || owner == platform::kAdministratorsSid;
}

}  // namespace detail

namespace {

namespace p = platform;

constexpr std::uint32_t kHiddenSystemFolder = p::kAttrDirectory | p::kAttrHidden | p::kAttrSystem;
constexpr ErrorCode kObjectNotFound = 4312;
const char* const kNotOurs = "is there already and isn't VEQ's (a junction or link, or someone else's folder): left alone";

std::string longPath(std::string_view path) { return "\\\\?\\" + std::string(path); }

Error windowsError(const Error& e) {
  auto st = e.ntstatus();
  if (!st) return e;
  const ErrorCode code = p::RtlNtStatusToDosError(*st);
  return Error(p::FormatSystemMessage(code), code);
}

// A folder, not a link or other reparse point, owned by the system or Administrators.
bool plainOwnFolder(const p::FileHandle& h) {
  auto tag = p::GetFileAttributeTagInfo(h);
  if (!tag || !(tag->FileAttributes & p::kAttrDirectory) || (tag->FileAttributes & p::kAttrReparsePoint)) return false;
  auto owner = p::GetOwnerSid(h);
  return owner && detail::mockOwner(*owner);
}

// Makes or opens a folder by name without following a link at its end; one that was there
// already must be the system's own plain folder.
Result<p::FileHandle> mockDir(const p::FileHandle* parent, std::string_view path, const p::SecurityDescriptor& made) {
  p::FileHandle top;
  std::string name(path);
  if (!parent) {
    const auto cut = path.find_last_of('\\');
    auto folder = p::CreateFileExisting(longPath(path.substr(0, cut + 1)), 0,
                                        p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete,
                                        p::kFileFlagBackupSemantics);
    if (!folder) return Fail(folder.error());
    top = std::move(*folder);
    parent = &top;
    name = std::string(path.substr(cut + 1));
  }
  constexpr std::uint32_t access = p::kFileReadAttributes | p::kFileWriteAttributes | p::kFileTraverse |
                                   p::kReadControl | p::rights::kWriteDac | p::kWriteOwner | p::kSynchronize |
                                   p::kAccessSystemSecurity;
  auto r = p::NtCreateFileEx(*parent, name, access, p::kFileOpenIf,
                             p::kFileDirectoryFile | p::kFileSynchronousIoNonalert | p::kFileOpenForBackupIntent |
                                 p::kFileOpenReparsePoint,
                             p::kFileShareRead | p::kFileShareWrite, p::kObjCaseInsensitive);
  if (!r) {
    if (Is(r.error(), p::ntstatus::kNotADirectory)) return Fail(kNotOurs);
    return Fail(windowsError(r.error()));
  }
  if (r->Information == p::kFileOpened) {
    if (!plainOwnFolder(r->Handle)) return Fail(kNotOurs);
    return std::move(r->Handle);
  }
  if (auto s = p::SetSecurityInfo(r->Handle, p::kDaclSecurityInformation | p::kSaclSecurityInformation, made); !s)
    return Fail(s.error());
  return std::move(r->Handle);
}

// Owner, group and both lists at once, the lists protected.
Status setSD(const p::FileHandle& h, const p::SecurityDescriptor& sd) {
  if (sd.owner.empty()) return Fail("the folder's descriptor has no owner", codes::kInvalidParameter);
  if (!sd.dacl || !sd.sacl) return Fail("Element not found.", kObjectNotFound);
  return p::SetSecurityInfo(h,
                            p::kOwnerSecurityInformation | p::kGroupSecurityInformation | p::kDaclSecurityInformation |
                                p::kSaclSecurityInformation | p::kProtectedDaclSecurityInformation |
                                p::kProtectedSaclSecurityInformation,
                            sd);
}

Status removeDir(const std::string& path) {
  auto h = p::CreateFileExisting(longPath(path), p::kDelete, p::kFileShareRead | p::kFileShareWrite | p::kFileShareDelete,
                                 p::kFileFlagBackupSemantics | p::kFileFlagOpenReparsePoint);
  if (!h) {
    if (Is(h.error(), codes::kFileNotFound) || Is(h.error(), codes::kPathNotFound)) return {};
    return Fail(h.error());
  }
  return p::SetFileDispositionInfo(*h, true);
}

}  // namespace

std::string SystemDrive() {
  const auto& v = sysenv::Machine();
  if (v.SystemDrive.size() == 2 && v.SystemDrive[1] == ':') return v.SystemDrive;
  if (v.SystemRoot.size() >= 2 && v.SystemRoot[1] == ':') return v.SystemRoot.substr(0, 2);
  return "C:";
}

std::string MockPath() {
  std::string drive = SystemDrive();
  while (!drive.empty() && drive.back() == '\\') drive.pop_back();
  return drive + "\\Windows ";
}

MockLook Mock(std::string_view folder) {
  auto h = p::OpenObjectItself(longPath(folder), p::kReadControl);
  if (!h) return {};
  auto sd = p::GetSecurityInfo(*h, p::kOwnerSecurityInformation | p::kDaclSecurityInformation);
  auto want = p::ParseSddl(detail::kMockSddl);
  if (!plainOwnFolder(*h) || !sd || !want || !sd->dacl || sd->dacl->aces != want->dacl->aces)
    return {MockState::Foreign, false};
  if (!p::OpenObjectItself(longPath(std::string(folder) + "\\System32"), p::kReadControl) ||
      sd->owner != p::kLocalSystemSid)
    return {MockState::Absent, true};
  return {MockState::Own, false};
}

Status MakeMock(std::string_view folder) {
  auto full = p::ParseSddl(detail::kMockSddl);
  if (!full) return Fail(full.error());
  if (auto s = winsec::EnablePrivilege("SeSecurityPrivilege"); !s) return s;
  (void)winsec::EnablePrivilege("SeRestorePrivilege");  // only lets the owner be set more freely
  auto made = p::ParseSddl(detail::kMockSddl.substr(detail::kMockSddl.find("D:")));
  if (!made) return Fail(made.error());

  auto top = mockDir(nullptr, folder, *made);
  if (!top) return Fail(top.error().Wrap(folder));
  const std::string system32 = std::string(folder) + "\\System32";
  auto sys = mockDir(&*top, "System32", *made);
  if (!sys) return Fail(sys.error().Wrap(system32));
  if (auto s = setSD(*sys, *full); !s) return Fail(s.error().Wrap(system32));
  if (auto s = p::SetFileBasicInfo(*top, p::FileBasicInfo{.FileAttributes = kHiddenSystemFolder}); !s)
    return Fail(s.error().Wrap(folder));
  if (auto s = setSD(*top, *full); !s) return Fail(s.error().Wrap(folder));
  return {};
}

Status RemoveMock(std::string_view folder) {
  const MockLook look = Mock(folder);
  if (look.State != MockState::Own && !look.Repairable) return {};
  if (auto s = removeDir(std::string(folder) + "\\System32"); !s) return s;
  return removeDir(std::string(folder));
}

}  // namespace veq::elevtrap
