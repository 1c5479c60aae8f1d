// The machine's advanced audit policy by subcategory (AuditQuerySystemPolicy,
// AuditSetSystemPolicy). Linux stand-in: a small file in the machine root, one setting per
// subcategory GUID; a subcategory never set audits nothing.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

inline constexpr std::uint32_t kPolicyAuditEventSuccess = 1;
inline constexpr std::uint32_t kPolicyAuditEventFailure = 2;
inline constexpr std::uint32_t kPolicyAuditEventNone = 4;

// Both need "SeSecurityPrivilege" enabled (ERROR_PRIVILEGE_NOT_HELD otherwise). GUIDs are written
// "{0CCE921D-69AE-11D9-BED3-505054503030}" and compared without regard to case.
// The answer is the subcategory's auditing information (success and failure bits).
Result<std::uint32_t> AuditQuerySystemPolicy(std::string_view subcategoryGuid);
// Writing success or failure adds that bit; POLICY_AUDIT_EVENT_NONE clears both first.
Status AuditSetSystemPolicy(std::string_view subcategoryGuid, std::uint32_t auditingInformation);

}  // namespace veq::platform
