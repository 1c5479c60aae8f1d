/*
 * Turns styled text into a grid of cells and works out the escape sequences that bring the console
 * from the last grid to the new one. Render parses the view into next_, clears the console's part
 * on a first frame or a new size, writes the rows that differ from prev_, then swaps the two;
 * Finish closes an inline drawing. The strings are right only while curRow_, curCol_ and pen_
 * match the console, so write them whole and in order, with no other output between.
 */
#include "ui/screen.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"
#include "ui/segment.h"

namespace veq::ui {
namespace {

using detail::NextSegment;
using detail::SegKind;

constexpr std::uint32_t kTrueColor = 1u << 24;
constexpr std::uint32_t kPalette = 2u << 24;
constexpr std::size_t kRunGap = 4;  // unchanged cells a run spans rather than moving the cursor

// Applies "CSI ... m" to the style.
void applySgr(std::string_view params, CellStyle& st) {
  // An empty part counts as 0, so "CSI m" resets like "CSI 0 m". The limit of three digits keeps
  // std::stoi in range.
  std::vector<int> n;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= params.size(); i++) {
    if (i == params.size() || params[i] == ';' || params[i] == ':') {
      auto part = params.substr(start, i - start);
      n.push_back(part.empty() || !str::IsDigits(part) || part.size() > 3 ? 0 : std::stoi(std::string(part)));
      start = i + 1;
    }
  }
  // Reads what follows a 38 or 48 and leaves i on the last number used, for the loop's i++ to step
  // past: in 38;5;208;1 the 208 is the colour and the 1 is then read as bold.
  auto color = [&](std::size_t& i) -> std::uint32_t {
    if (i + 1 < n.size() && n[i + 1] == 5 && i + 2 < n.size()) {
      i += 2;
      return kPalette | static_cast<std::uint32_t>(n[i] & 0xFF);
    }
    if (i + 1 < n.size() && n[i + 1] == 2 && i + 4 < n.size()) {
      std::uint32_t rgb = static_cast<std::uint32_t>((n[i + 2] & 0xFF) << 16 | (n[i + 3] & 0xFF) << 8 | (n[i + 4] & 0xFF));
      i += 4;
      return kTrueColor | rgb;
    }
    i = n.size();
    return 0;
  };
  for (std::size_t i = 0; i < n.size(); i++) {
    const int p = n[i];
    switch (p) {
      case 0: st = {}; break;
      case 1: st.attrs |= 1; break;
      case 2: st.attrs |= 2; break;
      case 3: st.attrs |= 4; break;
      case 4: st.attrs |= 8; break;
      case 7: st.attrs |= 16; break;
      case 9: st.attrs |= 32; break;
      case 22: st.attrs &= static_cast<std::uint8_t>(~3); break;
      case 23: st.attrs &= static_cast<std::uint8_t>(~4); break;
      case 24: st.attrs &= static_cast<std::uint8_t>(~8); break;
      case 27: st.attrs &= static_cast<std::uint8_t>(~16); break;
      case 29: st.attrs &= static_cast<std::uint8_t>(~32); break;
      case 38: st.fg = color(i); break;
      case 39: st.fg = 0; break;
      case 48: st.bg = color(i); break;
      case 49: st.bg = 0; break;
      default:
        if (p >= 30 && p <= 37) st.fg = kPalette | static_cast<std::uint32_t>(p - 30);
        else if (p >= 90 && p <= 97) st.fg = kPalette | static_cast<std::uint32_t>(p - 90 + 8);
        else if (p >= 40 && p <= 47) st.bg = kPalette | static_cast<std::uint32_t>(p - 40);
        else if (p >= 100 && p <= 107) st.bg = kPalette | static_cast<std::uint32_t>(p - 100 + 8);
    }
  }
}

// Each piece begins with ';' because setStyle has already written "CSI 0", and that reset also
// covers colour 0. Palette colour 9 as a foreground gives 90 + 9 - 8 = 91, which applySgr reads
// back as 9.
void colorParams(std::string& out, std::uint32_t c, bool bg) {
  if (c == 0) return;
  const std::uint32_t v = c & 0xFFFFFF;
  if ((c & kTrueColor) != 0) {
    fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", bg ? 48 : 38, v >> 16, (v >> 8) & 0xFF, v & 0xFF);
  } else if (v < 8) {
    fmt::format_to(std::back_inserter(out), ";{}", (bg ? 40 : 30) + v);
  } else if (v < 16) {
    fmt::format_to(std::back_inserter(out), ";{}", (bg ? 100 : 90) + v - 8);
  } else {
    fmt::format_to(std::back_inserter(out), ";{};5;{}", bg ? 48 : 38, v);
  }
}

// A wide grapheme fills two cells, so the number of cells is the number of columns and an index
// into a line is a column.
int lineWidth(const std::vector<Cell>& line) { return static_cast<int>(line.size()); }

}  // namespace

