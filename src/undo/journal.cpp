/*
 * Keeps a line-by-line log of copies made and removed, and uses it to repair the state's record of
 * them. note appends a line per event, journaled replays the lines into the copies still listed,
 * and Reconcile checks those against the state and the system. State edits go through a retrying
 * wrapper, and a lock file keeps other processes out. The mutex around the log is not recursive,
 * so neither note nor journaled may be called while it is held. Reconcile wants a held undo lock,
 * so Lock comes first.
 */
#include "undo/journal.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/jsonx.h"
#include "base/runner.h"
#include "base/strings.h"
#include "config/fields.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/lockfile.h"
#include "undo/internal.h"

namespace veq::undo {
namespace {

// One journal line; replay looks at Op and the copy, not at the time.
struct Entry {
  std::string Op;
  config::UndoCopy C;
  Time At;
};
template <class V>
void VisitFields(V& v, Entry& e) {
  v("op", e.Op);
  v("copy", e.C);
  v("at", e.At);
}

// Serialises this process's reads and writes of the journal; between processes the undo lock does.
std::mutex& journalMu() {
  // A local static is made on first use, so the mutex is ready however early the first call comes.
  static std::mutex mu;
  return mu;
}

// The journal is taken only when it is an ordinary file: never through a link, never a device.
bool regularOrMissing(const std::string& path, bool& exists) {
  auto st = platform::Lstat(path);
  exists = static_cast<bool>(st);
  // A missing file or folder is acceptable, with exists false, so that note can start a new
  // journal. Other errors refuse the path.
  if (!st) return Is(st.error(), codes::kFileNotFound) || Is(st.error(), codes::kPathNotFound);
  return !st->isDir && !st->isLink;
}

// A stop ends the wait early.
void sleepFor(std::chrono::milliseconds d, const std::stop_token& stop = {}) {
  // A set hook replaces the wait entirely, and the stop token is then not looked at.
  if (auto hook = RetrySleepHook.Get(); hook && *hook) return (*hook)(d);
  (void)StopWithin(stop, d);
}

}  // namespace

namespace detail {

std::string undoDir() { return paths::DataDir() + "\\undo"; }

Status makeUndoDir() {
  if (auto s = platform::MkdirAll(undoDir()); !s) return s;
  (void)platform::SetOwnerOnly(undoDir());  // the data folder's own protection still holds
  return {};
}

// Lines apply in order and the last one for an ID wins: made A, made B, deleted A leaves only b.
Replay replay(std::string_view text) {
  Replay r;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    std::size_t len = (end == std::string_view::npos ? text.size() : end) - at;
    // The length leaves out the line feed, so a line of exactly 65536 bytes is still read.
    if (len > kJournalMaxLine) {
      r.Complete = false;
      break;
    }
    std::string_view line = text.substr(at, len);
    // Steps over the line feed too. After a last line without one this lands one past the end,
    // which ends the loop.
    at += len + 1;
    // Counted before parsing, so unreadable lines also push the journal towards compaction, which
    // then drops them.
    ++r.Lines;
    Entry e;
    if (!jsonx::Unmarshal(line, e) || e.C.ID.empty()) continue;
    std::string key = str::ToLower(e.C.ID);
    if (e.Op == "made") {
      r.Copies[key] = e.C;
    } else {
      // Every op other than "made" removes the copy; erasing an ID that is not listed does
      // nothing.
      r.Copies.erase(key);
    }
  }
  return r;
}

// The time is turned into UTC so that lines do not depend on the local zone.
std::string journalLine(std::string_view op, const config::UndoCopy& copy, const Time& at) {
  Entry e{std::string(op), copy, at.UTC()};
  return jsonx::Marshal(e);
}

}  // namespace detail

void logf(const std::string& line) {
  if (auto f = Logf.Get(); f && *f) (*f)(line);
}

Result<config::State> loadState() {
  if (auto f = LoadStateHook.Get(); f && *f) return (*f)();
  return config::LoadState();
}

Status updateErr(const std::function<Status(config::UndoState&)>& edit) {
  auto store = UpdateStateHook.Get();
  Status last;
  for (int i = 0; i < 5; ++i) {
    // The waits are 200, 400, 600 and 800 ms, two seconds in all before the fifth try.
    if (i > 0) sleepFor(std::chrono::milliseconds(200 * i));
    // Tells an error of the edit from one of the store, since both come back through the same
    // Status; only the store's is tried again.
    bool editFailed = false;
    auto fn = [&](config::State& st) -> Status {
      if (!st.Undo) st.Undo = config::UndoState{};
      auto s = edit(*st.Undo);
      editFailed = !s;
      return s;
    };
    last = store && *store ? (*store)(fn) : config::UpdateState(fn);
    if (last || editFailed) return last;
  }
  return last;
}

// The edit can run once per try, so it must reset anything it collects outside the record.
Status update(const std::function<void(config::UndoState&)>& edit) {
  return updateErr([&](config::UndoState& u) -> Status {
    edit(u);
    return {};
  });
}

