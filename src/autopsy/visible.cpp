#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "autopsy/report.h"
#include "base/utf.h"

namespace veq::autopsy {
namespace {

struct span32 {
  char32_t first, last;
};
constexpr span32 kFormat[] = {
#include "autopsy/format_table.inc"
};

bool formatRune(char32_t r) {
  auto it = std::upper_bound(std::begin(kFormat), std::end(kFormat), r,
                             [](char32_t v, const span32& s) { return v < s.first; });
  return it != std::begin(kFormat) && r <= std::prev(it)->last;
}

bool space(char32_t r) {
  return r == ' ' || (r >= 0x09 && r <= 0x0D) || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

void spell(std::string& out, char32_t r) {
  out += fmt::format("\xE2\x80\xB9U+{:04X}\xE2\x80\xBA", static_cast<std::uint32_t>(r));
}

// Text with every hidden character but those `keep` spares spelt out, invalid bytes as U+FFFD.
std::string rewrite(std::string_view s, bool keepTab) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::DecodeRune(s, i);
    if (hiddenRune(d.rune) && !(keepTab && d.rune == '\t')) {
      spell(out, d.rune);
    } else if (d.rune == utf::kReplacement && d.size == 1) {
      utf::AppendRune(out, utf::kReplacement);
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

// Whether the text needs rewriting: a hidden character (but a kept tab) or a byte that is not
// UTF-8, which a terminal may take for a control.
bool needs(std::string_view s, bool keepTab) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = utf::DecodeRune(s, i);
    if (hiddenRune(d.rune) && !(keepTab && d.rune == '\t')) return true;
    if (d.rune == utf::kReplacement && d.size == 1) return true;
    i += d.size;
  }
  return false;
}

bool quoted(std::string_view part) {
  if (part.empty()) return false;
  if (needs(part, false)) {
    // Only hidden characters call for quotes; a part that is merely not UTF-8 stays as it is.
    for (std::size_t i = 0; i < part.size();) {
      auto d = utf::DecodeRune(part, i);
      if (hiddenRune(d.rune)) return true;
      i += d.size;
    }
  }
  auto first = utf::DecodeRune(part, 0).rune;
  std::size_t last = part.size() - 1;
  while (last > 0 && (static_cast<unsigned char>(part[last]) & 0xC0) == 0x80) --last;
  return space(first) || space(utf::DecodeRune(part, last).rune);
}

}  // namespace

bool hiddenRune(char32_t r) {
  if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
  if (formatRune(r)) return true;
  if (r != ' ' && space(r)) return true;
  return r == 0x115F || r == 0x1160 || r == 0x2800 || r == 0x3164 || r == 0xFFA0;
}

std::string visible(std::string_view path) {
  std::string out;
  bool changed = false;
  std::size_t i = 0;
  while (i < path.size()) {
    auto sep = path.find_first_of("\\/", i);
    if (sep == i) {
      out += path[i++];
      continue;
    }
    std::string_view part = path.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i);
    if (quoted(part)) {
      out += '"' + rewrite(part, false) + '"';
      changed = true;
    } else {
      out += part;
    }
    i += part.size();
  }
  return changed ? out : std::string(path);
}

std::string visibleText(std::string_view text) {
  if (!needs(text, true)) return std::string(text);
  return rewrite(text, true);
}

}  // namespace veq::autopsy
