#include "baits/journal.h"

#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "baits/guarded.h"
#include "baits/internal.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "safefile/safefile.h"

namespace veq::baits {

namespace p = veq::platform;

namespace {

// The journal's lines: kind, a tab, the text. A line cut short by a kill has no newline and is
// ignored.
struct Line {
  char kind;
  std::string_view text;
};

std::vector<Line> linesOf(std::string_view all) {
  std::vector<Line> out;
  while (!all.empty()) {
    auto end = all.find('\n');
    if (end == std::string_view::npos) break;
    std::string_view line = all.substr(0, end);
    all.remove_prefix(end + 1);
    if (line.size() < 3 || line[1] != '\t') continue;
    out.push_back({line[0], line.substr(2)});
  }
  return out;
}

}  // namespace

void Journal::add(char kind, std::string_view text) const {
  // An append survives a kill of this process.
  const std::string line = std::string(1, kind) + "\t" + std::string(text) + "\n";
  if (p::AppendFile(path_, line)) return;
  // The data folder may not be there yet on a first planting.
  (void)p::MkdirAll(detail::Dir(path_));  // a folder that can't be made fails the append below
  (void)p::AppendFile(path_, line);  // best effort: without it, the planting goes on as before
}

void Journal::intendDir(std::string_view folder) const { add('d', folder); }
void Journal::intendFile(std::string_view path) const { add('f', path); }
void Journal::madeFile(std::string_view path, std::string_view fileID) const {
  add('m', std::string(path) + "\t" + std::string(fileID));
}

void Journal::Recover(const config::State& state, const config::UserInfo& person) const {
  auto text = p::ReadFile(path_);
  if (!text) return;
  const auto lines = linesOf(*text);
  std::set<std::string_view> committed;
  for (const auto& l : lines)
    if (l.kind == 'c') committed.insert(l.text);
  std::map<std::string, std::string> files;  // path key to the file ID its record names
  std::set<std::string> dirs;
  for (const auto& [id, b] : state.Baits) {
    for (const auto& f : b.Files) files[paths::Key(f.Path)] = f.FileID;
    for (const auto& d : b.CreatedDirs) dirs.insert(paths::Key(d));
  }
  const bfs fs = newFS(person);
  std::vector<std::string> made;
  std::string_view mark;  // lines before any begin belong to no mark and are never committed
  for (const auto& l : lines) {
    if (l.kind == 'b') mark = l.text;
    if (!mark.empty() && committed.contains(mark)) continue;
    const std::string path(l.text);
    if (l.kind == 'f' && !files.contains(paths::Key(path))) (void)fs.remove(path);  // gone already is fine
    if (l.kind == 'd' && !dirs.contains(paths::Key(path))) made.push_back(path);
    if (l.kind == 'm') {
      // A repair killed before the state took its new file: the record still names the file that
      // was missing, and the one there is ours, not the person's.
      auto tab = l.text.find('\t');
      if (tab == std::string_view::npos) continue;
      const std::string where(l.text.substr(0, tab)), id(l.text.substr(tab + 1));
      auto rec = files.find(paths::Key(where));
      if (id.empty() || rec == files.end() || rec->second == id) continue;
      if (safefile::Identify(where).ID == id) (void)fs.remove(where);  // gone already is fine
    }
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)detail::removeEmptyTree(fs, *it);
  Clear();
}

std::string Journal::Begin(const config::State& state, const config::UserInfo& person) const {
  Recover(state, person);
  std::string mark = str::HexEncode(p::RandomBytes(8));
  add('b', mark);
  return mark;
}

void Journal::Committed(std::string_view mark) const {
  if (!mark.empty()) add('c', mark);
}

void Journal::Clear() const { (void)p::RemoveFile(path_); }  // absent is fine

Journal PlantingJournal() { return Journal(paths::DataDir() + "\\planting.journal"); }

}  // namespace veq::baits
