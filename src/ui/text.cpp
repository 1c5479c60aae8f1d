/*
 * Measures, cuts and wraps console text in cells rather than bytes. NextSegment takes the next
 * escape sequence, control, newline, tab or grapheme from the text and moves the index past it;
 * the measuring, cutting and wrapping functions loop over it, so none of them splits a sequence or
 * a grapheme. Wrap feeds the segments to a LineWrapper, and WrapHanging finds a line's indent with
 * hangOf before handing the rest to Wrap.
 */
#include "ui/text.h"

#include <cctype>

#include <utf8proc.h>

#include <algorithm>

#include "ui/segment.h"

namespace veq::ui {
namespace detail {
namespace {

constexpr unsigned char kEsc = 0x1b;

bool isRegionalIndicator(utf8proc_int32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }

// One code point at s[i]: its value and length; an invalid byte reads as U+FFFD of length 1.
utf8proc_int32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(std::min<std::size_t>(4, s.size() - i)), &cp);
  if (n <= 0 || cp < 0) {
    len = 1;
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(n);
  return cp;
}

}  // namespace

// Expects an ESC at s[i] and returns the sequence's length with it, at least 1, so that callers
// move on. "\x1b[1;31mX" gives 7: the parameters end before the m, which is counted as the final
// byte. A sequence that isn't finished takes the rest of the text.
std::size_t EscapeLength(std::string_view s, std::size_t i) {
  const std::size_t n = s.size();
  if (i + 1 >= n) return n - i;
  const char kind = s[i + 1];
  std::size_t j = i + 2;
  if (kind == '[') {
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x3F) j++;
    while (j < n && static_cast<unsigned char>(s[j]) >= 0x20 && static_cast<unsigned char>(s[j]) <= 0x2F) j++;
    return (j < n ? j + 1 : n) - i;  // the final byte, whatever it is
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A string: up to BEL (OSC only) or ST (ESC \).
    for (; j < n; j++) {
      if (kind == ']' && s[j] == '\a') return j + 1 - i;
      if (static_cast<unsigned char>(s[j]) == kEsc && j + 1 < n && s[j + 1] == '\\') return j + 2 - i;
    }
    return n - i;
  }
  return 2;
}

// The index must be inside the text. It moves by at least one byte, which is what ends the
// callers' loops.
Segment NextSegment(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    // The quick way for ASCII needs the next byte to be ASCII too: "e" followed by U+0301 is one
    // grapheme, which the slower part below has to put together.
    if (b >= 0x20 && b < 0x7F && (i + 1 >= s.size() || static_cast<unsigned char>(s[i + 1]) < 0x80)) {
      i++;
      return {SegKind::kText, s.substr(start, 1), 1};
    }
    if (b == kEsc) {
      i += EscapeLength(s, i);
      return {SegKind::kEscape, s.substr(start, i - start), 0};
    }
    if (b == '\n') return i++, Segment{SegKind::kNewline, s.substr(start, 1), 0};
    if (b == '\t') return i++, Segment{SegKind::kTab, s.substr(start, 1), 0};
    if (b < 0x20 || b == 0x7F) return i++, Segment{SegKind::kControl, s.substr(start, 1), 0};
  }
  std::size_t len = 0;
  utf8proc_int32_t cp = decode(s, i, len);
  i += len;
  if (utf8proc_category(cp) == UTF8PROC_CATEGORY_CC) return {SegKind::kControl, s.substr(start, i - start), 0};
  // The first code point sets the width of the whole grapheme; marks joined to it add no cells.
  int width = std::max(0, utf8proc_charwidth(cp));
  if (cp == 0xFFFD && len == 1) return {SegKind::kText, s.substr(start, 1), 1};
  utf8proc_int32_t state = 0;
  int regional = isRegionalIndicator(cp) ? 1 : 0;
  // Stops at an ESC so that a sequence right after a letter becomes its own segment. The state
  // carries over between steps because pairs of regional indicators can't be judged from two
  // neighbours alone.
  while (i < s.size() && static_cast<unsigned char>(s[i]) != kEsc) {
    std::size_t nextLen = 0;
    utf8proc_int32_t next = decode(s, i, nextLen);
    if ((next == 0xFFFD && nextLen == 1) || utf8proc_grapheme_break_stateful(cp, next, &state)) break;
    if (next == 0xFE0F && width == 1) width = 2;  // emoji presentation
    if (isRegionalIndicator(next)) regional++;
    cp = next;
    i += nextLen;
  }
  if (regional >= 2) width = 2;  // a flag
  return {SegKind::kText, s.substr(start, i - start), width};
}

}  // namespace detail

