// The screen writer checked against a small model of a console: whatever frames come, in whatever
// order, the console ends up showing exactly the last one.
#include <gtest/gtest.h>

#include <random>

#include "base/strings.h"
#include "ui/screen.h"
#include "ui/segment.h"
#include "ui/text.h"

namespace veq::ui {
namespace {

// A console that understands what the writer sends: text, CR, LF, cursor moves (A B G H), erases
// (K J) and SGR, with pending wrap at the right edge and scrolling at the bottom.
class Console {
 public:
  Console(int cols, int rows) : cols_(cols), rows_(rows), grid_(rows, std::vector<Cell>(cols)) {}

  // NextSegment moves i, so the loop has no step of its own. Tabs and control characters other
  // than CR fall through and draw nothing. An escape cut in two isn't carried over to the next
  // call, so each call needs whole sequences.
  void Feed(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
      auto seg = detail::NextSegment(s, i);
      if (seg.kind == detail::SegKind::kEscape) {
        escape(seg.text);
      } else if (seg.text == "\r") {
        col_ = 0;
        pending_ = false;
      } else if (seg.kind == detail::SegKind::kNewline) {
        // LF keeps the column, so a new line that starts at the left edge needs a CR as well.
        down();
        pending_ = false;
      } else if (seg.kind == detail::SegKind::kText) {
        // A glyph that filled the last column left the cursor there; the row changes only when
        // more text comes. With 20 columns, 20 letters followed by CR LF go down one row, not two.
        if (pending_) {
          col_ = 0;
          down();
          pending_ = false;
        }
        grid_[row_][col_] = {std::string(seg.text), pen_};
        // The right half of a wide glyph is an empty cell, for which Rows adds no glyph. The bound
        // keeps a wide glyph in the last column from writing past the row.
        if (seg.width == 2 && col_ + 1 < cols_) grid_[row_][col_ + 1] = {"", pen_};
        col_ += seg.width;
        if (col_ >= cols_) {
          col_ = cols_ - 1;
          pending_ = true;
        }
      }
    }
  }

  // Each row as the frame parser would read it back: the styled text.
  std::vector<std::vector<ui::Cell>> Rows() const {
    std::vector<std::vector<ui::Cell>> out;
    for (const auto& row : grid_) {
      std::string text;
      // With a pen of ";1" the cell starts with "\x1b[0;1m", which resets before it sets bold, so
      // no style leaks in from the cell before.
      for (const auto& c : row) text += "\x1b[0" + c.pen + "m" + (c.g.empty() ? "" : c.g);
      out.push_back(ParseFrame(text, cols_, 1, false).lines[0]);
    }
    return out;
  }
  int Row() const { return row_; }

 private:
  struct Cell {
    std::string g = " ";
    std::string pen;
  };

  // On the bottom row the cursor stays and the contents move: the top row is lost and a blank one
  // comes in below.
  void down() {
    if (row_ + 1 < rows_) {
      row_++;
      return;
    }
    grid_.erase(grid_.begin());
    grid_.emplace_back(cols_);
  }

  void escape(std::string_view e) {
    if (e.size() < 3 || e[1] != '[') return;
    const char final = e.back();
    // Drops ESC, the bracket and the final byte: "\x1b[31;101H" leaves "31;101", which puts the
    // cursor at row 30, column 100, counted from 0.
    std::string params(e.substr(2, e.size() - 3));
    if (!params.empty() && params[0] == '?') return;  // modes
    auto nums = str::Split(params, ";");
    // A missing, empty or non-numeric parameter takes the default, so a bare "\x1b[H" goes to the
    // top left.
    auto n = [&](std::size_t k, int dflt) {
      return k < nums.size() && !nums[k].empty() && str::IsDigits(nums[k]) ? std::stoi(nums[k]) : dflt;
    };
    pending_ = false;
    switch (final) {
      case 'A': row_ = std::max(0, row_ - n(0, 1)); break;
      case 'B': row_ = std::min(rows_ - 1, row_ + n(0, 1)); break;
      case 'G': col_ = std::clamp(n(0, 1) - 1, 0, cols_ - 1); break;
      case 'H':
        row_ = std::clamp(n(0, 1) - 1, 0, rows_ - 1);
        col_ = std::clamp(n(1, 1) - 1, 0, cols_ - 1);
        break;
      case 'K':
        for (int c = col_; c < cols_; c++) grid_[row_][c] = {};
        break;
      case 'J':
        // J with 2 blanks the whole grid and leaves the cursor where it is; otherwise the rest of
        // this row and the rows below it go.
        if (n(0, 0) == 2) {
          for (auto& r : grid_) r.assign(cols_, {});
          break;
        }
        for (int c = col_; c < cols_; c++) grid_[row_][c] = {};
        for (int r = row_ + 1; r < rows_; r++) grid_[r].assign(cols_, {});
        break;
      // The pen is replaced, not added to. "0;1" is kept as ";1" because Rows puts the 0 back in
      // front.
      case 'm': pen_ = params == "0" || params.empty() ? "" : params.substr(params[0] == '0' ? 1 : 0); break;
      default: break;
    }
  }

