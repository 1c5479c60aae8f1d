// The folder and registry-key entries of the flight recorder, the chat-client watch and the
// admin-prompt traps.
#include <fmt/format.h>

#include "base/strings.h"
#include "platform/account.h"
#include "platform/registry.h"
#include "platform/secinfo.h"
#include "winsec/entries.h"
#include "winsec/winsec.h"

namespace veq::winsec {

using platform::Acl;
using platform::SeObjectType;

namespace {

constexpr std::uint8_t kOI = platform::kObjectInheritAce;
constexpr std::uint8_t kCI = platform::kContainerInheritAce;
constexpr std::uint8_t kNP = platform::kNoPropagateInheritAce;
constexpr std::uint8_t kIO = platform::kInheritOnlyAce;

// Reads of files directly inside the folder.
constexpr std::uint32_t kRecorderMask = 0x1;
// OI hands the entry to files, leaving out CI keeps it from subfolders, NP stops it from going
// further down, and IO keeps it from applying to the folder itself. Together 0x1 | 0x4 | 0x8 =
// 0xD.
constexpr std::uint8_t kRecorderFlags = kOI | kNP | kIO;
// CI is deliberately not looked at: 0xF passes as well as 0xD, so such an entry stops
// SetRecorderAudit from adding another and is removed by ClearRecorderAudit.
bool recorderTest(std::uint8_t f) { return (f & (kOI | kNP | kIO)) == (kOI | kNP | kIO); }

// Writes to every file and subfolder below the folder.
constexpr std::uint32_t kClientMask = 0x6;
// OI and CI without NP carry the entry down the whole tree: 0x1 | 0x2 | 0x8 = 0xB.
constexpr std::uint8_t kClientFlags = kOI | kCI | kIO;
// Stricter than the recorder's test: 0xB passes, but 0xF fails because NP would stop the entry one
// level down.
bool clientTest(std::uint8_t f) { return (f & (kOI | kCI | kIO)) == (kOI | kCI | kIO) && !(f & kNP); }

// Looks at CI alone, which must be set exactly when subkeys is true; the other inheritance flags
// make no difference.
detail::FlagTest keyTest(bool subkeys) {
  return [subkeys](std::uint8_t f) { return ((f & kCI) != 0) == subkeys; };
}

// The security calls by name take HKEY_USERS as "USERS", while the registry calls in this code
// take "HKU".
std::string usersKey(std::string_view keyPath) { return "USERS\\" + std::string(keyPath); }

// Covers only the file-not-found code; path not found remains an error for the key operations,
// unlike in ClearOwn.
bool notFound(const Error& e) { return Is(e, codes::kFileNotFound); }

// Indexes of the entries of that mask the key inherits from its parent.
std::vector<std::size_t> inheritedEntries(const std::optional<Acl>& sacl, std::uint32_t mask) {
  // The counterpart of OwnEntries for copies from above: the same type, exact mask, success flag
  // and trustee, but the inherited flag must be set and no inheritance test applies.
  std::vector<std::size_t> out;
  if (!sacl) return out;
  for (std::size_t i = 0; i < sacl->aces.size(); ++i) {
    const auto& a = sacl->aces[i];
    if (a.type == platform::kSystemAuditAceType && a.mask == mask && (a.flags & platform::kSuccessfulAccessAceFlag) &&
        (a.flags & platform::kInheritedAce) && a.sid == platform::kEveryoneSid)
      out.push_back(i);
  }
  return out;
}

// Lifts the SACL protection of one subkey when its protected SACL is empty.
Result<bool> unprotectOne(const std::string& keyPath) {
  auto sd = detail::ReadSacl(usersKey(keyPath), SeObjectType::RegistryKey);
  if (!sd) {
    // The subkey can disappear after it was listed; that counts as unchanged, here and at the
    // write below.
    if (notFound(sd.error())) return false;
    return Fail(sd.error());
  }
  // An unprotected SACL inherits already, and a protected one with entries is in use, for instance
  // by what StripInheritedKeyAudit kept. A protected descriptor with no SACL at all counts as
  // empty.
  if (!sd->SaclProtected() || (sd->sacl && !sd->sacl->aces.empty())) return false;
  platform::SecurityDescriptor empty;
  // The list is present but empty: the key gets no entries of its own, and lifting the protection
  // lets the parent's flow in again.
  empty.sacl = Acl{};
  auto s = platform::SetNamedSecurityInfo(
      usersKey(keyPath), SeObjectType::RegistryKey,
      platform::kUnprotectedSaclSecurityInformation | platform::kSaclSecurityInformation, empty);
  if (!s) {
    if (notFound(s.error())) return false;
    return Fail(s.error().Wrap(fmt::format("set the audit entries of {}", keyPath)));
  }
  return true;
}

}  // namespace

// ---- folders ----

Result<bool> HasRecorderAudit(std::string_view folder) {
  return detail::HasOwn(folder, SeObjectType::FileObject, kRecorderMask, recorderTest);
}
Status SetRecorderAudit(std::string_view folder) {
  return detail::SetOwn(folder, SeObjectType::FileObject, kRecorderMask, kRecorderFlags, recorderTest);
}
Status ClearRecorderAudit(std::string_view folder) {
  // With false, a missing folder is an error rather than already cleared.
  return detail::ClearOwn(folder, SeObjectType::FileObject, kRecorderMask, recorderTest, false);
}

Result<bool> HasClientAudit(std::string_view folder) {
  return detail::HasOwn(folder, SeObjectType::FileObject, kClientMask, clientTest);
}
Status SetClientAudit(std::string_view folder) {
  return detail::SetOwn(folder, SeObjectType::FileObject, kClientMask, kClientFlags, clientTest);
}
Status ClearClientAudit(std::string_view folder) {
  return detail::ClearOwn(folder, SeObjectType::FileObject, kClientMask, clientTest, false);
}

// ---- registry keys under HKEY_USERS ----

Status SetKeyAudit(std::string_view keyPath, std::uint32_t mask, bool subkeys) {
  // Follows the same steps as SetOwn but writes through RegSetKeySecurity. An entry with the other
  // CI state doesn't match, so a key can hold one of each for the same mask.
  const std::string name = usersKey(keyPath);
  auto sd = detail::ReadSacl(name, SeObjectType::RegistryKey);
  if (!sd) return Fail(sd.error());
  if (!detail::OwnEntries(sd->sacl, mask, keyTest(subkeys)).empty()) return {};
  platform::SecurityDescriptor next;
  next.sacl = detail::WithEntry(sd->sacl, mask, subkeys ? kCI : 0);
  if (auto s = platform::RegSetKeySecurity(name, platform::kSaclSecurityInformation, next); !s)
    return Fail(s.error().Wrap("RegSetKeySecurity"));
  return {};
}

Status ClearKeyAudit(std::string_view keyPath, std::uint32_t mask, bool subkeys) {
  const std::string name = usersKey(keyPath);
  auto sd = detail::ReadSacl(name, SeObjectType::RegistryKey);
  // A key that no longer exists has nothing to clear, so this succeeds, whereas SetKeyAudit
  // reports the error.
  if (!sd) return notFound(sd.error()) ? Status{} : Fail(sd.error());
  auto own = detail::OwnEntries(sd->sacl, mask, keyTest(subkeys));
  if (own.empty()) return {};
  // Removes only entries with the requested CI state; the other kind stays.
  return detail::WriteSacl(name, SeObjectType::RegistryKey, detail::Without(*sd->sacl, own));
}

Result<bool> StripInheritedKeyAudit(std::string_view keyPath, std::uint32_t mask) {
  const std::string name = usersKey(keyPath);
  auto sd = detail::ReadSacl(name, SeObjectType::RegistryKey);
  if (!sd) {
    if (notFound(sd.error())) return false;
    return Fail(sd.error());
  }
  auto inherited = inheritedEntries(sd->sacl, mask);
  // Returning before the write leaves the key's protection as it was when there is nothing to
  // strip.
  if (inherited.empty()) return false;
  platform::SecurityDescriptor next;
  // The indexes refer to the SACL just read, so the entries must be removed from that same copy
  // before any flags are changed.
  next.sacl = detail::Without(*sd->sacl, inherited);
  // What else came from the parent stays, as the key's own.
  for (auto& a : next.sacl->aces) a.flags &= static_cast<std::uint8_t>(~platform::kInheritedAce);
  // The protection is what makes the removal last; without it the parent's entry would be
  // inherited again.
  auto s = platform::SetNamedSecurityInfo(
      name, SeObjectType::RegistryKey,
      platform::kProtectedSaclSecurityInformation | platform::kSaclSecurityInformation, next);
  if (!s) {
    if (notFound(s.error())) return false;
    return Fail(s.error().Wrap(fmt::format("set the audit entries of {}", keyPath)));
  }
  return true;
}

// Works on the direct subkeys of the key, not on the key itself or deeper levels. A subkey that
// fails doesn't stop the rest, so Changed can be above zero while Err is set.
UnprotectOutcome UnprotectKeyAudits(std::string_view keyPath) {
  UnprotectOutcome out;
  // As every SACL operation: without the privilege nothing is listed or changed.
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) {
    out.Err = s.error();
    return out;
  }
  auto subkeys = platform::RegSubkeys("HKU\\" + std::string(keyPath));
  if (!subkeys) {
    // A missing key gives zero changes and no error.
    if (!notFound(subkeys.error())) out.Err = subkeys.error();
    return out;
  }
  std::vector<std::string> failures;
  std::optional<Error> first;  // its code, of whatever kind, goes with the joined message
  for (const auto& sub : *subkeys) {
    auto changed = unprotectOne(std::string(keyPath) + "\\" + sub);
    if (!changed) {
      // One line per failed subkey; the joined text replaces the message of the first error.
      failures.push_back(fmt::format("{}: {}", sub, changed.error().message()));
      if (!first) first = changed.error();
      continue;
    }
    if (*changed) ++out.Changed;
  }
  if (first) out.Err = first->WithMessage(str::Join(failures, "\n"));
  return out;
}

}  // namespace veq::winsec