using detail::NextSegment;
using detail::SegKind;

int StringWidth(std::string_view s) {
  int widest = 0, w = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto seg = NextSegment(s, i);
    if (seg.kind == SegKind::kText) {
      w += seg.width;
    } else if (seg.kind == SegKind::kTab) {
      // To the next multiple of 8: in "ab\tc" the tab takes 6 cells and the whole is 9 wide.
      w += 8 - w % 8;
    } else if (seg.kind == SegKind::kNewline) {
      widest = std::max(widest, w);
      w = 0;
    }
  }
  return std::max(widest, w);
}

namespace {

// The graphemes that fit in `width` cells, then `tail` where the first one did not fit; every escape
// sequence is kept, also those after the cut.
std::string cutTo(std::string_view s, int width, std::string_view tail) {
  std::string out;
  out.reserve(s.size());
  int used = 0;
  bool cut = false;
  for (std::size_t i = 0; i < s.size();) {
    auto seg = NextSegment(s, i);
    if (seg.kind == SegKind::kEscape) {
      out += seg.text;
      continue;
    }
    // The loop runs on after the cut to collect escapes, so a reset near the end of the text still
    // arrives and colours don't run on.
    if (cut) continue;
    int w = seg.kind == SegKind::kText ? seg.width : seg.kind == SegKind::kTab ? 8 - used % 8 : 0;
    if (seg.kind == SegKind::kNewline || used + w > width) {
      cut = true;
      out += tail;
      continue;
    }
    used += w;
    out += seg.text;
  }
  return out;
}

}  // namespace

// One cell is kept for the ellipsis: "Hello world" at 8 gives "Hello w…". Below 2 the text comes
// back whole, however wide.
std::string Truncate(std::string_view s, int width) {
  if (width < 2 || StringWidth(s) <= width) return std::string(s);
  return cutTo(s, width - 1, "…");
}

std::string Cut(std::string_view s, int width) { return cutTo(s, std::max(0, width), ""); }

std::string StripEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto seg = NextSegment(s, i);
    if (seg.kind != SegKind::kEscape) out += seg.text;
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(s.substr(start));
      return lines;
    }
    lines.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string PadRight(std::string_view s, int width) {
  std::string out(s);
  out.append(static_cast<std::size_t>(std::max(0, width - StringWidth(s))), ' ');
  return out;
}

namespace {

// Greedy word wrap of one line.
class LineWrapper {
 public:
  LineWrapper(int width, std::string& out) : width_(width), out_(out) {}

  void Add(const detail::Segment& seg) {
    // An escape between blanks stays with the blanks, otherwise it joins the word; either way it
    // keeps its place and adds no width.
    if (seg.kind == SegKind::kEscape) {
      (word_.empty() && !space_.empty() ? space_ : word_) += seg.text;
    } else if (seg.kind == SegKind::kText && seg.text == " ") {
      flushWord();
      space_ += ' ';
      spaceW_++;
    } else if (seg.kind == SegKind::kText) {
      word_ += seg.text;
      wordW_ += seg.width;
    }
  }

  // Drops the blanks at the line's end but not their escapes. The counters stay as they were, so
  // Reset must follow before another line is added.
  void End() {
    flushWord();
    keepEscapes(space_);
    out_ += space_;
  }

  void Reset() {
    word_.clear();
    space_.clear();
    wordW_ = spaceW_ = lineW_ = 0;
  }

 private:
  void breakLine() {
    out_ += '\n';
    lineW_ = 0;
  }

  // Blanks at a break go; escape sequences among them stay.
  static void keepEscapes(std::string& s) {
    std::string kept;
    for (std::size_t i = 0; i < s.size();) {
      auto seg = NextSegment(s, i);
      if (seg.kind == SegKind::kEscape) kept += seg.text;
    }
    s = std::move(kept);
  }

  void flushWord() {
    if (word_.empty()) return;
    // At width 10, "hello brave" needs 5 + 1 + 5 = 11 cells, so "brave" starts a new line and the
    // blank goes. Without lineW_ > 0 a word too long for any line would leave an empty line before
    // it; a word of escapes alone has no width and never breaks.
    if (lineW_ > 0 && wordW_ > 0 && lineW_ + spaceW_ + wordW_ > width_) {
      breakLine();
      keepEscapes(space_);
      spaceW_ = 0;
    }
    out_ += space_;
    lineW_ += spaceW_;
    space_.clear();
    spaceW_ = 0;
    for (std::size_t i = 0; i < word_.size();) {
      auto seg = NextSegment(word_, i);
      // Splits a word longer than the line: "abcdefghij" at 4 gives "abcd", "efgh", "ij". A
      // grapheme wider than the whole width still gets placed, alone on its line.
      if (seg.kind == SegKind::kText && lineW_ > 0 && lineW_ + seg.width > width_) breakLine();
      out_ += seg.text;
      if (seg.kind == SegKind::kText) lineW_ += seg.width;
    }
    word_.clear();
    wordW_ = 0;
  }