  int cols_, rows_;
  std::vector<std::vector<Cell>> grid_;
  int row_ = 0, col_ = 0;
  // Set when the last column has been filled and the wrap is still owed; col_ then stays at cols_
  // - 1, inside the grid.
  bool pending_ = false;
  std::string pen_;
};

// The frame as the console should show it: the lines, then blank rows.
std::vector<std::vector<Cell>> expected(std::string_view view, int cols, int rows) {
  auto f = ParseFrame(view, cols, rows, true);
  std::vector<std::vector<Cell>> out;
  for (int r = 0; r < rows; r++) {
    // Short and missing lines are padded to the full width, since Rows has a cell for every
    // column, blank ones included.
    auto line = r < static_cast<int>(f.lines.size()) ? f.lines[static_cast<std::size_t>(r)] : std::vector<Cell>{};
    while (static_cast<int>(line.size()) < cols) line.push_back({" ", 1, {}});
    out.push_back(std::move(line));
  }
  return out;
}

std::string randomView(std::mt19937& rng, int maxLines, int maxLen) {
  static const char* kPieces[] = {"a", "b", " ", "日", "e\u0301", "\x1b[1m", "\x1b[0m", "\x1b[38;2;1;2;3m", "✓"};
  std::uniform_int_distribution<int> lines(1, maxLines), len(0, maxLen), piece(0, std::size(kPieces) - 1);
  std::string v;
  for (int l = lines(rng); l > 0; l--) {
    for (int k = len(rng); k > 0; k--) v += kPieces[piece(rng)];
    // The reset keeps bold or colour from carrying over into the next line.
    v += "\x1b[0m\n";
  }
  return v;
}

TEST(Screen, AnySequenceOfFramesEndsShowingTheLast) {
  constexpr int kCols = 20, kRows = 10;
  for (auto mode : {Screen::kInline, Screen::kFullScreen}) {
    SCOPED_TRACE(mode == Screen::kInline ? "inline" : "full screen");
    // The seed is fixed, so a failing frame number comes back on the next run. One console and one
    // screen live through all 120 frames, so each frame is drawn over what the last one left.
    std::mt19937 rng(49);
    Console console(kCols, kRows);
    Screen screen(mode);
    for (int i = 0; i < 120; i++) {
      // Up to 24 pieces, some two cells wide, can pass the 20 columns, so overlong lines are tried
      // too.
      const std::string view = randomView(rng, kRows, 24);
      console.Feed(screen.Render(view, {kCols, kRows}));
      ASSERT_EQ(console.Rows(), expected(view, kCols, kRows)) << "frame " << i << ": " << view;
    }
  }
}

TEST(Screen, WritesOnlyWhatChanged) {
  std::string view;
  for (int r = 0; r < 60; r++) view += std::string(200, static_cast<char>('a' + r % 26)) + "\n";
  Screen screen(Screen::kFullScreen);
  const std::string first = screen.Render(view, {200, 60});
  EXPECT_GT(first.size(), 12000u);
  EXPECT_EQ(screen.Render(view, {200, 60}), "");
  std::string changed = view;
  // A row is 201 bytes with its line break, so this is row 30, column 100 from 0, and the cursor
  // move looked for below is the 1-based 31;101.
  changed[30 * 201 + 100] = '#';
  const std::string out = screen.Render(changed, {200, 60});
  EXPECT_LT(out.size(), 40u) << out;
  EXPECT_EQ(out.rfind("\x1b[?2026h", 0), 0u);
  EXPECT_NE(out.find("\x1b[31;101H#"), std::string::npos) << out;
  // The same view again, or one that only differs in escapes that change nothing, writes nothing.
  EXPECT_EQ(screen.Render("\x1b[0m" + changed, {200, 60}), "");
}

TEST(Screen, InlineLeavesTheLastFrameAndGoesBelowIt) {
  Console console(20, 6);
  console.Feed("$ veq\r\n");
  Screen screen(Screen::kInline);
  console.Feed(screen.Render("one\ntwo\nthree\n", {20, 6}));
  // The prompt holds row 0 and the first frame rows 1 to 3. This frame is one line shorter, so
  // "three" has to be cleared from row 3.
  console.Feed(screen.Render("one\n2\n", {20, 6}));
  console.Feed(screen.Finish());
  auto rows = console.Rows();
  auto text = [&](int r) {
    std::string line;
    for (const auto& c : rows[static_cast<std::size_t>(r)]) line += c.g;
    return std::string(str::TrimSpace(line));
  };
  EXPECT_EQ(text(0), "$ veq");
  EXPECT_EQ(text(1), "one");
  EXPECT_EQ(text(2), "2");
  EXPECT_EQ(text(3), "");
  EXPECT_EQ(console.Row(), 3);
}

TEST(Screen, InlineViewThatTakesItselfAwayLeavesNoBlankLine) {
  Console console(20, 6);
  console.Feed("$ veq\r\n");
  Screen screen(Screen::kInline);
  console.Feed(screen.Render("⠋ Planting baits\n", {20, 6}));
  console.Feed(screen.Render("", {20, 6}));
  console.Feed(screen.Finish());
  // With the frame gone, the next output has to land on row 1, where the spinner stood.
  console.Feed("✓ planted");
  auto rows = console.Rows();
  std::string line;
  for (const auto& c : rows[1]) line += c.g;
  EXPECT_EQ(str::TrimSpace(line), "✓ planted");
}

TEST(Screen, InlineFrameTallerThanTheWindowShowsItsEndThenAllOfIt) {
  std::string view;
  for (int i = 0; i < 8; i++) view += "line " + std::to_string(i) + "\n";
  Screen screen(Screen::kInline);
  // Eight lines in four rows: the live frame holds the end of the view, and Finish then writes all
  // eight.
  const std::string live = screen.Render(view, {20, 4});
  EXPECT_EQ(live.find("line 3"), std::string::npos);
  EXPECT_NE(live.find("line 7"), std::string::npos);
  const std::string end = screen.Finish();
  for (int i = 0; i < 8; i++) EXPECT_NE(end.find("line " + std::to_string(i)), std::string::npos) << i;
}

}  // namespace
}  // namespace veq::ui
