// Styled blocks of text: colours that follow the console's background, bold and the other
// attributes, padding, margins, a width with wrapping and filling, frames on chosen sides, and
// blocks joined side by side. A Style is a value: every setter returns a changed copy.
//   auto card = ui::Style().Border(ui::RoundedBorder()).BorderForeground(border).Padding(0, 2);
//   std::string s = card.Width(40).Render("Protection\n✓ Service running");
//
// Colours are reduced to what the console shows (true colour, 256, 16, or none: plain text),
// and light/dark pairs pick the value for the background the console reports (Profile).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq::ui {

enum class ColorDepth : std::uint8_t { kNone, k16, k256, kTrue };

// How styled text is written: the colours the console shows and whether its background is dark.
struct Profile {
  ColorDepth depth = ColorDepth::kNone;
  bool dark = true;
};
// Found once, on first use, from the console: no colours when standard output is no console or
// NO_COLOR is set; else COLORTERM and TERM; the background from the console's answer (100 ms),
// else COLORFGBG, else dark.
Profile CurrentProfile();
// Replaces the found profile for the rest of the process (set at start, or by tests).
void SetProfile(Profile p);
// Whether the environment lets colours be used at all: NO_COLOR unset and TERM not dumb.
bool ColoursWanted();
// TERM is "dumb": the console moves no cursor and has no alternate screen, so only whole pages
// printed once suit it.
bool DumbTerminal();
// Whether text for standard error may be coloured: it is a console and colours are wanted.
bool StderrColours();

// A colour: none, one value for every background, or a light/dark pair ("#RRGGBB" each).
class Color {
 public:
  Color() = default;
  static Color Fixed(std::string_view hex);
  static Color Adaptive(std::string_view light, std::string_view dark);
  bool Set() const { return set_; }
  // The value for the background: 0xRRGGBB.
  std::uint32_t For(bool dark) const { return dark ? dark_ : light_; }

 private:
  bool set_ = false;
  std::uint32_t light_ = 0, dark_ = 0;
};

// The lines of a frame.
struct BorderSet {
  std::string top, bottom, left, right, topLeft, topRight, bottomLeft, bottomRight;
};
BorderSet RoundedBorder();  // ╭─╮ │ ╰─╯
BorderSet HeavyBorder();    // ┏━┓ ┃ ┗━┛
BorderSet ThickBorder();    // ┃ on every side: the thick left edge of a field or card
BorderSet HiddenBorder();   // blanks: takes the room of a frame without drawing one

class Style {
 public:
  Style() = default;

  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style Foreground(Color c) const;
  Style Background(Color c) const;
  // CSS order: all; vertical, horizontal; top, right, bottom, left.
  Style Padding(int all) const { return Padding(all, all, all, all); }
  Style Padding(int v, int h) const { return Padding(v, h, v, h); }
  Style Padding(int top, int right, int bottom, int left) const;
  Style PaddingLeft(int n) const;
  Style PaddingRight(int n) const;
  Style Margin(int top, int right, int bottom, int left) const;
  Style MarginLeft(int n) const;
  Style MarginRight(int n) const;
  Style MarginBottom(int n) const;
  // The block's width with its padding, without frame and margins: text is wrapped to what is
  // left inside the padding, and every line filled with blanks. 0: as wide as its text.
  Style Width(int w) const;
  // A frame on every side, or on the sides given (top, right, bottom, left).
  Style Border(BorderSet b) const;
  Style Border(BorderSet b, bool top, bool right, bool bottom, bool left) const;
  Style BorderForeground(Color c) const;
  // A text of the style's own, drawn by Render() without arguments (a cursor mark, a prefix).
  Style SetString(std::string s) const;

  const std::string& Value() const { return value_; }
  int GetWidth() const { return width_; }
  // Columns the frame, padding and margins take on the left and right together.
  int HorizontalFrame() const;

  std::string Render(std::string_view text) const;
  std::string Render() const { return Render(value_); }

 private:
  std::string sgr(bool dark, ColorDepth depth) const;

  std::optional<bool> bold_, faint_, italic_, underline_, reverse_;
  Color fg_, bg_, borderFg_;
  std::array<int, 4> padding_{};
  std::array<int, 4> margin_{};
  int width_ = 0;
  std::optional<BorderSet> border_;
  std::array<bool, 4> sides_{};
  std::string value_;
};

// Blocks side by side, tops aligned; each block is as wide as its widest line.
std::string JoinHorizontal(const std::vector<std::string>& blocks);

// The SGR parameters of a colour for the depth ("38;2;r;g;b", "38;5;n", "91"); empty for kNone.
std::string ColorParams(std::uint32_t rgb, ColorDepth depth, bool background);

}  // namespace veq::ui
