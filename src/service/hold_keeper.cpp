// Holds across restarts: pending processes are let go at start, recorded ones held again, holds
// that left the record released, and every hold released at an orderly stop so that ending the
// service does not end the processes it holds. What could not be saved (an alert, a frozen
// process's entry) is kept by UnsavedSaves and saved again until it is; its hold stays meanwhile.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/winpath.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "service/hold_keeper.h"
#include "service/internal.h"

namespace veq::service {

std::vector<config::FrozenProcess> letGo(const std::vector<config::FrozenProcess>& pending,
                                         const std::vector<config::FrozenProcess>& frozen,
                                         const std::function<bool(std::uint32_t, std::int64_t)>& alive) {
  std::vector<config::FrozenProcess> out;
  for (const auto& p : pending) {
    bool kept = std::any_of(frozen.begin(), frozen.end(), [&](const config::FrozenProcess& f) {
      return f.PID == p.PID && f.CreateTime == p.CreateTime;
    });
    if (!kept && alive(p.PID, p.CreateTime)) out.push_back(p);
  }
  return out;
}

void HoldKeeper::ResumePending() {
  // A failed update changes nothing: the pending processes wait for the next start.
  (void)config::UpdateState([&](config::State& st) -> Status {
    for (const auto& p : letGo(st.Pending, st.Frozen, procinfo::Alive)) {
      (void)procinfo::Resume(p.PID, p.CreateTime);  // one that can't be resumed has nothing left to wait for here
      log->Printf("let go of {} (pid {}): frozen while VEQ was deciding about it when the service stopped", p.Image,
                  p.PID);
    }
    st.Pending.clear();
    return {};
  });
}

void HoldKeeper::LetGoUnrecorded() {
  // The processes this service stopped, each noted before its stop.
  const std::string file = winpath::Join({paths::DataDir(), "stopped.txt"});
  auto noted = procinfo::NotedStops(file);
  if (!noted) log->Printf("stopped processes: {}", noted.error().message());
  auto st = config::LoadState();
  std::vector<procinfo::StoppedProcess> carried;
  if (noted && !st) {
    // Without the record nothing tells whom it names: the list waits for the next start.
    log->Printf("stopped processes: {}", st.error().message());
    carried = *noted;
  } else if (noted) {
    std::set<std::string> seen;
    for (const auto& f : st->Frozen) seen.insert(procinfo::HoldName(f.PID, f.CreateTime));
    for (const auto& p : *noted) {
      if (!seen.insert(procinfo::HoldName(p.PID, p.CreateTime)).second) continue;
      if (!procinfo::Alive(p.PID, p.CreateTime) || !procinfo::Suspended(p.PID)) continue;
      (void)procinfo::Resume(p.PID, p.CreateTime);  // one that can't be resumed has nothing left to wait for here
      std::string image = procinfo::ImagePath(p.PID).value_or("");
      log->Printf("let go of {} (pid {}): VEQ stopped it, and the service ended before it was on record", image,
                  p.PID);
    }
  }
  if (auto s = procinfo::NoteStopsIn(file, carried); !s)
    log->Printf("stopped processes: {}; a service that ends before recording a process it stops leaves it stopped",
                s.error().message());
}

void HoldKeeper::Rehold() {
  auto st = config::LoadState();
  if (!st) return;
  for (const auto& f : st->Frozen) {
    if (!procinfo::Alive(f.PID, f.CreateTime)) continue;  // the entry stays for the person to see
    if (auto s = procinfo::Hold(f.PID, f.CreateTime); !s) log->Printf("hold pid {}: {}", f.PID, s.error().message());
  }
}

std::vector<config::FrozenProcess> addedFrozen(const std::vector<config::FrozenProcess>& before,
                                               const std::vector<config::FrozenProcess>& after) {
  std::vector<config::FrozenProcess> out;
  for (const auto& f : after)
    if (std::none_of(before.begin(), before.end(), [&](const config::FrozenProcess& b) {
          return b.PID == f.PID && b.CreateTime == f.CreateTime;
        }))
      out.push_back(f);
  return out;
}

namespace {

// Whether the process a hold's name ("pid-creation time in hex") names may still run: only a
// process seen gone (no such process, its number another's, its exit code in) has ended; a name
// or a process that can't be read is taken to run, so that no live process is let go on a doubt.
bool heldProcessRuns(const std::string& key) {
  const auto held = procinfo::ParseHoldName(key);
  if (!held) return true;
  const auto ct = procinfo::CreateTime(held->pid);
  if (!ct) return !Is(ct.error(), codes::kInvalidParameter);
  return *ct == held->createTime && procinfo::Alive(held->pid, held->createTime);
}

}  // namespace

void HoldKeeper::Reconcile(std::chrono::seconds keepNewer) {
  if (auto s = procinfo::PruneStops([](const procinfo::StoppedProcess& p) { return procinfo::Alive(p.PID, p.CreateTime); });
      !s)
    log->Printf("stopped processes: {}", s.error().message());
  if (procinfo::Held() == 0) return;
  // Holds made from here on (less keepNewer) and not armed yet are kept: their Frozen entry may
  // not be stored yet. Read before the record: one armed by then had its entry stored before.
  const Time lookAt = Now();
  const Time now = lookAt.Add(-keepNewer);
  const auto unarmed = procinfo::UnrecordedHolds();
  // A process whose entry could not be written yet is still on record: its hold stays. Read
  // before the state: an entry the retries store in between is then seen in one or the other.
  const auto waiting = unsaved.Unrecorded();
  auto st = config::LoadState();
  if (!st) return;
  std::set<std::string> keys;
  for (const auto& f : st->Frozen) keys.insert(procinfo::HoldName(f.PID, f.CreateTime));
  // Frozen through a long check: held since its freeze, on record when the check ends.
  for (const auto& f : st->Pending) keys.insert(procinfo::HoldName(f.PID, f.CreateTime));
  for (const auto& f : waiting) keys.insert(procinfo::HoldName(f.PID, f.CreateTime));
  const std::size_t before = procinfo::Held();
  const auto onRecordOrUnarmed = [&](const std::string& key) { return keys.count(key) > 0 || unarmed.count(key) > 0; };
  if (auto s = procinfo::DropHolds(lookAt, onRecordOrUnarmed); !s) log->Printf("holds: {}", s.error().message());
  if (auto s = procinfo::DropHolds(now, [&](const std::string& key) { return keys.count(key) > 0; }); !s)
    log->Printf("holds: {}", s.error().message());
  const std::size_t after = procinfo::Held();
  if (after < before) log->Printf("let go of {} hold(s) no longer on record", before - after);
  // A hold whose process has ended holds nothing, and costs every later freeze a look at its
  // keeper: it goes, and the process's entry stays on record for the person to answer.
  if (auto s = procinfo::DropHolds(lookAt, [](const std::string& key) { return heldProcessRuns(key); }); !s)
    log->Printf("holds: {}", s.error().message());
  if (const std::size_t left = procinfo::Held(); left < after)
    log->Printf("let go of {} hold(s) of processes that ended", after - left);
}

void HoldKeeper::ReleaseAll() {
  if (auto s = procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [](const std::string&) { return false; }); !s)
    log->Printf("holds: {}", s.error().message());
}

}  // namespace veq::service
