// A program started on its own, outliving the process that started it: no console, no window, no
// handles inherited, not waited for.
//   if (auto s = platform::StartDetached(exe, {"delete-after-exit", folder}); !s) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// The error is that of starting it only; the program's own outcome is never seen.
Status StartDetached(std::string_view program, const std::vector<std::string>& args);

}  // namespace veq::platform
