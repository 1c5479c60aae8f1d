// Path patterns of ignore rules and built-in programs.
#pragma once

#include <string>
#include <string_view>

namespace veq::classify {

// Whether the whole path matches the pattern, letters compared without regard to case and "/"
// read as "\": "**" is any run of characters, "*" any run without a backslash, "?" one character
// other than a backslash; everything else stands for itself. Linear in the path's length.
bool Glob(std::string_view pattern, std::string_view path);

// A pattern for a program path that survives version updates: every version-like number in the
// folder parts becomes "*"; the file name is left as it is.
std::string GeneralizePath(std::string_view path);

}  // namespace veq::classify
