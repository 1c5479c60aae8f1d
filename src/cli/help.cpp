// The help pages of the commands, laid out by the program rather than the parser: a usage line
// that names the program and the whole command, then what the command takes, each text wrapped at
// words to the width given.
#include <algorithm>
#include <numeric>

#include "cli/cli11.h"
#include <fmt/format.h>

#include "base/strings.h"
#include "cli/internal.h"
#include "ui/text.h"

namespace veq::cli::detail {

namespace {

// Names wider than this put their text on the line below them.
constexpr int kNameColumn = 29;

bool shown(const CLI::Option* o) { return !o->get_group().empty(); }

std::string placeholder(const CLI::Option* o) {
  std::string name = o->get_name(true, false);
  if (o->get_items_expected_max() > 1) name += "...";
  return o->get_required() ? "<" + name + ">" : "[" + name + "]";
}

// "-y, --yes" and, for a switch that takes a value, " <value>".
std::string optionNames(const CLI::Option* o) {
  std::vector<std::string> names;
  for (const auto& s : o->get_snames()) names.push_back("-" + s);
  for (const auto& l : o->get_lnames()) names.push_back("--" + l);
  std::string out = str::Join(names, ", ");
  if (o->get_items_expected_max() > 0) out += " <value>";
  return out;
}

std::string path(const CLI::App& cmd) {
  std::string out = cmd.get_name();
  for (const CLI::App* up = cmd.get_parent(); up; up = up->get_parent()) out = up->get_name() + " " + out;
  return out;
}

}  // namespace

int nameColumn(const std::vector<std::pair<std::string, std::string>>& rows) {
  int names = 0;
  for (const auto& [name, text] : rows)
    if (ui::StringWidth(name) <= kNameColumn) names = std::max(names, ui::StringWidth(name));
  return names;
}

std::string twoColumns(const std::vector<std::pair<std::string, std::string>>& rows, int indent, int width,
                       int column) {
  const int names = column > 0 ? column : nameColumn(rows);
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  const int textAt = indent + names + 3;
  const std::string under(static_cast<std::size_t>(textAt), ' ');
  std::string out;
  for (const auto& [name, text] : rows) {
    std::string line = pad + name;
    const int w = ui::StringWidth(name);
    if (text.empty()) {
      out += line + "\n";
      continue;
    }
    if (w > names) line += "\n" + under;
    else line += std::string(static_cast<std::size_t>(names - w + 3), ' ');
    // The text wrapped to the room beside the names, each further line under its start.
    auto wrapped = ui::SplitLines(ui::Wrap(text, std::max(width - textAt, 10)));
    for (std::size_t k = 0; k < wrapped.size(); k++) line += (k ? "\n" + under : "") + wrapped[k];
    out += line + "\n";
  }
  return out;
}

std::string reflow(std::string_view text) {
  auto lines = ui::SplitLines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); i++) {
    out += lines[i];
    if (i + 1 == lines.size()) break;
    const std::string& next = lines[i + 1];
    // A line goes on in the next one unless either is empty or set in (an example).
    const bool joined = !lines[i].empty() && !next.empty() && next.front() != ' ' && lines[i].front() != ' ';
    out += joined ? " " : "\n";
  }
  return out;
}

std::string commandHelp(const CLI::App& cmd, int width) {
  const std::string name = path(cmd);
  auto positionals = cmd.get_options([](const CLI::Option* o) { return !o->nonpositional() && shown(o); });
  auto options = cmd.get_options([](const CLI::Option* o) { return o->nonpositional() && shown(o); });
  auto subs = cmd.get_subcommands([](const CLI::App* a) { return !a->get_group().empty(); });

  std::string usage = "Usage: " + name;
  if (!subs.empty()) usage += cmd.get_require_subcommand_min() > 0 ? " <command>" : " [command]";
  for (const auto* p : positionals) usage += " " + placeholder(p);
  if (!options.empty()) usage += " [options]";
  std::string out = "\n" + ui::WrapHanging(usage, width) + "\n";

  if (!cmd.get_description().empty()) out += "\n" + ui::WrapHanging(reflow(cmd.get_description()), width) + "\n";
  if (!positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* p : positionals) rows.emplace_back(p->get_name(true, false), p->get_description());
    out += "\nArguments:\n" + twoColumns(rows, 2, width);
  }
  if (!options.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* o : options) rows.emplace_back(optionNames(o), o->get_description());
    out += "\nOptions:\n" + twoColumns(rows, 2, width);
  }
  if (!subs.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto* s : subs) rows.emplace_back(name + " " + s->get_name(), s->get_description());
    out += "\nCommands:\n" + twoColumns(rows, 2, width);
  }
  if (!cmd.get_footer().empty()) out += "\n" + ui::WrapHanging(reflow(cmd.get_footer()), width) + "\n";
  if (!subs.empty()) out += "\n" + ui::WrapHanging(fmt::format("Run {} <command> --help for a command's details.", name), width) + "\n";
  return out + "\n";
}

std::string nearest(std::string_view typed, const std::vector<std::string>& names) {
  // Edit distance: insertions, deletions and changes of one letter each count one.
  auto distance = [](std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    std::iota(row.begin(), row.end(), 0);
    for (std::size_t i = 1; i <= a.size(); i++) {
      std::size_t diag = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); j++) {
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diag = up;
      }
    }
    return row[b.size()];
  };
  const std::string lower = str::ToLower(typed);
  std::string best;
  std::size_t bestD = 0;
  for (const auto& n : names) {
    std::size_t d = distance(lower, n);
    // A prefix of a name is near too ("uninst" for "uninstall").
    if (lower.size() >= 3 && n.starts_with(lower)) d = std::min<std::size_t>(d, 1);
    if (best.empty() || d < bestD) best = n, bestD = d;
  }
  return !best.empty() && bestD <= std::max<std::size_t>(2, lower.size() / 3) ? best : "";
}

}  // namespace veq::cli::detail
