// The pieces a text is drawn from: escape sequences, grapheme clusters with their width, line
// breaks, tabs and other control characters. Shared by the text helpers and the screen.
#pragma once

#include <cstddef>
#include <string_view>

namespace veq::ui::detail {

enum class SegKind { kEscape, kText, kNewline, kTab, kControl };

struct Segment {
  SegKind kind = SegKind::kText;
  std::string_view text;
  int width = 0;  // cells, for kText only
};

// The segment at s[i]; i moves past it. i < s.size() on entry.
Segment NextSegment(std::string_view s, std::size_t& i);

// The length of the escape sequence starting at s[i] (an ESC): CSI, OSC and the other strings, or
// an ESC and one byte. An unfinished one runs to the end of s.
std::size_t EscapeLength(std::string_view s, std::size_t i);

}  // namespace veq::ui::detail