Frame ParseFrame(std::string_view view, int cols, int rows, bool keepBottom) {
  Frame f;
  ParseFrameInto(view, cols, rows, keepBottom, f);
  return f;
}

void ParseFrameInto(std::string_view view, int cols, int rows, bool keepBottom, Frame& f) {
  // Lines and cells keep their storage from the frame before: no allocation once warm.
  std::size_t used = 0;
  auto nextLine = [&]() -> std::vector<Cell>& {
    if (used == f.lines.size()) f.lines.emplace_back().reserve(static_cast<std::size_t>(std::max(cols, 0)));
    auto& line = f.lines[used++];
    line.clear();
    return line;
  };
  f.cut = false;
  std::vector<Cell>* line = &nextLine();
  CellStyle st;
  for (std::size_t i = 0; i < view.size();) {
    auto seg = NextSegment(view, i);
    switch (seg.kind) {
      case SegKind::kEscape:
        if (seg.text.size() >= 3 && seg.text[1] == '[' && seg.text.back() == 'm')
          applySgr(seg.text.substr(2, seg.text.size() - 3), st);
        break;
      case SegKind::kNewline: line = &nextLine(); break;
      case SegKind::kTab:
        for (int k = 8 - lineWidth(*line) % 8; k > 0 && lineWidth(*line) < cols; k--) line->push_back({" ", 1, st});
        break;
      case SegKind::kControl: break;
      case SegKind::kText:
        if (seg.width == 0) {
          if (!line->empty() && !line->back().g.empty()) line->back().g += seg.text;  // a lone combining mark
        } else if (lineWidth(*line) + seg.width <= cols) {
          line->push_back({std::string(seg.text), static_cast<std::uint8_t>(seg.width), st});
          if (seg.width == 2) line->push_back({"", 0, st});
        }
        break;
    }
  }
  f.lines.resize(used);
  // A closing newline opens no further line: "x\n" is one line. An empty view keeps its one empty
  // line, so a frame has at least one.
  if (f.lines.size() > 1 && f.lines.back().empty() && !view.empty() && view.back() == '\n') f.lines.pop_back();
  if (rows > 0 && f.lines.size() > static_cast<std::size_t>(rows)) {
    f.cut = true;
    const auto extra = static_cast<std::ptrdiff_t>(f.lines.size()) - rows;
    if (keepBottom) {
      f.lines.erase(f.lines.begin(), f.lines.begin() + extra);
    } else {
      f.lines.resize(static_cast<std::size_t>(rows));
    }
  }
}

// Full screen uses absolute positions, counted from 1. Inline, the frame's place in the window is
// unknown, so rows are relative; moving down does not scroll, so the target row must exist
// already.
void Screen::moveTo(std::string& out, int row, int col) {
  if (mode_ == kFullScreen) {
    if (row != curRow_ || col != curCol_) fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", row + 1, col + 1);
    curRow_ = row;
    curCol_ = col;
    return;
  }
  const bool rowMoved = row != curRow_;
  if (row > curRow_) fmt::format_to(std::back_inserter(out), "\x1b[{}B", row - curRow_);
  if (row < curRow_) fmt::format_to(std::back_inserter(out), "\x1b[{}A", curRow_ - row);
  // Also when the cursor waits at the right edge: an absolute column ends that.
  if (rowMoved || col != curCol_ || curCol_ >= size_.cols) {
    if (col == 0) out += '\r';
    else fmt::format_to(std::back_inserter(out), "\x1b[{}G", col + 1);
  }
  curRow_ = row;
  curCol_ = col;
}

