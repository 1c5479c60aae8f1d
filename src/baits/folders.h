// Operations on the protected person's own files and folders that the bait code needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fs.h"

namespace veq::baits {

// Reads a small file of the person's: opened only when it is an ordinary file, read to its end
// but at most `limit` bytes (a longer file is cut, without error).
Result<std::string> ReadUserFile(std::string_view path, std::size_t limit);

// Whether looked-up information says a plain folder: a folder that is no link; false when there
// is no information.
bool PlainDir(const std::optional<platform::FileInfo>& info);

}  // namespace veq::baits
