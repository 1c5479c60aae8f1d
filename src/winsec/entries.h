// The shape, matching and merging of the system's own audit entries, shared by the bait, rule,
// folder and key operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/secdesc.h"
#include "platform/secinfo.h"

namespace veq::winsec::detail {

// Whether an entry's flags pass a kind's inheritance test.
using FlagTest = std::function<bool(std::uint8_t flags)>;

// Indexes, ascending, of the entries that are the system's own of this mask: type 2, exactly the
// mask, success-audit, not inherited, Everyone, and the kind's flag test.
std::vector<std::size_t> OwnEntries(const std::optional<platform::Acl>& sacl, std::uint32_t mask, const FlagTest& test);

// The SACL with the system's entry (Everyone, success audit, the mask and inheritance flags)
// merged in, as SetEntriesInAcl with SET_AUDIT_SUCCESS makes it: after the explicit entries,
// before the inherited ones. No SACL: a new one holding only the entry.
platform::Acl WithEntry(const std::optional<platform::Acl>& sacl, std::uint32_t mask, std::uint8_t inheritance);

// A copy of the SACL without the entries at these indexes (removed from the highest down).
platform::Acl Without(const platform::Acl& sacl, const std::vector<std::size_t>& indexes);

// Reads a named object's SACL (after enabling "SeSecurityPrivilege"); an absent SACL is empty.
Result<platform::SecurityDescriptor> ReadSacl(std::string_view name, platform::SeObjectType type);
// Writes a SACL with SACL_SECURITY_INFORMATION alone.
Status WriteSacl(std::string_view name, platform::SeObjectType type, const platform::Acl& sacl);

// Generic has/set/clear of one kind of own entry on a named object.
Result<bool> HasOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, const FlagTest& test);
Status SetOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, std::uint8_t inheritance,
              const FlagTest& test);
// `missingIsSuccess`: a read that fails with file or path not found has nothing to clear.
Status ClearOwn(std::string_view name, platform::SeObjectType type, std::uint32_t mask, const FlagTest& test,
                bool missingIsSuccess);

}  // namespace veq::winsec::detail
