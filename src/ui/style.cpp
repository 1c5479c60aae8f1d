/*
 * Turns text and a Style into lines of SGR sequences sized for the console. Render reads the depth
 * and background from CurrentProfile, builds the text's sequence with sgr, wraps and measures
 * through ui/text.h, then works outwards: padding, frame, margins. The profile is shared by all
 * threads and packed into one atomic, so depth and background change together; a SetProfile made
 * before the first render spares the console query. Colours stay 24-bit in the Style and are
 * reduced by ColorParams as they are written.
 */
#include "ui/style.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/env.h"
#include "platform/terminal.h"
#include "ui/text.h"

namespace veq::ui {
namespace {

// The profile packed as depth | dark << 2; -1 until found or set.
std::atomic<int> g_profile{-1};
std::once_flag g_found;

// The four depths fill the low two bits and dark takes the next, so a dark kTrue packs to 3 | 4 =
// 7. Results run from 0 to 7 and can't be mistaken for the -1; a fifth depth would collide with
// the dark bit.
int pack(Profile p) { return static_cast<int>(p.depth) | (p.dark ? 4 : 0); }
Profile unpack(int v) { return {static_cast<ColorDepth>(v & 3), (v & 4) != 0}; }

std::string env(std::string_view name) { return platform::GetEnvironmentVariable(name).value_or(""); }

// The first match wins: COLORTERM is asked before TERM, so xterm-256color with COLORTERM=truecolor
// gives kTrue, not k256. A TERM that is unset or unknown ends at k16.
ColorDepth depthFromEnv() {
  if (!env("NO_COLOR").empty()) return ColorDepth::kNone;
  const std::string colorterm = str::ToLower(env("COLORTERM"));
  if (colorterm == "truecolor" || colorterm == "24bit") return ColorDepth::kTrue;
  const std::string term = str::ToLower(env("TERM"));
  if (term == "dumb") return ColorDepth::kNone;
  if (term.find("256color") != std::string::npos) return ColorDepth::k256;
  if (term.find("truecolor") != std::string::npos || term.find("direct") != std::string::npos) return ColorDepth::kTrue;
  return ColorDepth::k16;
}

// COLORFGBG is "fg;bg" (sometimes "fg;x;bg"): backgrounds 7 and 9 to 15 are light.
bool darkFromEnv() {
  auto parts = str::Split(env("COLORFGBG"), ";");
  // A last part that is not all digits, or longer than two, counts as dark; the length limit also
  // keeps std::stoi from overflowing. "0;15" gives 15, light; "15;default" stays dark.
  if (parts.size() < 2 || !str::IsDigits(parts.back()) || parts.back().size() > 2) return true;
  const int bg = std::stoi(parts.back());
  return !(bg == 7 || (bg >= 9 && bg <= 15));
}

}  // namespace

bool DumbTerminal() { return str::ToLower(env("TERM")) == "dumb"; }
bool ColoursWanted() { return depthFromEnv() != ColorDepth::kNone; }
bool StderrColours() { return platform::StderrIsConsole() && ColoursWanted(); }

namespace {

// The console is asked for its background last, because that may take the whole 100 ms and is of
// no use when no colours will be written.
Profile detect() {
  Profile p;
  if (!platform::StdoutIsConsole()) return p;
  p.depth = depthFromEnv();
  if (p.depth == ColorDepth::kNone) return p;
  if (auto bg = platform::QueryConsoleBackground(std::chrono::milliseconds(100))) {
    // The weights add up to 1000, so the brightness stays within 0 to 255: white gives 255, light;
    // (0, 0, 238) gives 27, dark.
    p.dark = (299 * bg->r + 587 * bg->g + 114 * bg->b) / 1000 < 128;
  } else {
    p.dark = darkFromEnv();
  }
  return p;
}

// Nothing is rejected: a character that is no hex digit counts as 0, those after the sixth are
// ignored, and short forms aren't expanded, so "#fff" reads as 0x000FFF.
std::uint32_t parseHex(std::string_view hex) {
  if (!hex.empty() && hex[0] == '#') hex.remove_prefix(1);
  std::uint32_t v = 0;
  for (char c : hex.substr(0, 6)) {
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<std::uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<std::uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<std::uint32_t>(c - 'A' + 10);
  }
  return v;
}

int channel(std::uint32_t rgb, int shift) { return static_cast<int>((rgb >> shift) & 0xFF); }

int distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

// Compares the closest entry of the 6x6x6 cube with the closest of the 24 greys. For 0x808080 the
// cube offers 135 per channel, index 102 at distance 147; the greys offer 128, index 244 at
// distance 0, and win. On a tie the cube stays.
int nearest256(std::uint32_t rgb) {
  static constexpr int kLevels[6] = {0, 95, 135, 175, 215, 255};
  const int r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
  auto level = [](int v) {
    int best = 0;
    for (int i = 1; i < 6; i++)
      if (std::abs(kLevels[i] - v) < std::abs(kLevels[best] - v)) best = i;
    return best;
  };
  const int ri = level(r), gi = level(g), bi = level(b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int cubeDist = distance(r, g, b, kLevels[ri], kLevels[gi], kLevels[bi]);
  // The greys are 8, 18 and so on to 238; adding 5 before dividing rounds to the nearest. The
  // clamp holds the ends: white computes 25 and becomes 23.
  const int grayIndex = std::clamp(((r + g + b) / 3 - 8 + 5) / 10, 0, 23);
  const int gray = 8 + 10 * grayIndex;
  return distance(r, g, b, gray, gray, gray) < cubeDist ? 232 + grayIndex : cube;
}

int nearest16(std::uint32_t rgb) {
  static constexpr int kAnsi[16][3] = {{0, 0, 0},       {205, 0, 0},     {0, 205, 0},     {205, 205, 0},
                                       {0, 0, 238},     {205, 0, 205},   {0, 205, 205},   {229, 229, 229},
                                       {127, 127, 127}, {255, 0, 0},     {0, 255, 0},     {255, 255, 0},
                                       {92, 92, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  const int r = channel(rgb, 16), g = channel(rgb, 8), b = channel(rgb, 0);
  int best = 0;
  for (int i = 1; i < 16; i++)
    if (distance(r, g, b, kAnsi[i][0], kAnsi[i][1], kAnsi[i][2]) <
        distance(r, g, b, kAnsi[best][0], kAnsi[best][1], kAnsi[best][2]))
      best = i;
  return best;
}

// The outer style again after every reset inside an already styled piece, so that nesting holds.
std::string reapply(std::string_view line, const std::string& prefix) {
  if (line.find('\x1b') == std::string_view::npos) return std::string(line);
  std::string out;
  out.reserve(line.size() + prefix.size() * 2);
  for (std::size_t i = 0; i < line.size();) {
    auto at = line.find('\x1b', i);
    if (at == std::string_view::npos) {
      out += line.substr(i);
      break;
    }
    out += line.substr(i, at - i);
    // Only these two spellings of a reset bring the prefix back: with the prefix "\x1b[1m",
    // "a\x1b[0mb" becomes "a\x1b[0m\x1b[1mb". Other sequences are copied unchanged.
    if (line.substr(at, 4) == "\x1b[0m") {
      out += "\x1b[0m";
      out += prefix;
      i = at + 4;
    } else if (line.substr(at, 3) == "\x1b[m") {
      out += "\x1b[m";
      out += prefix;
      i = at + 3;
    } else {
      out += '\x1b';
      i = at + 1;
    }
  }
  return out;
}

std::string blanks(int n) { return std::string(static_cast<std::size_t>(std::max(0, n)), ' '); }

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

}  // namespace

Profile CurrentProfile() {
  int v = g_profile.load(std::memory_order_acquire);
  if (v >= 0) return unpack(v);
  std::call_once(g_found, [] {
    int expected = -1;
    // Stores only over the -1: a SetProfile that came in while detect() ran is kept, and the load
    // below returns it.
    g_profile.compare_exchange_strong(expected, pack(detect()));
  });
  return unpack(g_profile.load(std::memory_order_acquire));
}

void SetProfile(Profile p) { g_profile.store(pack(p), std::memory_order_release); }

Color Color::Fixed(std::string_view hex) {
  Color c;
  c.set_ = true;
  c.light_ = c.dark_ = parseHex(hex);
  return c;
}

Color Color::Adaptive(std::string_view light, std::string_view dark) {
  Color c;
  c.set_ = true;
  c.light_ = parseHex(light);
  c.dark_ = parseHex(dark);
  return c;
}

BorderSet RoundedBorder() { return {"─", "─", "│", "│", "╭", "╮", "╰", "╯"}; }
BorderSet HeavyBorder() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }
BorderSet ThickBorder() { return {"━", "━", "┃", "┃", "┏", "┓", "┗", "┛"}; }
BorderSet HiddenBorder() { return {" ", " ", " ", " ", " ", " ", " ", " "}; }

std::string ColorParams(std::uint32_t rgb, ColorDepth depth, bool background) {
  switch (depth) {
    case ColorDepth::kNone: return "";
    case ColorDepth::kTrue:
      return fmt::format("{};2;{};{};{}", background ? 48 : 38, channel(rgb, 16), channel(rgb, 8), channel(rgb, 0));
    case ColorDepth::k256: return fmt::format("{};5;{}", background ? 48 : 38, nearest256(rgb));
    case ColorDepth::k16: {
      const int i = nearest16(rgb);
      // Entry 9 gives 90 + 9 - 8 = 91 as a foreground and 101 as a background; entry 1 gives 31
      // and 41.
      return fmt::format("{}", (i < 8 ? 30 + i : 90 + i - 8) + (background ? 10 : 0));
    }
  }
  return "";
}

#define VEQ_UI_SETTER(Name, member, Type) \
  Style Style::Name(Type v) const {       \
    Style s = *this;                      \
    s.member = v;                         \
    return s;                             \
  }
VEQ_UI_SETTER(Bold, bold_, bool)
VEQ_UI_SETTER(Faint, faint_, bool)
VEQ_UI_SETTER(Italic, italic_, bool)
VEQ_UI_SETTER(Underline, underline_, bool)
VEQ_UI_SETTER(Reverse, reverse_, bool)
VEQ_UI_SETTER(Foreground, fg_, Color)
VEQ_UI_SETTER(Background, bg_, Color)
VEQ_UI_SETTER(BorderForeground, borderFg_, Color)
VEQ_UI_SETTER(Width, width_, int)
#undef VEQ_UI_SETTER

Style Style::Padding(int top, int right, int bottom, int left) const {
  Style s = *this;
  // The index order, top 0, right 1, bottom 2, left 3, is shared by padding_, margin_ and sides_;
  // the one-side setters, HorizontalFrame and Render depend on it.
  s.padding_ = {top, right, bottom, left};
  return s;
}
Style Style::PaddingLeft(int n) const {
  Style s = *this;
  s.padding_[3] = n;
  return s;
}
Style Style::PaddingRight(int n) const {
  Style s = *this;
  s.padding_[1] = n;
  return s;
}
Style Style::Margin(int top, int right, int bottom, int left) const {
  Style s = *this;
  s.margin_ = {top, right, bottom, left};
  return s;
}
Style Style::MarginLeft(int n) const {
  Style s = *this;
  s.margin_[3] = n;
  return s;
}
Style Style::MarginRight(int n) const {
  Style s = *this;
  s.margin_[1] = n;
  return s;
}
Style Style::MarginBottom(int n) const {
  Style s = *this;
  s.margin_[2] = n;
  return s;
}
Style Style::Border(BorderSet b) const { return Border(std::move(b), true, true, true, true); }
Style Style::Border(BorderSet b, bool top, bool right, bool bottom, bool left) const {
  Style s = *this;
  s.border_ = std::move(b);
  s.sides_ = {top, right, bottom, left};
  return s;
}
Style Style::SetString(std::string v) const {
  Style s = *this;
  s.value_ = std::move(v);
  return s;
}

// Padding is counted here although Width already includes it: with Padding(0, 2) and a rounded
// border this is 6, while Width(40) renders 42 columns.
int Style::HorizontalFrame() const {
  int n = padding_[1] + padding_[3] + margin_[1] + margin_[3];
  if (border_) n += (sides_[1] ? StringWidth(border_->right) : 0) + (sides_[3] ? StringWidth(border_->left) : 0);
  return n;
}

// Depth kNone drops bold and the other attributes too, not just the colours. Bold with a red
// foreground in true colour gives "\x1b[1;38;2;255;0;0m"; a style with nothing set gives "", and
// then Render writes no reset either.
std::string Style::sgr(bool dark, ColorDepth depth) const {
  if (depth == ColorDepth::kNone) return "";
  std::string p;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (!p.empty()) p += ';';
    p += part;
  };
  if (bold_.value_or(false)) add("1");
  if (faint_.value_or(false)) add("2");
  if (italic_.value_or(false)) add("3");
  if (underline_.value_or(false)) add("4");
  if (reverse_.value_or(false)) add("7");
  if (fg_.Set()) add(ColorParams(fg_.For(dark), depth, false));
  if (bg_.Set()) add(ColorParams(bg_.For(dark), depth, true));
  return p.empty() ? "" : "\x1b[" + p + "m";
}

std::string Style::Render(std::string_view text) const {
  const Profile prof = CurrentProfile();
  const std::string prefix = sgr(prof.dark, prof.depth);
  const bool block = width_ > 0 || border_ || padding_ != std::array<int, 4>{} || margin_ != std::array<int, 4>{} ||
                     (bg_.Set() && text.find('\n') != std::string_view::npos);
  // Text of several lines goes on below even when no block property is set, so its lines are
  // filled to equal width: "a\nbcd" comes out as "a  \nbcd".
  if (!block && text.find('\n') == std::string_view::npos) {
    if (prefix.empty() || text.empty()) return std::string(text);
    return prefix + reapply(text, prefix) + "\x1b[0m";
  }
  const int padT = padding_[0], padR = padding_[1], padB = padding_[2], padL = padding_[3];
  // Clamped to one cell because Wrap leaves text unwrapped at 0 or less. Width(40) with 2 of
  // padding on each side wraps at 36; contentW below must use the same sum.
  std::string body = width_ > 0 ? Wrap(text, std::max(1, width_ - padL - padR)) : std::string(text);
  auto lines = SplitLines(body);
  int contentW = 0;
  if (width_ > 0) {
    contentW = std::max(1, width_ - padL - padR);
  } else {
    for (const auto& l : lines) contentW = std::max(contentW, StringWidth(l));
  }
  // Blanks of padding carry the background only.
  const std::string bgPrefix = bg_.Set() && prof.depth != ColorDepth::kNone
                                   ? "\x1b[" + ColorParams(bg_.For(prof.dark), prof.depth, true) + "m"
                                   : "";
  auto paint = [](const std::string& pre, const std::string& s) {
    return pre.empty() || s.empty() ? s : pre + s + "\x1b[0m";
  };
  const int blockW = contentW + padL + padR;
  std::vector<std::string> out;
  for (int i = 0; i < padT; i++) out.push_back(paint(bgPrefix, blanks(blockW)));
  for (const auto& l : lines) {
    std::string filled = reapply(l, prefix) + blanks(contentW - StringWidth(l));
    out.push_back(paint(bgPrefix, blanks(padL)) + paint(prefix, filled) + paint(bgPrefix, blanks(padR)));
  }
  for (int i = 0; i < padB; i++) out.push_back(paint(bgPrefix, blanks(blockW)));

  if (border_) {
    const std::string bp = borderFg_.Set() && prof.depth != ColorDepth::kNone
                               ? "\x1b[" + ColorParams(borderFg_.For(prof.dark), prof.depth, false) + "m"
                               : "";
    const auto& b = *border_;
    const bool top = sides_[0], right = sides_[1], bottom = sides_[2], left = sides_[3];
    // The sides go on before the edges are added; the other way round, the top and bottom rows
    // would get sides as well.
    for (auto& l : out) l = (left ? paint(bp, b.left) : "") + l + (right ? paint(bp, b.right) : "");
    auto edge = [&](const std::string& l, const std::string& mid, const std::string& r) {
      // A corner is drawn only where its side is, which keeps the edge as wide as the rows.
      return paint(bp, (left ? l : "") + repeat(mid, blockW) + (right ? r : ""));
    };
    if (top) out.insert(out.begin(), edge(b.topLeft, b.top, b.topRight));
    if (bottom) out.push_back(edge(b.bottomLeft, b.bottom, b.bottomRight));
  }

  const int mT = margin_[0], mR = margin_[1], mB = margin_[2], mL = margin_[3];
  int fullW = 0;
  // Measured after the frame, so that the empty margin rows match: a block of 40 framed on both
  // sides with a left margin of 1 gets rows of 43 blanks.
  for (const auto& l : out) fullW = std::max(fullW, StringWidth(l));
  if (mL > 0 || mR > 0)
    for (auto& l : out) l = blanks(mL) + l + blanks(mR);
  for (int i = 0; i < mT; i++) out.insert(out.begin(), blanks(fullW + mL + mR));
  for (int i = 0; i < mB; i++) out.push_back(blanks(fullW + mL + mR));
  return str::Join(out, "\n");
}

// The widths and the height are gathered first, so that short blocks can be filled with blanks.
// {"a\nbb", "c"} has widths 2 and 1 and gives "a c\nbb ".
std::string JoinHorizontal(const std::vector<std::string>& blocks) {
  std::vector<std::vector<std::string>> split;
  std::vector<int> widths;
  std::size_t height = 0;
  for (const auto& b : blocks) {
    split.push_back(SplitLines(b));
    int w = 0;
    for (const auto& l : split.back()) w = std::max(w, StringWidth(l));
    widths.push_back(w);
    height = std::max(height, split.back().size());
  }
  std::vector<std::string> rows(height);
  for (std::size_t r = 0; r < height; r++)
    for (std::size_t b = 0; b < split.size(); b++) {
      const std::string& l = r < split[b].size() ? split[b][r] : std::string();
      rows[r] += l + blanks(widths[b] - StringWidth(l));
    }
  return str::Join(rows, "\n");
}

}  // namespace veq::ui