  const int width_;
  std::string& out_;
  std::string word_, space_;
  int wordW_ = 0, spaceW_ = 0, lineW_ = 0;
};

}  // namespace

std::string Wrap(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  LineWrapper line(width, out);
  for (std::size_t i = 0; i < s.size();) {
    auto seg = NextSegment(s, i);
    if (seg.kind == SegKind::kNewline) {
      line.End();
      out += '\n';
      line.Reset();
    } else if (seg.kind == SegKind::kTab) {
      // Blanks of a fixed number, since a tab's own width would change with the column the wrapped
      // text lands in.
      for (int k = 0; k < 4; k++) line.Add({SegKind::kText, " ", 1});
    } else if (seg.kind != SegKind::kControl) {
      line.Add(seg);
    }
  }
  line.End();
  return out;
}

namespace {

// The cells a line's continuation lines are indented by (see WrapHanging); 0 when none fits.
int hangOf(std::string_view plain, int width) {
  // Skips the indent and a mark, then looks for a label. "• Port    443" at width 40: the mark
  // moves the start to 2, the run of blanks begins at 6 and ends at 10, and 10 is returned.
  // Without such a run, the position after the mark is used.
  std::vector<std::string_view> cells;
  for (std::size_t i = 0; i < plain.size();) {
    auto seg = NextSegment(plain, i);
    if (seg.kind == SegKind::kText && seg.width == 1) cells.push_back(seg.text);
    else if (seg.kind == SegKind::kText) return 0;  // wide characters: no columns to line up
  }
  const int n = static_cast<int>(cells.size());
  int at = 0;
  while (at < n && cells[at] == " ") at++;
  // A mark: one sign (not a letter or digit: "A harmless…" starts with a word) and a blank.
  auto sign = [](std::string_view c) { return c.size() > 1 || !std::isalnum(static_cast<unsigned char>(c[0])); };
  if (at + 1 < n && cells[at] != " " && sign(cells[at]) && cells[at + 1] == " ") at += 2;
  // A label: a run of two or more blanks, then text, early enough to leave room after it.
  for (int k = at; k + 2 < n && k < width / 2; k++) {
    if (cells[k] != " " || cells[k + 1] != " " || (k > at && cells[k - 1] == " ")) continue;
    int end = k;
    while (end < n && cells[end] == " ") end++;
    if (end < n && end <= width / 2) return end;
    break;
  }
  // Both results stay within half the width, so WrapHanging has room left to wrap in.
  return at < width / 2 ? at : 0;
}

}  // namespace

std::string WrapHanging(std::string_view s, int width) {
  if (width <= 0) return std::string(s);
  std::string out;
  const auto lines = SplitLines(s);
  for (std::size_t li = 0; li < lines.size(); li++) {
    if (li > 0) out += '\n';
    const std::string& line = lines[li];
    if (StringWidth(line) <= width) {
      out += line;
      continue;
    }
    const int hang = hangOf(StripEscapes(line), width);
    // The hang's cells with their escapes, then the rest wrapped to what is left.
    std::size_t split = 0;
    // Finds the byte where the hang's cells end. Escapes right at that place go with the first
    // part, since only a visible segment stops the loop.
    for (int w = 0; split < line.size();) {
      std::size_t next = split;
      auto seg = NextSegment(line, next);
      if (seg.kind != SegKind::kEscape) {
        if (w >= hang) break;
        w += seg.width;
      }
      split = next;
    }
    // "- alpha beta gamma delta" at 20 has a hang of 2, so the rest wraps at 18 and gives "- alpha
    // beta gamma", then "delta" under "alpha".
    const auto rest = SplitLines(Wrap(std::string_view(line).substr(split), width - hang));
    for (std::size_t k = 0; k < rest.size(); k++) {
      if (k == 0) out += line.substr(0, split);
      else out += '\n' + std::string(static_cast<std::size_t>(hang), ' ');
      out += rest[k];
    }
  }
  return out;
}

}  // namespace veq::ui
