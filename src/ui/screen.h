// Drawing frames on the console: a view (styled text) becomes a grid of cells (grapheme, width,
// style), and each frame is written as the changes from the last one: the runs of cells that
// differ, inside one synchronized update. An unchanged frame writes nothing.
//   ui::Screen screen(ui::Screen::kInline);
//   term.Write(screen.Render(model.View(), term.Size()));
//   term.Write(screen.Finish());  // inline: the last frame stays, the cursor goes below it
//
// Inline mode draws in the lines below the cursor and redraws only those (a frame taller than the
// window shows its last rows while live); full-screen mode draws from the window's top-left.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal.h"

namespace veq::ui {

// A cell's look as SGR sets it. Colours: 0 is the console's own, 1 << 24 | rgb a true colour,
// 2 << 24 | n palette colour n.
struct CellStyle {
  std::uint32_t fg = 0, bg = 0;
  std::uint8_t attrs = 0;  // bold 1, faint 2, italic 4, underline 8, reverse 16, strike 32
  friend bool operator==(const CellStyle&, const CellStyle&) = default;
};

struct Cell {
  std::string g;       // the grapheme; empty in the second cell of a wide one
  std::uint8_t w = 1;  // 1, 2 for a wide grapheme, 0 for the cell it covers
  CellStyle style;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Frame {
  std::vector<std::vector<Cell>> lines;  // lines may be shorter than the window; nothing after their end
  bool cut = false;                      // lines were left out to fit the window's height
};

// The view as cells: lines cut to `cols`, at most `rows` lines (keeping the last ones when
// keepBottom, else the first ones); tabs to the next multiple of 8, other control characters and
// every escape sequence other than SGR dropped.
Frame ParseFrame(std::string_view view, int cols, int rows, bool keepBottom);
// The same into a frame whose storage is reused.
void ParseFrameInto(std::string_view view, int cols, int rows, bool keepBottom, Frame& f);

class Screen {
 public:
  enum Mode { kInline, kFullScreen };
  explicit Screen(Mode mode) : mode_(mode) {}

  // What to write to show the view; "" when nothing changed.
  std::string Render(std::string_view view, platform::ConsoleSize size);
  // What to write when drawing ends: inline, the whole last view (when it was cut to the window)
  // and the cursor on the line below it; after an empty view, the cursor where that view began.
  std::string Finish();

 private:
  void moveTo(std::string& out, int row, int col);
  void setStyle(std::string& out, const CellStyle& s);
  void writeCells(std::string& out, const std::vector<Cell>& line, int from, int to);
  void reflow(std::string& out, int newCols);
  // A first frame, or one of a new size: the console's part is cleared and drawn from nothing.
  void restart(std::string& out, int newCols);
  // Row r as b where the console shows a: only the runs of cells that differ (short equal gaps
  // inside a run are written over), and the rest of the row cleared when b is shorter.
  void redrawLine(std::string& out, int r, const std::vector<Cell>& a, const std::vector<Cell>& b);

  Mode mode_;
  Frame prev_, next_;  // what the console shows; the frame being drawn (kept for its storage)
  std::string lastView_;
  platform::ConsoleSize size_{};
  bool drawn_ = false;
  int curRow_ = 0, curCol_ = 0;  // where the cursor is, relative to the frame's top-left
  CellStyle pen_{};              // the SGR state the console is in
};

}  // namespace veq::ui
