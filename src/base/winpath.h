// Lexical handling of Windows paths held as UTF-8 text: no file system access.
// Separators are "\" and "/"; results use "\".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace veq::winpath {

// The leading volume: "C:" of "C:\x", "\\server\share" of a UNC path, "\\?\C:" of a device path;
// "" when there is none.
std::string_view VolumeName(std::string_view path);
// True for a path with a volume and a root ("C:\x", "\\server\share\x"); "C:x" and "\x" are not.
bool IsAbs(std::string_view path);
// The shortest lexically equal path: separators made "\", doubled separators and "." parts
// removed, ".." parts resolved (never above a root), no trailing separator except a root's.
// An empty path gives ".".
std::string Clean(std::string_view path);
// Joins the non-empty parts with "\" and cleans the result; "" when all parts are empty.
std::string Join(std::initializer_list<std::string_view> parts);

}  // namespace veq::winpath
