// The report view of an alert: its autopsy's sections ordered and cut into cells.
#include <algorithm>
#include <map>

#include "autopsy/report.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "report/report.h"

namespace veq::report {

namespace {

// The display order. "answer" and "steps" are left out because ViewOf places them in their own
// cards; keys not listed here are added after these.
constexpr std::string_view kOrder[] = {"unsure",  "reads", "sent",    "left",  "staged",   "addresses", "leads",
                                       "program", "did",   "watched", "open",  "evidence", "notes"};

// Counts characters rather than bytes by skipping UTF-8 continuation bytes, which have the form
// 10xxxxxx: é is two bytes and counts once.
std::size_t runes(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool digit(char c) { return c >= '0' && c <= '9'; }
bool lowerHex(char c) { return digit(c) || (c >= 'a' && c <= 'f'); }

// One or two digits, a colon, two digits, optionally a colon and two digits.
bool clockTime(std::string_view s) {
  auto two = [&](std::size_t at) { return at + 2 <= s.size() && digit(s[at]) && digit(s[at + 1]); };
  // Reads up to three digits so that a third one is noticed: 123:07 stops with h at 3 and is
  // refused.
  std::size_t h = 0;
  while (h < s.size() && h < 3 && digit(s[h])) ++h;
  if (h < 1 || h > 2 || h >= s.size() || s[h] != ':' || !two(h + 1)) return false;
  // The end of the minutes. For 9:07, h is 1 and end is 4, the whole text; for 09:07:31, end is 5
  // and the seconds must finish exactly at 8.
  std::size_t end = h + 3;
  if (end == s.size()) return true;
  return s[end] == ':' && two(end + 1) && end + 3 == s.size();
}

bool scheme(std::string_view s) {
  std::size_t i = 0;
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || digit(s[i]) || s[i] == '+' || s[i] == '.' || s[i] == '-'))
    ++i;
  return s.substr(i).starts_with("://");
}

bool looksLikePath(std::string_view s) {
  // A full stop or colon followed by a blank marks a sentence that merely begins with a path, such
  // as "C:\a. Then".
  if (s.find(". ") != std::string_view::npos || s.find(": ") != std::string_view::npos) return false;
  // 64 lower-case hex digits, the length of a SHA-256 hash, are styled like a path.
  if (s.size() == 64 && std::all_of(s.begin(), s.end(), lowerHex)) return true;
  // An opening quote is skipped for the drive check alone, so a quoted command line such as "C:\a
  // b\c.exe" --x counts as a path.
  std::string_view d = s.starts_with('"') ? s.substr(1) : s;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (d.size() >= 3 && letter(d[0]) && d[1] == ':' && d[2] == '\\') return true;
  return s.starts_with("\\\\") || s.starts_with("/") || s.starts_with("~/") || scheme(s);
}

// "Signed by: Example Ltd" → label and value; none when the label is not a short capitalised word group.
bool splitLabel(std::string_view line, std::string& label, std::string& value) {
  auto colon = line.find(':');
  // The colon's index is also the label's length, so a label has 1 to 31 bytes.
  if (colon == std::string_view::npos || colon == 0 || colon > 31) return false;
  if (line[0] < 'A' || line[0] > 'Z') return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = line[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || digit(c) || c == ' ' || c == '(' || c == ')' ||
              c == '-';
    if (!ok) return false;
  }
  // Asks for a blank after the colon and at least one more character. The size is tested first, so
  // the index that follows stays inside the line.
  if (colon + 2 >= line.size() || line[colon + 1] != ' ') return false;
  std::string_view rest = line.substr(colon + 2);
  if (rest.find('\n') != std::string_view::npos) return false;
  // Both outputs are written only once every check has passed; on false they are untouched.
  label = std::string(line.substr(0, colon));
  value = std::string(rest);
  return true;
}

// The text cut at every run of two or more blanks.
std::vector<std::string> cellsOf(std::string_view text) {
  text = str::TrimSpace(text);
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    // A single blank stays inside its cell. For "a  b" the cut comes at index 1, start moves to 3,
    // and the cells are "a" and "b".
    if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ' ') {
      out.emplace_back(text.substr(start, i - start));
      while (i < text.size() && text[i] == ' ') ++i;
      start = i;
    } else {
      ++i;
    }
  }
  // Text that is empty or all blanks still gives one empty cell, so the result always has a first
  // element.
  if (start < text.size() || out.empty()) out.emplace_back(text.substr(start));
  return out;
}

// The first match wins, so the order counts: a time or a command is recognised before the
// section-specific tags, and a path is tried last. The time and tag rules apply to the first cell
// of a line only.
std::string classOf(std::string_view key, std::size_t index, std::string_view text) {
  if (index == 0 && clockTime(text)) return "time";
  if (text.size() > 3 && text.starts_with("veq ")) return "cmd";
  if (index == 0 && key == "watched" && str::Fields(text).size() <= 2) return "tag";
  if (index == 0 && key == "addresses" && runes(text) <= 16) return "tag";
  if (looksLikePath(text)) return "path";
  return "";
}

}  // namespace

std::string Anchor(std::string_view id) {
  std::string out = "r-";
  for (char c : id) {
    // Tested byte by byte, so a character outside ASCII becomes one underscore for each of its
    // UTF-8 bytes.
    bool keep = c == '-' || digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    out += keep ? c : '_';
  }
  return out;
}

