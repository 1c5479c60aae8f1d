#include "baits/journal.h"

#include <set>
#include <vector>

#include "baits/guarded.h"
#include "baits/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::baits {

namespace p = veq::platform;

void Journal::add(char kind, std::string_view path) const {
  // An append survives a kill of this process; a line cut short by one is ignored when read.
  const std::string line = std::string(1, kind) + "\t" + std::string(path) + "\n";
  if (p::AppendFile(path_, line)) return;
  // The data folder may not be there yet on a first planting.
  (void)p::MkdirAll(detail::Dir(path_));
  (void)p::AppendFile(path_, line);  // best effort: without it, the planting goes on as before
}

void Journal::intendDir(std::string_view folder) const { add('d', folder); }
void Journal::intendFile(std::string_view path) const { add('f', path); }

void Journal::Recover(const config::State& state, const config::UserInfo& person) const {
  auto text = p::ReadFile(path_);
  if (!text) return;
  std::set<std::string> files, dirs;
  for (const auto& [id, b] : state.Baits) {
    for (const auto& f : b.Files) files.insert(paths::Key(f.Path));
    for (const auto& d : b.CreatedDirs) dirs.insert(paths::Key(d));
  }
  const bfs fs = newFS(person);
  std::vector<std::string> made;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) break;
    std::string_view line(text->data() + at, end - at);
    at = end + 1;
    if (line.size() < 3 || line[1] != '\t') continue;
    std::string path(line.substr(2));
    if (line[0] == 'f' && !files.contains(paths::Key(path))) (void)fs.remove(path);  // gone already is fine
    if (line[0] == 'd' && !dirs.contains(paths::Key(path))) made.push_back(path);
  }
  for (auto it = made.rbegin(); it != made.rend(); ++it) (void)detail::removeEmptyTree(fs, *it);
  Clear();
}

void Journal::Clear() const { (void)p::RemoveFile(path_); }  // absent is fine

}  // namespace veq::baits
