// One look for everything the command shows a person: the palette (light and dark values), the
// shared styles, the tier badges, the logo, and the small text helpers; also the forms' theme.
//   fmt::print("{}\n", ui::Banner("setup"));
//   fmt::print("{}\n", ui::KV({{"Baits", "12"}, {"Phone", "ntfy"}}));
//   ui::Fail(err);  // the failed command's line, on standard error
//
// The styles are made once, before any command runs, and only read afterwards; a caller that needs
// a variant derives a copy (CriticalStyle.Bold()). Helpers return styled text and print nothing,
// except Fail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "ui/form.h"
#include "ui/style.h"
#include "ui/text.h"

namespace veq::ui {

// The palette: light value, dark value.
inline const Color Ink = Color::Adaptive("#111827", "#E5E9F0");
inline const Color Muted = Color::Adaptive("#5B6472", "#9AA3B2");
inline const Color Faint = Color::Adaptive("#9CA3AF", "#5C6370");
inline const Color OK = Color::Adaptive("#1E8A4C", "#7BD88F");
inline const Color Critical = Color::Adaptive("#C4314B", "#FF6B85");
inline const Color Warn = Color::Adaptive("#B26B00", "#FFC66D");
inline const Color Accent = Color::Adaptive("#1F6FB2", "#7CC4FF");
inline const Color Border = Color::Adaptive("#D1D5DB", "#3B4252");
inline const Color Track = Color::Adaptive("#E5E7EB", "#2A303B");
inline const Color ButtonText = Color::Adaptive("#FFFFFF", "#0B1F12");

// The shared styles. None sets a width, so none wraps.
inline const Style TitleStyle = Style().Bold().Foreground(Ink);
inline const Style InkStyle = Style().Foreground(Ink);
inline const Style MutedStyle = Style().Foreground(Muted);
inline const Style FaintStyle = Style().Foreground(Faint);
inline const Style OKStyle = Style().Foreground(OK);
inline const Style CriticalStyle = Style().Foreground(Critical);
inline const Style WarnStyle = Style().Foreground(Warn);
inline const Style AccentStyle = Style().Foreground(Accent);
inline const Style CmdStyle = Style().Bold().Foreground(OK);      // a command the person can type
inline const Style HeadingStyle = Style().Bold().Foreground(OK);  // a section heading
inline const Style CardStyle = Style().Border(RoundedBorder()).BorderForeground(Border).Padding(0, 2);

// Whether standard output is a console now: the interactive screens run only then.
bool IsTTY();
// The layout width: the console's width, 80 when it can't be read, never more than 100.
int Width();

// The two rows of the block-letter logo, each column in its own colour.
std::array<std::string, 2> Logo();
// The logo with the product's name and a subtitle, on two lines (no line break after).
std::string Banner(std::string_view subtitle);

std::string TierBadge(std::string_view tier);  // "CRITICAL" on red, and so on
std::string TierWord(std::string_view tier);   // "suspicious", "critical", "info"
std::string TierDot(std::string_view tier);    // "●" in the tier's colour
// "✓" or "✗", a blank, the text.
std::string Check(bool ok, std::string_view text);

using Rows = std::vector<std::pair<std::string, std::string>>;
// Keys padded to the widest, muted, two blanks, the value; no line break after the last row.
std::string KV(const Rows& rows);
// Commands padded to the widest, in the command style, three blanks, the explanation muted.
std::string Cmd(const Rows& rows);
// `width` heavy lines, value × width ÷ total of them filled.
std::string Bar(int value, int total, int width);
// A warning block `width` wide: "!" and the wrapped text.
std::string Callout(std::string_view text, int width);
// "just now", "5m ago", "3h ago", "2d ago", "never".
std::string Ago(const Time& t);
// "12m left", "5h left", "3 days left", "ended".
std::string Until(const Time& t);
// The failed command's line, on standard error: an empty line, then "✗ " and the error.
void Fail(const Error& err);
// (Inside this package, an error value is made with veq::Fail: this one hides it.)
// The label and a blank, muted, then the command.
std::string Hint(std::string_view label, std::string_view command);
// A line break and the title in the heading style (no line break after).
std::string Heading(std::string_view title);
// A fresh theme for the forms and questions.
FormTheme Theme();

// One byte from the system's secure random source.
std::uint8_t randByte();
// One colour channel between a and b at t: a + (b − a) × t + 0.5, cut.
int lerp(int a, int b, double t);

}  // namespace veq::ui