// Starts from a reset and adds what is set, so no attribute has to be switched off by itself: bold
// in palette colour 1 gives "CSI 0;1;31 m".
void Screen::setStyle(std::string& out, const CellStyle& s) {
  if (s == pen_) return;
  out += "\x1b[0";
  static constexpr std::pair<std::uint8_t, const char*> kAttrs[] = {{1, ";1"}, {2, ";2"}, {4, ";3"},
                                                                    {8, ";4"}, {16, ";7"}, {32, ";9"}};
  for (auto [bit, code] : kAttrs)
    if (s.attrs & bit) out += code;
  colorParams(out, s.fg, false);
  colorParams(out, s.bg, true);
  out += 'm';
  pen_ = s;
}

// The cursor must already be at column from. A full line leaves curCol_ equal to the width, the
// state moveTo checks for.
void Screen::writeCells(std::string& out, const std::vector<Cell>& line, int from, int to) {
  for (int k = from; k < to; k++) {
    const Cell& c = line[static_cast<std::size_t>(k)];
    if (c.w == 0) continue;  // covered by the wide grapheme before it
    setStyle(out, c.style);
    out += c.g;
    curCol_ += c.w;
  }
}

void Screen::reflow(std::string& out, int newCols) {
  // The console rewraps lines wider than the new width: the frame's top is that many rows up.
  int above = 0;
  // Render leaves the cursor at column 0 of the last row, so the rows before it are the ones to
  // count. 100 cells at a new width of 40 take (100 + 39) / 40 = 3 rows; an empty line takes 1.
  for (int r = 0; r < curRow_ && r < static_cast<int>(prev_.lines.size()); r++) {
    const int w = lineWidth(prev_.lines[static_cast<std::size_t>(r)]);
    above += std::max(1, (w + newCols - 1) / newCols);
  }
  out += '\r';
  if (above > 0) fmt::format_to(std::back_inserter(out), "\x1b[{}A", above);
  setStyle(out, {});
  out += "\x1b[J";
}

// Must run before size_ takes the new size: the old width tells a reflow from a change of height.
void Screen::restart(std::string& out, int newCols) {
  if (mode_ == kInline) {
    if (drawn_ && newCols != size_.cols) {
      reflow(out, newCols);
    } else if (!drawn_) {
      out += "\r\x1b[J";
    } else {  // only the height changed: redraw from the top
      moveTo(out, 0, 0);
      setStyle(out, {});
      out += "\x1b[J";
    }
    // The row the cursor is on already exists, so it counts as one empty line; Render adds the
    // others with line feeds.
    prev_.lines.assign(1, {});
  } else {
    setStyle(out, {});
    out += "\x1b[H\x1b[2J";
    prev_.lines.clear();
  }
  curRow_ = curCol_ = 0;
}

