// Helpers shared by the bait package's own files; not for other packages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "baits/catalog.h"

namespace veq::baits {
struct bfs;
}

namespace veq::baits::detail {

// The folder of a path ("C:\\" for "C:\\x"); "." when it has none.
std::string Dir(std::string_view path);
// The last element of a path, trailing separators ignored.
std::string Base(std::string_view path);
// The path relative to the folder ("a\\b"), "." for the folder itself; nullopt when the path does
// not lie in the folder. Letter case is ignored in the comparison and kept in the answer.
std::optional<std::string> Rel(std::string_view folder, std::string_view path);
// Whether a look-up that follows links finds the path; a failed look-up counts as absent.
bool Exists(std::string_view path);
// The path when it exists, else the first match of a pattern.
std::string firstExisting(const std::vector<std::string>& paths);
// Removes the folder when every folder beneath it is empty (of the person's, plain); whether it went.
bool removeEmptyTree(const bfs& fs, const std::string& folder);
// Assigns the location function values of every catalog entry.
void placeEntries(std::vector<Spec>& catalog);

}  // namespace veq::baits::detail
