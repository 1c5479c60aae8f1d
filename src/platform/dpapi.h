// Machine-scope data protection: what one machine protects only that machine can read back.
// Linux stand-in: AES-256-GCM under a machine key kept in the machine root, readable by root only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

Result<std::string> ProtectMachine(std::string_view plain);
// Errors: kInvalidData for a blob that is damaged or from another machine; kAccessDenied when
// the machine key can't be read.
Result<std::string> UnprotectMachine(std::string_view blob);

}  // namespace veq::platform
