// Security descriptors of files and folders, stored as SDDL text. On the Linux stand-in the text
// lives in an extended attribute of the file; what it grants is checked by the system's own model.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// "" when none was set. Does not follow a link at the last step.
Result<std::string> GetFileSecurity(std::string_view path);
Status SetFileSecurity(std::string_view path, std::string_view sddl);

}  // namespace veq::platform
