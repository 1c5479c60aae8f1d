/*
 * Finds, adds and removes audit entries in the SACL of a named object. HasOwn, SetOwn and ClearOwn
 * all read the SACL, which also enables the privilege, and pick out matching entries with
 * OwnEntries. The two that change something build a complete new list with WithEntry or Without
 * and write it back, and they skip the write when there is nothing to change.
 */
#include "winsec/entries.h"

#include "platform/account.h"
#include "winsec/winsec.h"

namespace veq::winsec::detail {

using platform::Ace;
using platform::Acl;

std::vector<std::size_t> OwnEntries(const std::optional<Acl>& sacl, std::uint32_t mask, const FlagTest& test) {
  std::vector<std::size_t> out;
  if (!sacl) return out;
  for (std::size_t i = 0; i < sacl->aces.size(); ++i) {
    const Ace& a = sacl->aces[i];
    if (a.type != platform::kSystemAuditAceType || a.mask != mask) continue;
    // Inherited copies are skipped because they belong to an ancestor's SACL, not to this object.
    if (!(a.flags & platform::kSuccessfulAccessAceFlag) || (a.flags & platform::kInheritedAce)) continue;
    if (a.sid != platform::kEveryoneSid || !test(a.flags)) continue;
    out.push_back(i);
  }
  return out;
}

Acl WithEntry(const std::optional<Acl>& sacl, std::uint32_t mask, std::uint8_t inheritance) {
  // Masking the inheritance argument keeps other flag bits, such as the inherited one, out of an
  // entry that must count as explicit.
  Ace entry{platform::kSystemAuditAceType,
            static_cast<std::uint8_t>((inheritance & platform::kInheritanceFlags) | platform::kSuccessfulAccessAceFlag),
            mask, platform::kEveryoneSid};
  Acl out;
  bool placed = false;
  if (sacl) {
    for (const auto& a : sacl->aces) {
      // Windows expects explicit entries ahead of inherited ones, so the new entry goes in just
      // before the first inherited one.
      if (!placed && (a.flags & platform::kInheritedAce)) {
        out.aces.push_back(entry);
        placed = true;
      }
      out.aces.push_back(a);
    }
  }
  if (!placed) out.aces.push_back(entry);
  return out;
}

Acl Without(const Acl& sacl, const std::vector<std::size_t>& indexes) {
  Acl out = sacl;
  // Erasing shifts the later entries down, so going backwards keeps the remaining indexes valid:
  // {0, 2} on a, b, c erases c, then a, and leaves b. The indexes must be ascending.
  for (auto it = indexes.rbegin(); it != indexes.rend(); ++it)
    if (*it < out.aces.size()) out.aces.erase(out.aces.begin() + static_cast<std::ptrdiff_t>(*it));
  return out;
}

Result<platform::SecurityDescriptor> ReadSacl(std::string_view name, platform::SeObjectType type) {
  if (auto s = EnablePrivilege("SeSecurityPrivilege"); !s) return Fail(s.error());
  return platform::GetNamedSecurityInfo(name, type, platform::kSaclSecurityInformation);
}

Status WriteSacl(std::string_view name, platform::SeObjectType type, const Acl& sacl) {
  // Enables no privilege itself; the callers have already gone through ReadSacl, which does.
  platform::SecurityDescriptor sd;
  sd.sacl = sacl;
  return platform::SetNamedSecurityInfo(name, type, platform::kSaclSecurityInformation, sd);
}

Result<bool> HasOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, const FlagTest& test) {
  auto sd = ReadSacl(name, type);
  if (!sd) return Fail(sd.error());
  return !OwnEntries(sd->sacl, mask, test).empty();
}

Status SetOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, std::uint8_t inheritance,
              const FlagTest& test) {
  auto sd = ReadSacl(name, type);
  if (!sd) return Fail(sd.error());
  // A matching entry makes a repeated call a no-op instead of adding a duplicate.
  if (!OwnEntries(sd->sacl, mask, test).empty()) return {};
  return WriteSacl(name, type, WithEntry(sd->sacl, mask, inheritance));
}

Status ClearOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, const FlagTest& test,
                bool missingIsSuccess) {
  auto sd = ReadSacl(name, type);
  if (!sd) {
    // Only a failed read is forgiven here; an error from the later write is still returned.
    if (missingIsSuccess && (Is(sd.error(), codes::kFileNotFound) || Is(sd.error(), codes::kPathNotFound))) return {};
    return Fail(sd.error());
  }
  auto own = OwnEntries(sd->sacl, mask, test);
  if (own.empty()) return {};
  // The dereference holds because OwnEntries returns nothing for an absent SACL.
  return WriteSacl(name, type, Without(*sd->sacl, own));
}

}  // namespace veq::winsec::detail
