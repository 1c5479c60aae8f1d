/*
 * Turns tiers, times, counts and rows of text into styled strings for the console, and builds the
 * set of styles the forms draw with. Columns are measured and padded as plain text first and
 * coloured afterwards. The logo and the relative times each have an inner function that takes its
 * conditions as arguments (the background, the current moment) and a thin public one that supplies
 * the live values, so the inner ones give the same result for the same input.
 */
#include "ui/theme.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/random.h"
#include "platform/terminal.h"
#include "ui/internal.h"

namespace veq::ui {
namespace {

// "VEQ" in half blocks: each cell two stacked pixels, each letter 3 wide and 4 high.
constexpr std::array<std::string_view, 11> kLogoTop{"█", " ", "█", " ", "█", "▀", "▀", " ", "█", "▀", "█"};
// logoFor walks both rows with one index, so they must stay equally long and keep their blank
// columns (3 and 7) in the same places. An entry is a whole cell because a block character takes
// several bytes.
constexpr std::array<std::string_view, 11> kLogoBottom{"▀", "▄", "▀", " ", "█", "█", "▄", " ", "▀", "▀", "█"};

// The views point at string literals, which live as long as the program.
struct Badge {
  std::string_view tier, text, fg, bg;
};
constexpr Badge kBadges[] = {
    {"info", "INFO", "#FFFFFF", "#3B82F6"},
    {"warn", "SUSPICIOUS", "#1A1A1A", "#FFB000"},
    {"critical", "CRITICAL", "#FFFFFF", "#D7263D"},
};

// Entries padded to the widest, in display cells, so that what follows lines up.
int widest(const Rows& rows, bool first) {
  // Starting at 0 gives no rows a width of 0.
  int w = 0;
  for (const auto& r : rows) w = std::max(w, StringWidth(first ? r.first : r.second));
  return w;
}

// Removes every break at the end, so a last value that ends in breaks of its own loses those too.
std::string trimBreaks(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

bool IsTTY() { return platform::StdoutIsConsole(); }

int Width() {
  auto size = platform::StdoutConsoleSize();
  // A reported width of zero or less counts as unreadable, so callers get at least 1.
  if (!size || size->cols <= 0) return 80;
  return std::min(size->cols, 100);
}

// Adding 0.5 before the cut rounds to the nearest for results that aren't negative, as colour
// channels are: 30 to 15 at 0.5 is 22.5, plus 0.5, so 23. At 0 and 1 the ends come out exactly.
int lerp(int a, int b, double t) { return static_cast<int>(a + (b - a) * t + 0.5); }

std::array<std::string, 2> logoFor(bool dark) {
  // Red, green and blue at the left and right edges; the light start is the light value of OK.
  const int start[3] = {dark ? 155 : 30, dark ? 240 : 138, dark ? 170 : 76};
  const int end[3] = {dark ? 63 : 15, dark ? 184 : 118, dark ? 175 : 110};
  std::array<std::string, 2> rows;
  const auto n = kLogoTop.size();
  for (std::size_t k = 0; k < n; k++) {
    // Dividing by n - 1 makes the last column exactly 1: with 11 columns, column 5 is at 0.5.
    // Without the casts the division would be in whole numbers and give 0 up to the last column.
    const double t = static_cast<double>(k) / static_cast<double>(n - 1);
    const std::string hex = fmt::format("#{:02X}{:02X}{:02X}", lerp(start[0], end[0], t), lerp(start[1], end[1], t),
                                        lerp(start[2], end[2], t));
    const Style paint = Style().Foreground(Color::Fixed(hex));
    for (int r = 0; r < 2; r++) {
      std::string_view cell = r == 0 ? kLogoTop[k] : kLogoBottom[k];
      // A blank shows no foreground colour, so it goes in without escape sequences.
      rows[static_cast<std::size_t>(r)] += cell == " " ? std::string(" ") : paint.Render(cell);
    }
  }
  return rows;
}

std::array<std::string, 2> Logo() { return logoFor(CurrentProfile().dark); }

std::string Banner(std::string_view subtitle) {
  auto logo = Logo();
  // Both logo rows are 11 cells wide, so the name and the subtitle start in the same column, 15
  // cells in.
  return " " + logo[0] + "   " + TitleStyle.Render("Vequell") + "\n" + " " + logo[1] + "   " +
         MutedStyle.Render(subtitle);
}

// The match is exact. An unknown tier still gets a badge, bold and padded but without colours:
// "note" gives " NOTE ".
std::string TierBadge(std::string_view tier) {
  const Style base = Style().Bold().Padding(0, 1);
  for (const auto& b : kBadges)
    if (b.tier == tier) return base.Foreground(Color::Fixed(b.fg)).Background(Color::Fixed(b.bg)).Render(b.text);
  return base.Render(str::ToUpper(tier));
}

// Unlike TierBadge, an unknown tier isn't shown by its own name: it reads "info", and so does
// "Critical" with a capital.
std::string TierWord(std::string_view tier) {
  if (tier == "warn") return WarnStyle.Render("suspicious");
  if (tier == "critical") return CriticalStyle.Bold().Render("critical");
  return AccentStyle.Render("info");
}

std::string TierDot(std::string_view tier) {
  if (tier == "warn") return WarnStyle.Render("●");
  if (tier == "critical") return CriticalStyle.Render("●");
  return AccentStyle.Render("●");
}

std::string Check(bool ok, std::string_view text) {
  return (ok ? OKStyle.Render("✓") : CriticalStyle.Render("✗")) + " " + std::string(text);
}

std::string KV(const Rows& rows) {
  // The width comes from the keys alone. With "a" and "abc" it is 3, so both values start in
  // column 5.
  const int w = widest(rows, true);
  std::string out;
  for (const auto& [k, v] : rows) out += MutedStyle.Render(PadRight(k, w)) + "  " + v + "\n";
  return trimBreaks(std::move(out));
}

std::string Cmd(const Rows& rows) {
  const int w = widest(rows, true);
  std::string out;
  for (const auto& [c, why] : rows) out += CmdStyle.Render(PadRight(c, w)) + "   " + MutedStyle.Render(why) + "\n";
  return trimBreaks(std::move(out));
}

std::string Bar(int value, int total, int width) {
  if (total <= 0 || width <= 0) return "";
  // Widened before multiplying, since value × width may not fit an int. The division cuts, so 1 of
  // 3 at width 8 fills 2 cells, and the last cell fills only once the total is reached.
  const int filled = static_cast<int>(static_cast<long long>(value) * width / total);
  std::string on, off;
  // The loop runs over the width, so the bar keeps its length even when value is above total: 5 of
  // 4 at width 8 gives 10, yet 8 cells are drawn.
  for (int i = 0; i < width; i++) (i < filled ? on : off) += "━";
  return OKStyle.Render(on) + Style().Foreground(Track).Render(off);
}

std::string Callout(std::string_view text, int width) {
  // Two cells are set aside for the mark and its blank. Below a width of 3 the text still gets 1
  // cell, so the block is then wider than asked.
  auto lines = SplitLines(Style().Foreground(Ink).Width(std::max(1, width - 2)).Render(text));
  for (std::size_t i = 0; i < lines.size(); i++)
    lines[i] = (i == 0 ? WarnStyle.Bold().Render("!") + " " : std::string("  ")) + lines[i];
  return str::Join(lines, "\n");
}

std::string agoAt(const Time& t, const Time& now) {
  using namespace std::chrono;
  // Checked before the subtraction; a zero time would otherwise be shown as a very large number of
  // days.
  if (t.IsZero()) return "never";
  const auto d = now.Sub(t);
  // A time in the future gives a negative difference and ends up here too.
  if (d < seconds(60)) return "just now";
  if (d < hours(1)) return fmt::format("{}m ago", duration_cast<minutes>(d).count());
  const double h = duration<double, std::ratio<3600>>(d).count();
  // Whole days, cut: 71h is "2d ago". Hours run up to 47, so "1d ago" is never shown.
  if (d >= hours(48)) return fmt::format("{}d ago", static_cast<long long>(h / 24));
  return fmt::format("{}h ago", duration_cast<hours>(d).count());
}

std::string untilAt(const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto d = t.Sub(now);
  if (d <= nanoseconds(0)) return "ended";
  const double h = duration<double, std::ratio<3600>>(d).count();
  // Strictly more than 48 hours, so exactly 48 reads "48h left". Days are rounded to the nearest,
  // not cut as in agoAt: 60h is 2.5 days and reads "3 days left".
  if (d > hours(48)) return fmt::format("{} days left", static_cast<long long>(h / 24 + 0.5));
  if (d > hours(1)) return fmt::format("{}h left", duration_cast<hours>(d).count());
  // One is added so that the last seconds don't read as zero: 30s left gives "1m left".
  return fmt::format("{}m left", duration_cast<minutes>(d).count() + 1);
}

std::string Ago(const Time& t) { return agoAt(t, Now()); }
std::string Until(const Time& t) { return untilAt(t, Now()); }

// The message is passed as an argument, not as the format, so braces in it are printed as they
// are.
void Fail(const Error& err) {
  // Standard error may be a pipe while standard output is a console: its own rule decides.
  if (!StderrColours()) fmt::print(stderr, "\n✗ {}\n", err.message());
  else fmt::print(stderr, "\n{}{}\n", CriticalStyle.Bold().Render("✗ "), InkStyle.Render(err.message()));
  std::fflush(stderr);
}

std::string Hint(std::string_view label, std::string_view command) {
  return MutedStyle.Render(std::string(label) + " ") + CmdStyle.Render(command);
}

std::string Heading(std::string_view title) {
  std::string out(1, '\n');
  out += HeadingStyle.Render(title);
  return out;
}

FormTheme Theme() {
  // Whatever isn't set below keeps its value from the base theme.
  FormTheme t = BaseTheme();
  const Style button = Style().Padding(0, 2).MarginRight(1);
  FieldStyles& f = t.Focused;
  f.Base = Style().Border(ThickBorder(), false, false, false, true).BorderForeground(OK).PaddingLeft(2);
  f.Card = f.Base;
  f.Title = Style().Bold().Foreground(Ink);
  f.NoteTitle = Style().Bold().Foreground(OK).MarginBottom(1);
  f.Description = Style().Foreground(Muted);
  f.ErrorIndicator = Style().Foreground(Critical).SetString(" *");
  f.ErrorMessage = Style().Foreground(Critical);
  f.SelectSelector = Style().Bold().Foreground(OK).SetString("› ");
  f.Option = Style().Foreground(Ink);
  f.NextIndicator = Style().Foreground(OK).MarginLeft(1).SetString("→");
  f.PrevIndicator = Style().Foreground(OK).MarginRight(1).SetString("←");
  f.MultiSelectSelector = Style().Bold().Foreground(OK).SetString("› ");
  f.SelectedOption = Style().Foreground(Ink);
  f.SelectedPrefix = Style().Bold().Foreground(OK).SetString("✓ ");
  f.UnselectedOption = Style().Foreground(Muted);
  f.UnselectedPrefix = Style().Foreground(Faint).SetString("· ");
  f.TextCursor = Style().Foreground(OK);
  f.TextCursorText = Style().Foreground(Ink);
  f.TextPlaceholder = Style().Foreground(Faint);
  f.TextPrompt = Style().Foreground(OK).SetString("> ");
  f.Text = Style().Foreground(Ink);
  f.FocusedButton = button.Bold().Foreground(ButtonText).Background(OK);
  f.BlurredButton = button.Foreground(Muted).Background(Track);
  // Copies the style, so it has to come after FocusedButton is set.
  f.NextButton = f.FocusedButton;

  // Unfocused: the same, but the edge is blank (the layout stays put) and nothing points.
  FieldStyles b = f;
  b.Base = Style().Border(HiddenBorder(), false, false, false, true).PaddingLeft(2);
  b.Card = b.Base;
  b.Title = Style().Foreground(Muted);
  // As wide as the "› " it replaces, so the options don't shift when the focus moves.
  b.SelectSelector = Style().SetString("  ");
  b.MultiSelectSelector = Style().SetString("  ");
  b.NextIndicator = Style();
  b.PrevIndicator = Style();
  t.Blurred = b;

  // f still holds the focused styles here, because the unfocused changes went into the copy.
  t.GroupTitle = f.Title;
  t.GroupDescription = f.Description;
  t.HelpKey = Style().Foreground(Muted);
  t.HelpDesc = Style().Foreground(Faint);
  t.HelpSep = Style().Foreground(Faint).SetString(" • ");
  return t;
}

std::uint8_t randByte() { return static_cast<std::uint8_t>(platform::RandomBytes(1)[0]); }

}  // namespace veq::ui
