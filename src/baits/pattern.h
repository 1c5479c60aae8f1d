// File-name patterns as the bait code uses them: in the real apps' program markers and in the
// person's real data stores. One element of a pattern matches one path element, letters compared
// without regard to case: "*" is any run of characters, "?" one character, "[...]" one character
// of a class ("^" first negates, "a-z" is a range). No character escapes another; a literal "*",
// "?" or "[" is written as a one-character class ("[*]", "[?]", "[[]"). A malformed pattern
// matches nothing.
//   for (const auto& exe : baits::ExpandPattern("C:\\Program Files\\App\\*.exe")) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq::baits {

// Whether the text holds any of "*", "?", "[".
bool HasMeta(std::string_view s);
// Whether one path element matches one pattern element; nullopt for a malformed pattern.
std::optional<bool> MatchElement(std::string_view pattern, std::string_view name);
// The existing paths that match a full Windows path pattern, in name order folder by folder.
// A pattern without special characters gives itself when a look-up (not following a final link)
// finds it. Folders that can't be listed and malformed elements give no matches.
std::vector<std::string> ExpandPattern(std::string_view pattern);
// The path with every "[", "*" and "?" written as a class, so that it matches only itself.
std::string globEscape(std::string_view path);

}  // namespace veq::baits
