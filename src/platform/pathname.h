// Long (non-8.3) path names, asked with a time bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veq::platform {

// GetLongPathName with a buffer of 32,768 UTF-16 units, bounded in time: nullopt when the call
// fails, returns 0, needs a larger buffer, or has not answered within `limit` (a late answer is
// dropped and its task ends by itself). Linux stand-in: there are no 8.3 short names, so an
// existing path is its own long form; the answer is immediate and no task is started.
std::optional<std::string> GetLongPathNameWithin(std::string_view path, std::chrono::milliseconds limit);

}  // namespace veq::platform