// Gives one Line for each text, in the same order. Cells keep the raw text; Layout escapes it.
std::vector<Line> LinesOf(std::string_view key, const std::vector<std::string>& lines) {
  std::vector<Line> out;
  for (const auto& text : lines) {
    Line l;
    std::string value = text;
    if (key == "program") {
      std::string label, rest;
      // When there is no proper label the whole text stays as the value and Label remains empty.
      if (splitLabel(text, label, rest)) l.Label = std::move(label), value = std::move(rest);
    }
    auto cells = cellsOf(value);
    for (std::size_t i = 0; i < cells.size(); ++i) l.Cells.push_back({cells[i], classOf(key, i, cells[i])});
    out.push_back(std::move(l));
  }
  return out;
}

namespace {

// The page's list numbers the steps itself: a number the text carries for the terminal goes.
std::vector<std::string> unnumbered(std::vector<std::string> lines) {
  for (auto& l : lines) {
    std::size_t digits = 0;
    while (digits < l.size() && l[digits] >= '0' && l[digits] <= '9') ++digits;
    // The digits must be followed by a full stop and a blank: "10. Sign out" loses four
    // characters, while "2 files" keeps its number.
    if (digits > 0 && l.compare(digits, 2, ". ") == 0) l.erase(0, digits + 2);
  }
  return lines;
}

}  // namespace

ReportView ViewOf(const alerts::Alert& a, const std::vector<Section>& sections) {
  ReportView v;
  v.ID = a.ID;
  v.Anchor = Anchor(a.ID);
  v.Program = a.ExeName();
  v.Title = a.Title;
  if (!a.Time.IsZero()) v.When = FormatClock(a.Time.Local(), "%a %b %e %Y, %H:%M:%S");
  if (a.Autopsy) {
    const auto& au = *a.Autopsy;
    // "bad" needs both a read and a Sent other than "nothing"; an empty or unknown Sent therefore
    // counts as bad. "no-sign" is good, and every other answer is a warning.
    v.Tone = au.Answer == "read" && au.Sent != "nothing" ? "bad" : au.Answer == "no-sign" ? "good" : "warn";
  }
  std::vector<std::string> order;
  // Holds pointers into the caller's sections, which is fine because the view copies what it needs
  // before this returns.
  std::map<std::string, const Section*> byKey;
  for (const auto& s : sections) {
    // Must come before the assignment below, which creates the key. A repeated key keeps its first
    // place in the order but shows its last content.
    if (!byKey.contains(s.Key)) order.push_back(s.Key);
    byKey[s.Key] = &s;  // a later section of the same key wins
  }
  // The emptiness check protects front() and begin() + 1. Without an answer, the headline and
  // summary stay empty and Layout still draws the card.
  if (auto it = byKey.find("answer"); it != byKey.end() && !it->second->Lines.empty()) {
    const auto& lines = it->second->Lines;
    v.Headline = lines.front();
    v.Summary = LinesOf("answer", {lines.begin() + 1, lines.end()});
  }
  if (auto it = byKey.find("steps"); it != byKey.end()) {
    v.StepsTitle = it->second->Title;
    v.Steps = LinesOf("steps", unnumbered(it->second->Lines));
  }
  std::vector<std::string> rest(std::begin(kOrder), std::end(kOrder));
  // Appends the keys that the fixed order does not know, so a new kind of section shows up at the
  // end instead of vanishing.
  for (const auto& k : order)
    if (k != "answer" && k != "steps" && std::find(rest.begin(), rest.end(), k) == rest.end()) rest.push_back(k);
  for (const auto& k : rest) {
    auto it = byKey.find(k);
    // Most alerts need not have every known section; a missing one leaves no empty card.
    if (it == byKey.end()) continue;
    v.Sections.push_back({k, it->second->Title, LinesOf(k, it->second->Lines)});
  }
  return v;
}

Result<std::vector<Section>> RenderAutopsy(const alerts::Alert& a) {
  std::vector<Section> out;
  for (auto& s : autopsy::Render(a)) out.push_back({std::move(s.Key), std::move(s.Title), std::move(s.Lines)});
  return out;
}

std::string Where() {
  // A failed Stat counts as not installed, and so does a directory at that path.
  auto st = platform::Stat(paths::InstalledApp());
  return st && !st->isDir ? "Start menu > VEQ" : "Start menu > VEQ reports";
}

namespace {

// A bare page that does not go through Layout, so it needs no view, but it must escape the message
// itself.
std::string fallback(const Error& e) {
  return "<!doctype html><meta charset=utf-8><title>VEQ report</title><p>VEQ couldn't lay out this report: " +
         Escape(e.message()) + "</p>";
}

PageView pageOf(std::string title, bool index, const Pager& p) {
  PageView v;
  v.Title = std::move(title);
  v.Index = index;
  v.Where = p.Where.empty() ? Where() : p.Where;
  v.Generated = FormatClock(p.Now().Local(), "%a %b %e %Y, %H:%M");
  return v;
}

}  // namespace

// Does not ask whether the alert has an autopsy: that is left to the renderer, and an empty list
// of sections still gives a page.
std::string Page(const alerts::Alert& a, const Pager& p) {
  auto sections = p.Render(a);
  if (!sections) return fallback(sections.error());
  PageView v = pageOf("VEQ report: " + a.ExeName(), false, p);
  v.Reports.push_back(ViewOf(a, *sections));
  return Layout(v);
}

std::string Index(const std::vector<alerts::Alert>& list, const Pager& p) {
  PageView v = pageOf("VEQ reports", true, p);
  for (const auto& a : list) {
    // Skipped before rendering, so an alert without an autopsy can neither add an entry nor cause
    // a failure.
    if (!a.Autopsy) continue;
    auto sections = p.Render(a);
    // One failed report replaces the whole index with the fallback; the reports already laid out
    // are dropped.
    if (!sections) return fallback(sections.error());
    v.Reports.push_back(ViewOf(a, *sections));
  }
  return Layout(v);
}

}  // namespace veq::report
