// A managed browser's first start after an update copies every profile folder, the fake one
// included, into a version snapshot. That copy is excused once per copied file.
#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "engine/browser_reads.h"
#include "engine/internal.h"
#include "paths/paths.h"
#include "platform/fs.h"

namespace veq::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kFreshBefore = 5s;      // a read this long before the recorded start still counts
constexpr auto kFreshAfter = 120s;     // the snapshot is made within this of the start
constexpr auto kVersionAge = 120s;     // the version folder was made at most this before the read
constexpr auto kVersionAfter = 10s;    // ... or this after it
constexpr auto kCopyNear = 10s;        // the copy was made this close to the read
constexpr auto kUsedFor = 30min;       // one copy excuses one read for this long
constexpr auto kLookFloor = 300ms;     // every look gets at least this long
constexpr auto kPassGap = 200ms;       // the longest sleep between passes

}  // namespace

bool freshStart(const Time& start, const Time& at) {
  if (start.IsZero()) return false;
  return !at.Before(start.Add(-kFreshBefore)) && !at.After(start.Add(kFreshAfter));
}

std::string snapshotWhy(const std::string& image, const std::string& path, const std::string& copy) {
  return fmt::format(
      "{} copied {} to {}: its own backup of every profile folder on its first start after a version update (work or "
      "school PCs), not code running inside it; no alert",
      alerts::BrowserName(image), path, copy);
}

std::string snapshotKey(const std::string& path, const Time& born) {
  return paths::Key(path) + "|" + FormatRFC3339(born.UTC());
}

fileInfo BrowserReads::fileFacts(const std::string& path, std::chrono::nanoseconds limit) {
  auto got = withinValue<safefile::Attrs>(looks_, limit, [this, path] { return files_.FileAttrs(path); });
  if (!got) return {};
  return {got->Size, got->Modified, got->Created, got->ID, true};
}

dirInfo BrowserReads::dirBorn(const std::string& path, std::chrono::nanoseconds limit) {
  auto got = withinValue<Time>(looks_, limit, [this, path] { return files_.DirCreated(path); });
  if (!got) return {};
  return {*got, true};
}

bool BrowserReads::SnapshotReader(const detect::Access& a, const instancePlan* p) {
  Time at = a.Time.IsZero() ? clock_.Now() : a.Time;
  if (p == nullptr || p->gone || !p->inst) return false;
  const auto& in = *p->inst;
  if (in.CreatedSuspended || !in.Hidden.empty() || p->starter == starterCritical) return false;
  if (a.PID != in.Main) return false;
  for (const auto& f : in.Flags) {
    if (!f.starts_with("--no-startup-window")) return false;
  }
  if (in.MainCreate <= kFiletimeUnixEpoch) return false;  // before 1970, or unknown
  return freshStart(FromFiletime(in.MainCreate), at);
}

bool BrowserReads::useSnapshot(const std::string& key) {
  std::lock_guard lock(mu_);
  Time t = clock_.Now();
  std::erase_if(snapUsed_, [&](const auto& kv) { return t.Sub(kv.second) > kUsedFor; });
  if (snapUsed_.contains(key)) return false;
  snapUsed_[key] = t;
  return true;
}

snapMatch BrowserReads::MatchSnapshot(const std::string& path, const Time& at, const Time& deadline,
                                const baits::Spec& entry, const config::UserInfo& person) {
  auto limit = [&] { return std::max<std::chrono::nanoseconds>(deadline.Sub(clock_.Now()), kLookFloor); };
  fileInfo read = fileFacts(path, limit());
  if (!read.found) return {};
  bool again = false;
  bool first = true;
  for (const auto& copy : SnapshotCopies(path, entry, person)) {
    if (!first && clock_.Now().After(deadline)) return {};
    first = false;
    dirInfo version = dirBorn(copy.Version, limit());
    if (!version.found || version.born.IsZero()) continue;
    if (version.born.Before(at.Add(-kVersionAge)) || version.born.After(at.Add(kVersionAfter))) continue;
    again = true;
    if (!dirBorn(copy.Folder, limit()).found) continue;
    fileInfo c = fileFacts(copy.Path, limit());
    if (!c.found || c.size != read.size || c.id == read.id) continue;
    if (!c.mtime.Equal(read.mtime)) continue;
    if (c.born.IsZero() || c.born.Before(at.Add(-kCopyNear)) || c.born.After(at.Add(kCopyNear))) continue;
    if (useSnapshot(snapshotKey(copy.Path, c.born))) return {copy.Path, true};
  }
  return {"", again};
}

std::string BrowserReads::SnapshotCopy(const std::string& baitID, const std::string& path, const Time& accessAt) {
  auto e = setup_.EntryOf(baitID);
  std::shared_ptr<const config::Config> s;
  std::chrono::nanoseconds wait;
  {
    std::lock_guard lock(mu_);
    s = setup_.cfg;
    wait = waits_.snap;
  }
  if (!e || !e->Inside || !s) return "";
  Time at = accessAt.IsZero() ? clock_.Now() : accessAt;
  Time deadline = clock_.Now().Add(wait);
  Latch never;
  for (;;) {
    auto m = MatchSnapshot(path, at, deadline, *e, s->User);
    if (!m.copy.empty()) return m.copy;
    if (!m.again || clock_.Now().After(deadline)) return "";
    auto gap = std::min<std::chrono::nanoseconds>(deadline.Sub(clock_.Now()) + 1ms, kPassGap);
    if (clock_.WaitFor(never, gap, looks_->stop) || looks_->stop.stop_requested()) return "";  // time or a stop ends it
  }
}

}  // namespace veq::engine