Held::~Held() { Unlock(); }

void Held::Unlock() {
  if (!file_.Valid()) return;
  (void)platform::UnlockFileEx(file_, 0, 1);  // closing the file frees it anyway
  file_.Close();
}

Result<Held> Lock(std::chrono::milliseconds wait, std::stop_token stop) {
  if (auto s = detail::makeUndoDir(); !s) return Fail(s.error());
  auto f = platform::OpenAlways(detail::undoDir() + "\\.lock");
  if (!f) return Fail(f.error());
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto s = platform::LockFileEx(*f, platform::kLockfileExclusiveLock | platform::kLockfileFailImmediately, 0, 1);
    if (s) return Held(std::move(*f));
    // The deadline is tested after a try, so the wait can overrun by one sleep: with 300 ms the
    // tries come at about 0, 200 and 400 ms.
    if (!Is(s.error(), platform::kErrorLockViolation) || std::chrono::steady_clock::now() >= deadline ||
        stop.stop_requested())
      return Fail(std::string(kBusy), codes::kBusy);
    sleepFor(std::chrono::milliseconds(200), stop);
  }
}

std::string journalFile() { return detail::undoDir() + "\\copies.log"; }

void note(std::string_view op, const config::UndoCopy& copy) {
  std::lock_guard lock(journalMu());
  if (!detail::makeUndoDir()) return;
  bool exists = false;
  if (!regularOrMissing(journalFile(), exists)) return;
  // One write per line, so that a line is never interleaved with another.
  (void)platform::AppendFile(journalFile(), detail::journalLine(op, copy, Now()) + "\n");  // undo works on without its journal
}

std::map<std::string, config::UndoCopy> journaled() {
  std::lock_guard lock(journalMu());
  bool exists = false;
  if (!regularOrMissing(journalFile(), exists) || !exists) return {};
  auto f = paths::OpenRegular(journalFile());
  if (!f) return {};
  std::string text;
  char buf[65536];
  for (;;) {
    auto n = platform::ReadHandle(*f, buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
    // Gives up on the whole journal rather than replaying its beginning, which could list copies
    // that later lines remove.
    if (text.size() > detail::kJournalMaxBytes) return {};
  }
  auto r = detail::replay(text);
  // Compacting after a read that stopped early would drop the copies listed after that point.
  if (r.Complete && r.Lines > detail::kJournalCompactAfter) {
    std::string out;
    Time now = Now();
    // Each surviving copy becomes a single "made" line, stamped with the time of the rewrite
    // instead of its first one.
    for (const auto& [key, copy] : r.Copies) out += detail::journalLine("made", copy, now) + "\n";
    platform::AtomicOptions opts;
    opts.ownerOnly = true;
    (void)platform::WriteFileAtomic(journalFile(), out, opts);  // a failed rewrite leaves the journal as it was
  }
  return r.Copies;
}

std::vector<std::string> Reconcile(const Held&, System& sys) {
  auto listed = journaled();
  if (listed.empty()) return {};
  auto st = loadState();
  // Without the state there is no telling which copies it lacks, so nothing is changed.
  if (!st) return {};
  if (st->Undo)
    for (const auto& c : st->Undo->Copies) listed.erase(str::ToLower(c.ID));
  if (listed.empty()) return {};
  std::map<std::string, std::set<std::string>> present;  // volume -> lower-cased IDs
  for (const auto& [key, c] : listed) {
    if (present.contains(c.Volume)) continue;
    auto copies = sys.List(c.Volume);
    // One failed listing ends the whole run before any "gone" line is written, because a copy that
    // could not be looked up may still exist.
    if (!copies) return {};
    auto& ids = present[c.Volume];
    for (const auto& x : *copies) ids.insert(str::ToLower(x.ID));
  }
  std::vector<config::UndoCopy> back;
  for (const auto& [key, c] : listed) {
    if (present[c.Volume].contains(key)) {
      back.push_back(c);
    } else {
      // Takes the copy off the journal's list, so the next run does not ask for it again.
      note("gone", c);
    }
  }
  if (back.empty()) return {};
  std::vector<std::string> appended;
  auto stored = update([&](config::UndoState& u) {
    // A retried edit starts over, so the IDs from the failed try must go or they would be reported
    // twice.
    appended.clear();
    for (const auto& c : back) {
      // Looked up again inside the edit, as the state may have gained the copy since it was loaded
      // above.
      bool known = std::any_of(u.Copies.begin(), u.Copies.end(),
                               [&](const config::UndoCopy& x) { return str::EqualFold(x.ID, c.ID); });
      if (known) continue;
      u.Copies.push_back(c);
      appended.push_back(c.ID);
    }
  });
  if (!stored) return {};  // a copy not put back now is found again next time
  if (!appended.empty())
    logf(fmt::format("ransomware undo: back on VEQ's record (from its journal): {}", str::Join(appended, ", ")));
  return appended;
}

}  // namespace veq::undo
