// The open alerts by process and the person's own deletes of baits.
#include "engine/incidents.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/internal.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

// Keeps which alert each process belongs to, so that further accesses join it instead of raising
// another. Open files an alert under its processes and takes in the hits that Follow had kept for
// them; Follow and JoinHost add later ones, while Close and Prune let incidents go. Several pids
// may point to one alert, so a change to its quiet mark has to reach each of their incidents.
// Calls to the host's storage and process facts are made with the lock released, and what was
// found before is checked again afterwards. The person's own deletes are kept beside this, each
// with a time and a used mark.
constexpr auto kJoinWindow = 120s;  // a browser's open alert takes later reads this long
constexpr std::size_t kLaterProcesses = 256;
constexpr std::size_t kLaterHits = 16;
constexpr auto kOwnDeleteKept = 1h;
constexpr auto kOtherOwnDelete = 10min;
constexpr auto kFrozenIncidentKept = 24h;

}  // namespace

// Copies the alert under the lock and judges the copy without it, because undone goes to storage.
// An access that is old news skips that read.
std::shared_ptr<alerts::Alert> Incidents::Undone(std::uint32_t pid, const Time& at) {
  std::shared_ptr<alerts::Alert> open;
  std::optional<alerts::Alert> seen;
  {
    std::lock_guard lock(mu_);
    if (auto it = incidents_.find(pid); it != incidents_.end()) {
      open = it->second->alert;
      seen = *open;
    }
  }
  if (open && !oldNews(at, *seen) && undone(*seen)) return open;
  return nullptr;
}

void Incidents::Close(const std::shared_ptr<alerts::Alert>& a) {
  std::lock_guard lock(mu_);
  std::erase_if(incidents_, [&](const auto& kv) { return kv.second->alert == a; });
}

// Undone means that at least one freeze, block or isolation succeeded and none is on record for
// this alert any more. With a freeze and a block, lifting only the freeze leaves it in force.
bool Incidents::undone(const alerts::Alert& a) {
  bool acted = std::any_of(a.Actions.begin(), a.Actions.end(), [](const alerts::ActionResult& r) {
    return r.OK && (r.Action == config::ActFreeze || r.Action == config::ActBlockProgram ||
                    r.Action == config::ActIsolate || r.Action == config::ActDisableAdapters);
  });
  if (!acted) return false;
  bool inForce = false;
  // The change only reads and always fails, so the state file is left as it was.
  (void)storage_.UpdateState([&](config::State& s) -> Status {
    for (const auto& f : s.Frozen) inForce = inForce || f.AlertID == a.ID;
    for (const auto& b : s.Blocked) inForce = inForce || b.AlertID == a.ID;
    if (s.Isolation && s.Isolation->AlertID == a.ID) inForce = true;
    return std::unexpected(Error("read only"));
  });
  return !inForce;
}

bool Incidents::JoinHost(const procinfo::BrowserInstance& inst, std::uint32_t reader, const alerts::BaitHit& hit) {
  std::shared_ptr<incident> inc;
  alerts::Alert seen;
  {
    std::lock_guard lock(mu_);
    auto it = incidents_.find(inst.Main);
    if (it == incidents_.end() || !it->second->alert) return false;
    inc = it->second;
    // The window runs from the last joined read: 119 s after it a read still joins, at 120 s it
    // doesn't.
    if (!inc->alert->Verdict.Host || now().Sub(inc->last) >= kJoinWindow) return false;
    if (inc->createTime != 0 && inc->createTime != inst.MainCreate) return false;
    seen = *inc->alert;
  }
  if (!oldNews(hit.Time, seen) && undone(seen)) {
    Close(inc->alert);
    return false;
  }
  std::int64_t readerCT = reader != inst.Main ? facts_.CreateTime(reader) : 0;
  hitAdded added;
  {
    std::lock_guard lock(mu_);
    auto it = incidents_.find(inst.Main);
    // Storage and process facts were asked without the lock, so another thread may have closed or
    // replaced the incident. Comparing the pointer keeps the hit off an alert that is no longer
    // the open one.
    if (it == incidents_.end() || it->second != inc) return false;
    Time t = now();
    // Renewed before the reader's copy is made, so both start the same window. This happens for a
    // duplicate hit too.
    inc->last = t;
    if (reader != inst.Main) {
      auto mine = std::make_shared<incident>(*inc);
      mine->createTime = readerCT;
      incidents_[reader] = std::move(mine);
    }
    added = addHit(*inc->alert, hit);
  }
  if (added.added) {
    if (auto st = storage_.SaveAlert(*added.copy); !st) {
      telling_.Logf(fmt::format("save alert {} new hit: {}", added.copy->ID, st.error()));
    }
  }
  return true;
}

