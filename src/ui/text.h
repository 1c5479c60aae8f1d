// Text as the console shows it: display width in cells (wide characters take two, a grapheme
// cluster counts once, escape sequences take none), escape-aware cutting, wrapping and padding.
//   ui::StringWidth("日本")         // 4
//   ui::Truncate(styled, 20)        // at most 20 cells, ending in "…", colours kept
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veq::ui {

// The width of the widest line, in console cells.
int StringWidth(std::string_view s);

// Shortens a text to at most `width` cells, ending a shortened one with "…". A width below 2, or a
// text that fits, gives the text unchanged. Escape sequences are never cut and all are kept.
std::string Truncate(std::string_view s, int width);

// The leading graphemes that fit in `width` cells, every escape sequence kept; no tail.
std::string Cut(std::string_view s, int width);

// Word-wraps every line to `width` cells (a word longer than that is broken); escape sequences
// stay where they were. Blanks at a break are dropped. width <= 0: unchanged.
std::string Wrap(std::string_view s, int width);

// Wrap, with each line's continuation lines indented under where its text starts: after its
// leading blanks, a one-cell mark and a blank ("✓ ", "› ", "• "), and a label ending in two or more
// blanks within the first half of the width ("  Baits    12 planted…"). width <= 0: unchanged.
std::string WrapHanging(std::string_view s, int width);

// The text followed by blanks up to `width` cells.
std::string PadRight(std::string_view s, int width);

// The text without its escape sequences.
std::string StripEscapes(std::string_view s);

// The text cut at line breaks ("a\nb\n" gives "a", "b", "").
std::vector<std::string> SplitLines(std::string_view s);

}  // namespace veq::ui
