#include "baits/pattern.h"

#include "base/strings.h"
#include "base/utf.h"
#include "baits/folders.h"
#include "platform/fs.h"

namespace veq::baits {
namespace {

// A pattern or name decoded into lower-cased code points.
std::u32string Runes(std::string_view s) {
  std::string folded = str::FoldCase(s);
  std::u32string out;
  for (std::size_t i = 0; i < folded.size();) {
    auto d = utf::DecodeRune(folded, i);
    out.push_back(d.rune);
    i += d.size;
  }
  return out;
}

// One class starting after its "[" at p[i]; on success i is past the closing "]".
std::optional<bool> MatchClass(const std::u32string& p, std::size_t& i, char32_t c) {
  bool negated = false;
  if (i < p.size() && p[i] == U'^') {
    negated = true;
    ++i;
  }
  bool hit = false;
  int ranges = 0;
  for (;;) {
    if (i < p.size() && p[i] == U']' && ranges > 0) {
      ++i;
      break;
    }
    // A range end may be neither missing, "-" nor "]", and something must follow it.
    auto bound = [&](char32_t& out) {
      if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
      out = p[i++];
      return i < p.size();
    };
    char32_t lo = 0;
    if (!bound(lo)) return std::nullopt;
    char32_t hi = lo;
    if (p[i] == U'-') {
      ++i;
      if (!bound(hi)) return std::nullopt;
    }
    if (lo <= c && c <= hi) hit = true;
    ++ranges;
  }
  return hit != negated;
}

// Whether every class of the pattern is well formed.
bool WellFormed(const std::u32string& p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] != U'[') {
      ++i;
      continue;
    }
    ++i;
    if (!MatchClass(p, i, 0)) return false;
  }
  return true;
}

// Matching with backtracking to the last "*" only: linear enough for single path elements.
bool MatchRunes(const std::u32string& p, const std::u32string& s) {
  std::size_t pi = 0, si = 0;
  std::size_t starP = std::u32string::npos, starS = 0;
  while (si < s.size()) {
    if (pi < p.size()) {
      if (p[pi] == U'*') {
        starP = ++pi;
        starS = si;
        continue;
      }
      if (p[pi] == U'?') {
        ++pi;
        ++si;
        continue;
      }
      if (p[pi] == U'[') {
        std::size_t j = pi + 1;
        if (MatchClass(p, j, s[si]).value_or(false)) {
          pi = j;
          ++si;
          continue;
        }
      } else if (p[pi] == s[si]) {
        ++pi;
        ++si;
        continue;
      }
    }
    if (starP == std::u32string::npos) return false;
    pi = starP;
    si = ++starS;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

std::string JoinName(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !IsSep(out.back())) out += '\\';
  out += name;
  return out;
}

// The matches of one pattern element among the names in a folder.
void MatchIn(std::string_view dir, std::string_view element, std::vector<std::string>& out) {
  // Never through a link: a person's link must not make the system list another account's folder.
  auto names = listNoLinks(dir);
  if (!names) return;
  for (const auto& e : *names)
    if (MatchElement(element, e.name).value_or(false)) out.push_back(JoinName(dir, e.name));
}

}  // namespace

bool HasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

std::optional<bool> MatchElement(std::string_view pattern, std::string_view name) {
  std::u32string p = Runes(pattern);
  if (!WellFormed(p)) return std::nullopt;
  return MatchRunes(p, Runes(name));
}

std::vector<std::string> ExpandPattern(std::string_view pattern) {
  std::vector<std::string> out;
  if (!HasMeta(pattern)) {
    if (platform::Lstat(pattern)) out.emplace_back(pattern);
    return out;
  }
  std::size_t cut = pattern.find_last_of("\\/");
  if (cut == std::string_view::npos) return out;
  std::string_view dir = pattern.substr(0, cut);
  std::string_view element = pattern.substr(cut + 1);
  // A drive root keeps its backslash: "C:" alone names a current folder.
  std::string root = dir.size() == 2 && dir[1] == ':' ? std::string(dir) + "\\" : std::string(dir);
  if (!MatchElement(element, "").has_value()) return out;
  if (!HasMeta(dir)) {
    MatchIn(root, element, out);
    return out;
  }
  for (const auto& d : ExpandPattern(dir)) MatchIn(d, element, out);
  return out;
}

std::string globEscape(std::string_view path) {
  if (!HasMeta(path)) return std::string(path);
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    switch (c) {
      case '[': out += "[[]"; break;
      case '*': out += "[*]"; break;
      case '?': out += "[?]"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace veq::baits
