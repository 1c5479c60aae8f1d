// The process environment and the machine's Windows folder.
// Environment names compare without regard to case, as on Windows: a set or a removal replaces
// every entry whose name equals the given one ignoring case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// GetEnvironmentStrings: every entry as "NAME=value", in the block's order. Entries that begin
// with "=" (per-drive current folders) are included as they are.
std::vector<std::string> GetEnvironmentStrings();
// GetEnvironmentVariable: the exact name first, else a name equal ignoring case.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);
// SetEnvironmentVariable with a value: sets the variable under exactly this name.
Status SetEnvironmentVariable(std::string_view name, std::string_view value);
// SetEnvironmentVariable with no value: removes the variable.
Status RemoveEnvironmentVariable(std::string_view name);

// GetSystemWindowsDirectory: the machine's Windows folder, e.g. "C:\\Windows".
// Linux stand-in: C:\Windows of the machine root while that folder exists; kPathNotFound otherwise.
Result<std::string> GetSystemWindowsDirectory();

}  // namespace veq::platform
