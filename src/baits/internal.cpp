/*
 * Splits and compares Windows paths as text, and looks up which of several places exists. The text
 * functions set the volume aside or clean the paths before working on them, and don't touch the
 * disk; Exists and firstExisting do.
 */
#include "baits/internal.h"

#include "baits/pattern.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "platform/fs.h"

namespace veq::baits::detail {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

}  // namespace

std::string Dir(std::string_view path) {
  std::string_view vol = winpath::VolumeName(path);
  std::string_view rest = path.substr(vol.size());
  std::size_t cut = rest.find_last_of("\\/");
  std::string_view dir = cut == std::string_view::npos ? std::string_view() : rest.substr(0, cut + 1);
  std::string out = winpath::Clean(std::string(dir));
  // A drive without a backslash keeps its meaning: C:x gives "C:.", the current folder on that
  // drive, while C:\x has the folder part "\" and gives "C:\".
  if (out == "." && !vol.empty()) return std::string(vol) + (dir.empty() ? "." : "");
  return std::string(vol) + out;
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  path = path.substr(winpath::VolumeName(path).size());
  std::size_t cut = path.find_last_of("\\/");
  if (cut != std::string_view::npos) path = path.substr(cut + 1);
  if (path.empty()) return "\\";
  return std::string(path);
}

std::optional<std::string> Rel(std::string_view folder, std::string_view path) {
  std::string f = winpath::Clean(folder);
  std::string p = winpath::Clean(path);
  if (str::FoldCase(f) == str::FoldCase(p)) return ".";
  std::string prefix = f;
  // The closing backslash makes the match end at a part: C:\ab doesn't lie in C:\a. A drive root
  // already has one.
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  if (p.size() <= prefix.size() || str::FoldCase(p.substr(0, prefix.size())) != str::FoldCase(prefix))
    return std::nullopt;
  return p.substr(prefix.size());
}

bool Exists(std::string_view path) { return path.empty() ? false : platform::Stat(path).has_value(); }

// The order of the list is the preference. A pattern without a match falls through to the next
// entry, and an empty string means none was found.
std::string firstExisting(const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    if (HasMeta(p)) {
      auto m = ExpandPattern(p);
      if (!m.empty()) return m.front();
    } else if (Exists(p)) {
      return p;
    }
  }
  return {};
}

}  // namespace veq::baits::detail