void Screen::redrawLine(std::string& out, int r, const std::vector<Cell>& a, const std::vector<Cell>& b) {
  const int bn = lineWidth(b), an = lineWidth(a);
  for (int i = 0; i < bn;) {
    if (i < an && a[static_cast<std::size_t>(i)] == b[static_cast<std::size_t>(i)]) {
      i++;
      continue;
    }
    int start = i;
    // writeCells would skip a covered cell without moving, shifting the rest of the run by a
    // column.
    if (b[static_cast<std::size_t>(start)].w == 0 && start > 0) start--;
    int last = i;
    // Changes at columns 3 and 8 make one run, spanning the four equal cells between; changes at 3
    // and 9 make two, since column 8 is the fifth equal cell.
    for (int j = i + 1; j < bn; j++) {
      if (j < an && a[static_cast<std::size_t>(j)] == b[static_cast<std::size_t>(j)]) {
        if (j - last > static_cast<int>(kRunGap)) break;
      } else {
        last = j;
      }
    }
    int end = last + 1;
    // Replacing one wide grapheme by another of the same style changes its first cell alone; the
    // second is stepped over too, to match curCol_.
    if (end < bn && b[static_cast<std::size_t>(end)].w == 0) end++;
    moveTo(out, r, start);
    writeCells(out, b, start, end);
    i = end;
  }
  if (bn < an) {
    moveTo(out, r, bn);
    // Erasing can fill with the current background colour, so the pen is reset first.
    setStyle(out, {});
    out += "\x1b[K";
  }
}

std::string Screen::Render(std::string_view view, platform::ConsoleSize size) {
  const bool sameSize = size.cols == size_.cols && size.rows == size_.rows;
  if (drawn_ && sameSize && view == lastView_) return "";
  ParseFrameInto(view, size.cols, size.rows, mode_ == kInline, next_);
  const Frame& next = next_;
  // Different text can give the same cells, such as a change above the rows kept inline. Finish
  // draws from lastView_ and cut, so both are still brought up to date.
  if (drawn_ && sameSize && next.lines == prev_.lines) {
    lastView_ = std::string(view);
    prev_.cut = next.cut;
    return "";
  }
  std::string out;
  if (!drawn_ || !sameSize) restart(out, size.cols);
  size_ = size;

  const int oldN = static_cast<int>(prev_.lines.size());
  const int newN = static_cast<int>(next.lines.size());
  static const std::vector<Cell> kEmpty;
  for (int r = 0; r < newN; r++) {
    const auto& b = next.lines[static_cast<std::size_t>(r)];
    // A line feed makes the new row, scrolling at the window's bottom where a cursor move would
    // stop. Going from one line to three, row 0 is redrawn and rows 1 and 2 come this way.
    if (r >= oldN && mode_ == kInline) {
      moveTo(out, r - 1, curRow_ == r - 1 ? curCol_ : 0);
      out += "\r\n";
      curRow_ = r;
      curCol_ = 0;
      writeCells(out, b, 0, lineWidth(b));
      continue;
    }
    redrawLine(out, r, r < oldN ? prev_.lines[static_cast<std::size_t>(r)] : kEmpty, b);
  }
  if (newN < oldN) {
    moveTo(out, newN, 0);
    setStyle(out, {});
    out += "\x1b[J";
  }
  if (mode_ == kInline) moveTo(out, std::max(0, newN - 1), 0);
  setStyle(out, {});

  std::swap(prev_, next_);
  lastView_ = std::string(view);
  drawn_ = true;
  if (out.empty()) return out;
  return "\x1b[?2026h" + out + "\x1b[?2026l";
}

std::string Screen::Finish() {
  if (!drawn_ || mode_ != kInline) return "";
  std::string out;
  setStyle(out, {});
  if (prev_.cut) {
    // The whole last view, scrolling as it goes, in place of the window-high part.
    moveTo(out, 0, 0);
    out += "\x1b[J";
    Frame all = ParseFrame(lastView_, size_.cols, 0, true);
    // curRow_ and curCol_ are not kept up over these line feeds; clearing drawn_ below makes the
    // next Render start afresh from the cursor's row.
    for (std::size_t r = 0; r < all.lines.size(); r++) {
      if (r > 0) out += "\r\n";
      writeCells(out, all.lines[r], 0, lineWidth(all.lines[r]));
    }
    setStyle(out, {});
  } else if (lastView_.empty()) {
    // The view took itself away: the cursor stays at the start of the emptied line.
    moveTo(out, 0, 0);
    drawn_ = false;
    return out;
  } else {
    moveTo(out, static_cast<int>(prev_.lines.size()) - 1, 0);
  }
  out += "\r\n";
  drawn_ = false;
  return out;
}

}  // namespace veq::ui
