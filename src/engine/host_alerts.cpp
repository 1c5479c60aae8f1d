// The engine's side of reads through a browser: later reads joining the instance's open alert,
// and the instant road's claims on what it suspends.
#include <algorithm>

#include "engine/engine.h"
#include "engine/internal.h"

namespace veq::engine {

namespace {

using namespace std::chrono_literals;

// Joins a read made through a browser to the alert already open for that browser's main process,
// and answers two questions for the instant road. joinHost looks the incident up under the lock,
// lets go of it to ask the host whether the alert's measures still hold, then locks again and
// confirms the incident before adding the hit. When the measures were undone it closes the
// incident and returns false. ClaimAll and HostSuspect hand their work to the claims and the
// browser reads.
constexpr auto kJoinWindow = 120s;  // a browser's open alert takes later reads this long

}  // namespace

bool Engine::joinHost(const procinfo::BrowserInstance& inst, std::uint32_t reader, const alerts::BaitHit& hit) {
  std::shared_ptr<incident> inc;
  alerts::Alert seen;
  {
    std::lock_guard lock(mu);
    auto it = incidents.find(inst.Main);
    if (it == incidents.end() || !it->second->alert) return false;
    inc = it->second;
    if (!inc->alert->Verdict.Host || now().Sub(inc->last) >= kJoinWindow) return false;
    // A differing creation time means the pid now belongs to another browser run; 0 means unknown
    // and is let through.
    if (inc->createTime != 0 && inc->createTime != inst.MainCreate) return false;
    seen = *inc->alert;
  }
  if (!oldNews(hit.Time, seen) && undone(seen)) {
    closeIncident(inc->alert);
    return false;
  }
  std::int64_t readerCT = reader != inst.Main ? ops.CreateTime(reader) : 0;
  hitAdded added;
  {
    std::lock_guard lock(mu);
    auto it = incidents.find(inst.Main);
    // The lock was free meanwhile, so the incident may have been closed or replaced; only the same
    // object may be joined.
    if (it == incidents.end() || it->second != inc) return false;
    Time t = now();
    inc->last = t;
    if (reader != inst.Main) {
      // The reader gets its own incident with its own creation time, but shares the alert.
      auto mine = std::make_shared<incident>(*inc);
      mine->createTime = readerCT;
      incidents[reader] = std::move(mine);
    }
    added = addHit(*inc->alert, hit);
  }
  if (added.added) {
    if (auto st = ops.SaveAlert(*added.copy); !st) logf("save alert {} new hit: {}", added.copy->ID, st.error());
  }
  return true;
}

void Engine::closeIncident(const std::shared_ptr<alerts::Alert>& a) {
  // Drops the entries of the main process and its readers alike, since they share one alert
  // pointer.
  std::lock_guard lock(mu);
  std::erase_if(incidents, [&](const auto& kv) { return kv.second->alert == a; });
}

bool Engine::undone(const alerts::Alert& a) {
  bool acted = std::any_of(a.Actions.begin(), a.Actions.end(), [](const alerts::ActionResult& r) {
    return r.OK && (r.Action == config::ActFreeze || r.Action == config::ActBlockProgram ||
                    r.Action == config::ActIsolate || r.Action == config::ActDisableAdapters);
  });
  // An alert whose measures all failed has nothing to undo, so it counts as not undone.
  if (!acted) return false;
  bool inForce = false;
  // The change only reads and always fails, so the state file is left as it was.
  (void)ops.UpdateState([&](config::State& s) -> Status {
    for (const auto& f : s.Frozen) inForce = inForce || f.AlertID == a.ID;
    for (const auto& b : s.Blocked) inForce = inForce || b.AlertID == a.ID;
    if (s.Isolation && s.Isolation->AlertID == a.ID) inForce = true;
    return std::unexpected(Error("read only"));
  });
  return !inForce;
}

void Engine::ClaimAll(const std::vector<std::uint32_t>& pids) {
  for (auto pid : pids) claims_.Claim(pid);
}

std::uint32_t Engine::HostSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids) {
  auto id = setup_.BaitOf(baitPath);
  // 0 stands for no suspect, also when the path is no bait.
  return id ? browsers_.HostSuspect(*id, pids) : 0;
}

}  // namespace veq::engine
