// The processes this program stops, noted before each stop: a service killed between stopping a
// process and recording it leaves its next start a list of whom it may have left stopped.
#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <mutex>

#include "base/no_destructor.h"
#include "platform/fs.h"
#include "platform/privfile.h"
#include "procinfo/internal.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

namespace veq::procinfo {

namespace {

// The file is mapped: a note is a store into memory, not a call to the system, on the road that
// stops a reader in its open. What follows the notes is zeros, up to the file's end.
struct StopNotes {
  std::mutex mu;
  std::string path;  // "" until NoteStopsIn
  platform::MappedFile file;
  std::size_t used = 0;  // bytes of notes
};

// A fresh file holds its notes at most half full; the first is one page.
constexpr std::size_t kFirstSize = 4096;

StopNotes& notes() {
  static NoDestructor<StopNotes> n;  // lives for the process, as the stops do
  return *n;
}

bool missing(const Error& e) { return e.win32() == codes::kFileNotFound || e.win32() == codes::kPathNotFound; }

std::vector<StoppedProcess> parse(std::string_view text) {
  std::vector<StoppedProcess> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) break;  // a line cut short by a kill: never written whole
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    StoppedProcess p;
    auto sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto a = std::from_chars(line.data(), line.data() + sp, p.PID);
    auto b = std::from_chars(line.data() + sp + 1, line.data() + line.size(), p.CreateTime);
    if (a.ec != std::errc() || a.ptr != line.data() + sp || b.ec != std::errc() || b.ptr != line.data() + line.size())
      continue;
    out.push_back(p);
  }
  return out;
}

std::string lines(const std::vector<StoppedProcess>& list) {
  std::string out;
  for (const auto& p : list) out += fmt::format("{} {}\n", p.PID, p.CreateTime);
  return out;
}

// Replaces the file with the list and keeps it mapped for the next notes. Not flushed to disk:
// what it names does not outlive the machine's power either.
Status rewriteLocked(StopNotes& n, const std::vector<StoppedProcess>& list) {
  const std::string text = lines(list);
  std::size_t size = kFirstSize;
  while (size < 2 * text.size()) size *= 2;
  const std::string fresh = n.path + ".new";
  auto f = platform::CreatePrivateMappedFile(fresh, size);
  if (!f) return Fail(f.error().Wrap("note stops"));
  std::memcpy(f->data(), text.data(), text.size());
  if (auto s = platform::Rename(fresh, n.path); !s) return Fail(s.error().Wrap("note stops"));
  n.file = std::move(*f);
  n.used = text.size();
  return {};
}

}  // namespace

namespace detail {

void noteStop(std::uint32_t pid, std::int64_t createTime) {
  StopNotes& n = notes();
  std::lock_guard lock(n.mu);
  if (!n.file.Valid()) return;
  char line[48];
  const std::size_t len = static_cast<std::size_t>(
      fmt::format_to_n(line, sizeof line, "{} {}\n", pid, createTime).out - line);
  if (n.used + len > n.file.size()) {
    // Full: a file twice the size takes what is noted and this. One that can't be made (a full
    // disk) does not hold the stop back: the stop matters more.
    auto noted = parse(std::string_view(n.file.data(), n.used));
    noted.push_back({pid, createTime});
    (void)rewriteLocked(n, noted);
    return;
  }
  // The line's end comes last: a note a kill cut short never reads as a whole line.
  char* at = n.file.data() + n.used;
  std::memcpy(at, line, len - 1);
  std::atomic_signal_fence(std::memory_order_release);
  at[len - 1] = '\n';
  n.used += len;
}

}  // namespace detail

Result<std::vector<StoppedProcess>> NotedStops(std::string_view path) {
  auto text = platform::ReadFile(path);
  if (!text) {
    if (missing(text.error())) return std::vector<StoppedProcess>{};
    return Fail(text.error().Wrap("read the noted stops"));
  }
  return parse(*text);
}

Status NoteStopsIn(std::string_view path, const std::vector<StoppedProcess>& carried) {
  StopNotes& n = notes();
  std::lock_guard lock(n.mu);
  n.file = platform::MappedFile();
  n.used = 0;
  n.path = std::string(path);
  return rewriteLocked(n, carried);
}

Status PruneStops(const std::function<bool(const StoppedProcess&)>& keep) {
  StopNotes& n = notes();
  std::lock_guard lock(n.mu);
  if (n.path.empty()) return {};
  auto text = platform::ReadFile(n.path);
  if (!text && missing(text.error())) return {};  // nothing noted to prune
  if (!text) return Fail(text.error().Wrap("read the noted stops"));
  auto all = parse(*text);
  std::vector<StoppedProcess> kept;
  for (const auto& p : all)
    if (keep(p)) kept.push_back(p);
  if (kept.size() == all.size()) return {};
  return rewriteLocked(n, kept);
}

}  // namespace veq::procinfo