opened Incidents::Open(const std::shared_ptr<alerts::Alert>& al, const std::vector<liveProc>& about,
                       incidentMarks marks) {
  opened out;
  std::lock_guard lock(mu_);
  Time t = now();
  for (const auto& p : about) {
    // Replaces whatever incident the pid had: the newest alert takes over its later accesses.
    incidents_[p.pid] = std::make_shared<incident>(incident{al, p.ct, t, marks.wrecked, marks.quiet, marks.own});
  }
  pastLocked(t);
  for (const auto& p : about) {
    auto it = later_.find(p.pid);
    if (it == later_.end()) continue;
    for (const auto& hit : it->second) {
      // Each added hit brings a fresh copy of the whole alert, so the last one holds them all.
      if (auto added = did(*al, hit); added.added) out.changed = added.copy;
    }
    // Hits join one alert only; left here, they would also join the pid's next one.
    later_.erase(it);
  }
  // A quiet alert stays quiet for further reads, but a kept write or delete has changed its kind
  // by now. The status is set on the shared alert and on the copy, since they are separate
  // objects.
  if (marks.quiet && out.changed && out.changed->Kind != "read") {
    al->Status = std::string(alerts::kOpen);
    out.changed->Status = std::string(alerts::kOpen);
    for (auto& [pid, inc] : incidents_) {
      if (inc->alert == al) inc->quiet = false;
    }
    out.reopened = true;
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::shared_ptr<incident>>> Incidents::pastLocked(const Time& t) {
  // A frozen process goes on only once the person answers, maybe hours later; its incident stays
  // until then so that what it goes on with is known to be the answer's.
  std::erase_if(incidents_, [&](const auto& kv) {
    const auto age = t.Sub(kv.second->last);
    // At 121 s an ordinary incident goes while one with a freeze stays; at 24 h that one goes too.
    // Exactly 120 s is still inside the window.
    return age > kIncidentWindow && !(age < kFrozenIncidentKept && kv.second->alert->Did(config::ActFreeze));
  });
  std::vector<std::pair<std::uint32_t, std::shared_ptr<incident>>> kept;
  // Whatever is past the window here was spared for its freeze. Prune checks whether those
  // processes still live.
  for (const auto& [pid, inc] : incidents_)
    if (t.Sub(inc->last) > kIncidentWindow) kept.emplace_back(pid, inc);
  return kept;
}

void Incidents::Prune() {
  std::vector<std::pair<std::uint32_t, std::shared_ptr<incident>>> waiting;
  {
    std::lock_guard lock(mu_);
    waiting = pastLocked(now());
  }
  // Read without the lock: a process that has ended has no answer to wait for.
  std::erase_if(waiting, [&](const auto& w) {
    // Takes off the list those that must stay: the process still has its creation time, or none
    // was recorded and its end can't be told.
    return w.second->createTime == 0 || facts_.CreateTime(w.first) == w.second->createTime;
  });
  if (waiting.empty()) return;
  std::lock_guard lock(mu_);
  // Erases only the very incident that was judged; a newer alert may have taken the pid while the
  // lock was free.
  for (const auto& [pid, inc] : waiting)
    if (auto it = incidents_.find(pid); it != incidents_.end() && it->second == inc) incidents_.erase(it);
}

followed Incidents::Follow(std::uint32_t pid, const alerts::BaitHit& hit) {
  followed out;
  std::lock_guard lock(mu_);
  auto it = incidents_.find(pid);
  if (it == incidents_.end()) {
    // Tested before the insert, so the map can reach 257 processes. The next hit to be kept then
    // empties it, earlier hits of the same pid included.
    if (later_.size() > kLaterProcesses) later_.clear();
    auto& kept = later_[pid];
    // From the 17th hit on, a process's hits are dropped, which bounds the memory one busy process
    // can take.
    if (kept.size() < kLaterHits) kept.push_back(hit);
    return out;
  }
  auto inc = it->second;
  // Remembered before did changes the kind, so that a change can be told from just one more hit.
  std::string before = inc->alert->Kind;
  out.added = did(*inc->alert, hit);
  if (!out.added.added) return out;
  if (inc->own && hit.Access == "delete") {
    // A delete joining an incident marked as the person's own uses up every noted own delete, so
    // none of them can excuse another later.
    for (auto& [bait, d] : ownDeletes_) d.used = true;
  }
  if (inc->quiet && out.added.copy->Kind != "read") {
    inc->alert->Status = std::string(alerts::kOpen);
    out.added.copy->Status = std::string(alerts::kOpen);
    for (auto& [other, o] : incidents_) {
      if (o->alert == inc->alert) o->quiet = false;
    }
    // A reopened alert is told even if its kind was not "read" before; otherwise only a change of
    // kind is told.
    out.tell = true;
  } else {
    out.tell = out.added.copy->Kind != before;
  }
  return out;
}

void Incidents::NoteOwnDelete(const std::string& baitID) {
  Time t = now();
  std::lock_guard lock(mu_);
  // Noting the same bait again restarts its hour and makes it usable once more.
  ownDeletes_[baitID] = ownDel{t, false};
}

bool Incidents::OwnDeleted(const std::string& baitID) {
  Time t = now();
  std::lock_guard lock(mu_);
  // Exactly one hour old still counts; older notes are dropped for all baits, not just this one.
  std::erase_if(ownDeletes_, [&](const auto& e) { return t.Sub(e.second.at) > kOwnDeleteKept; });
  auto it = ownDeletes_.find(baitID);
  if (it == ownDeletes_.end() || it->second.used) return false;
  it->second.used = true;
  return true;
}

bool Incidents::OnlyOwnDelete(const std::string& baitID) {
  Time t = now();
  std::lock_guard lock(mu_);
  bool other = false;
  for (const auto& [id, m] : ownDeletes_)
    if (id != baitID && t.Sub(m.at) < kOtherOwnDelete) other = true;
  if (!other) return true;
  // With bait A deleted 9 minutes ago, asking about B returns false and marks both used, so
  // OwnDeleted then refuses either until it is noted anew.
  for (auto& [id, m] : ownDeletes_) m.used = true;
  return false;
}

std::shared_ptr<incident> Incidents::FindLocked(std::uint32_t pid) {
  auto it = incidents_.find(pid);
  return it == incidents_.end() ? nullptr : it->second;
}

void Incidents::UseOwnDeleteLocked(const std::string& baitID) {
  if (auto it = ownDeletes_.find(baitID); it != ownDeletes_.end()) it->second.used = true;
}

void Incidents::Put(std::uint32_t pid, std::shared_ptr<incident> inc) {
  std::lock_guard lock(mu_);
  incidents_[pid] = std::move(inc);
}

bool Incidents::Has(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  return incidents_.contains(pid);
}

void Incidents::Clear() {
  std::lock_guard lock(mu_);
  incidents_.clear();
}

std::vector<alerts::BaitHit> Incidents::Kept(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = later_.find(pid);
  return it == later_.end() ? std::vector<alerts::BaitHit>{} : it->second;
}

}  // namespace veq::engine
