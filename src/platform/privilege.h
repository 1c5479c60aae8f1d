// Privileges of the process token, as LookupPrivilegeValue and AdjustTokenPrivileges see them.
// Linux stand-in: an elevated token (euid 0, or a test's elevated token) holds every privilege;
// a privilege that was enabled stays enabled for the rest of the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

inline constexpr ErrorCode kErrorNoSuchPrivilege = 1313;

// The locally unique id of a privilege name ("SeSecurityPrivilege", ...); ERROR_NO_SUCH_PRIVILEGE
// for a name the system does not know.
Result<std::uint64_t> LookupPrivilegeValue(std::string_view name);

// AdjustTokenPrivileges for one privilege of the process token with SE_PRIVILEGE_ENABLED.
// The call itself succeeds also when the token does not hold the privilege; then the answer is
// false, which is the call's "last error" ERROR_NOT_ALL_ASSIGNED.
Result<bool> AdjustTokenPrivilege(std::uint64_t luid);

// Whether the privilege is held and enabled in the process token now.
bool PrivilegeEnabled(std::string_view name);

}  // namespace veq::platform
