// The target path of a shortcut (.lnk) file, read from untrusted bytes in the published Shell
// Link format: header, optional ID list, and the LinkInfo's local base path and common suffix.
// Pure functions over bytes; every offset is bounds-checked.
//   std::string target = baits::LnkTarget(bytes);  // "" when there is none
#pragma once

#include <string>
#include <string_view>

namespace veq::baits {

// The target path, or empty when the bytes name none.
std::string LnkTarget(std::string_view b);
// The UTF-16LE text at the start of the bytes up to the first zero unit, as UTF-8; a lone
// surrogate becomes U+FFFD.
std::string utf16z(std::string_view b);

}  // namespace veq::baits
