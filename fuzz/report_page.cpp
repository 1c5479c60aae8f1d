// The report page from any alert and section text: every "<" on it is the template's own.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/machine.h"
#include "report/report.h"

namespace {

using namespace veq;

// Lines: the alert's id, its title, its image, then section lines, each keyed by its first byte.
std::string pageOf(const std::string& text) {
  static const std::string kKeys[] = {"answer", "steps", "program", "reads", "watched", "addresses", "sent", "other"};
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i)
    if (i == text.size() || text[i] == '\n') lines.push_back(text.substr(start, i - start)), start = i + 1;
  lines.resize(std::max<std::size_t>(lines.size(), 3));
  alerts::Alert a;
  a.ID = lines[0];
  a.Title = lines[1];
  a.Process = alerts::Process{.PID = 1, .Image = lines[2]};
  a.Autopsy = alerts::Autopsy{};
  std::vector<report::Section> sections;
  for (std::size_t i = 3; i < lines.size(); ++i) {
    const auto& l = lines[i];
    const std::string& key = kKeys[l.empty() ? 0 : static_cast<unsigned char>(l[0]) % std::size(kKeys)];
    sections.push_back({key, l, {l.empty() ? l : l.substr(1)}});
  }
  report::Pager p;
  p.Render = [&](const alerts::Alert&) -> Result<std::vector<report::Section>> { return sections; };
  p.Now = [] { return Time::FromUnix(0); };
  p.Where = lines.back();
  return report::Index({a}, p) + report::Page(a, p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(fuzz::Text(data, size));
  std::string plain = text;
  // "$" stands where "<" was: a line that starts with it lands in the same section, and neither is a
  // blank, a letter, a digit or a path mark, so the page keeps its shape.
  std::replace(plain.begin(), plain.end(), '<', '$');
  auto lt = [](const std::string& s) { return std::count(s.begin(), s.end(), '<'); };
  if (lt(pageOf(text)) != lt(pageOf(plain))) std::abort();
  return 0;
}
