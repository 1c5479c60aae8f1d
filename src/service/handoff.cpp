// The instant watcher's callbacks: decide at once, freeze the tree, start the full decision in a
// task, and make a process's later opens wait for its first decision.
#include <algorithm>

#include <fmt/format.h>

#include "base/runner.h"
#include "base/strings.h"
#include "procinfo/procinfo.h"
#include "service/handoff.h"

namespace veq::service {

// ---- decisions in progress ----

bool openHold::waitDone(std::chrono::nanoseconds wait, std::stop_token stop) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, stop, wait, [this] { return done; });
}

bool openHold::frozen() {
  std::lock_guard lock(mu);
  return froze;
}

openHolds::Begun openHolds::begin(holdKey key) {
  std::lock_guard lock(mu);
  if (auto it = m.find(key); it != m.end()) return {false, it->second, nullptr};
  auto h = std::make_shared<openHold>();
  m.emplace(key, h);
  auto finish = [this, key, h](bool frozen) {
    {
      std::lock_guard lock(mu);
      if (auto it = m.find(key); it != m.end() && it->second == h) m.erase(it);
    }
    // Closed after the map's lock is let go, so the waiters never meet it.
    std::lock_guard lock(h->mu);
    h->froze = frozen;
    h->done = true;
    h->cv.notify_all();
  };
  return {true, h, finish};
}

bool openHolds::pending(holdKey key) {
  std::lock_guard lock(mu);
  return m.contains(key);
}

void openHolds::markHeld(holdKey key) {
  std::lock_guard lock(mu);
  ++held[key];
}

bool openHolds::takeHeld(holdKey key) {
  std::lock_guard lock(mu);
  auto it = held.find(key);
  if (it == held.end()) return false;
  if (--it->second == 0) held.erase(it);
  return true;
}

std::size_t openHolds::size() {
  std::lock_guard lock(mu);
  return m.size() + held.size();
}

detect::Op opOf(instant::Intent intent) {
  switch (intent) {
    case instant::Intent::Write:
      return detect::Op::Write;
    case instant::Intent::Delete:
      return detect::Op::Delete;
    default:
      return detect::Op::Read;
  }
}

// ---- the hand-off ----

Handoff::Handoff(HandoffDeps deps)
    : decisions_(deps.decisions),
      full_(deps.full),
      claims_(deps.claims),
      freeze_(deps.freeze),
      stop_(deps.stop),
      facts_(deps.facts),
      heldOpen_(deps.heldOpen),
      seen_(deps.seen),
      service_(deps.service),
      upkeep_(deps.upkeep),
      heldWait_(deps.heldWait),
      stoppedWithin_(deps.stoppedWithin) {}

Handoff::~Handoff() { Stop(); }

holdKey Handoff::keyOf(std::uint32_t pid) { return {pid, facts_.createTime(pid)}; }

void Handoff::task(std::string job, std::function<void()> fn) {
  // A frozen process must get its decision: a flood slows the caller, it never loses one.
  tasks_.StartOrRunHere([this, job = std::move(job), fn = std::move(fn)] { service_.safe(job, fn); });
}

std::shared_ptr<Timeline> Handoff::timingOf(std::uint32_t pid) {
  std::lock_guard lock(stoppedMu_);
  auto it = stopped_.find(pid);
  return it == stopped_.end() ? nullptr : it->second.timing;
}

void Handoff::markFrozen(std::uint32_t pid) {
  std::lock_guard lock(stoppedMu_);
  if (auto it = stopped_.find(pid); it != stopped_.end()) it->second.frozen = true;
}

bool Handoff::onHold(const std::string&, std::uint32_t pid) {
  // The stop first: the stamps are kept only once it is sent.
  const std::int64_t event = MonoNs();
  if (!stop_.hold(pid)) return false;
  const std::int64_t stopped = MonoNs();
  auto timing = std::make_shared<Timeline>();
  timing->MarkAt("event", event);
  timing->MarkAt("stopped", stopped);
  // Read once it is stopped: the resume reaches this process only, not one that took its pid.
  const std::int64_t ct = facts_.createTime(pid);
  bool first = false;
  {
    std::lock_guard lock(stoppedMu_);
    auto& s = stopped_[pid];
    first = ++s.breaks == 1;
    if (first) s.ct = ct;
    if (!s.timing) s.timing = std::move(timing);
  }
  // The hold is begun once the stop is stamped: it is on its way while the decision is made.
  if (first && ct != 0) stop_.holdStopped(pid, ct);
  return true;
}

void Handoff::onLet(const std::string& path, std::uint32_t pid) {
  stoppedOpener s;
  {
    std::lock_guard lock(stoppedMu_);
    auto it = stopped_.find(pid);
    if (it == stopped_.end()) return;
    if (--it->second.breaks > 0) return;  // a later break of it decides
    s = std::move(it->second);
    stopped_.erase(it);
  }
  if (s.timing) {
    s.timing->Mark("let go");
    service_.log(fmt::format("instant timing of pid {} on {}: {}", pid, path, s.timing->Line()));
  }
  if (!s.frozen) {
    claims_.letGo(pid, [this, pid, ct = s.ct] { stop_.resume(pid, ct); });
    return;
  }
  // The stop was pending when the open was let go: it takes effect now. Seen to, not waited for.
  if (stop_.stopped(pid)) return;
  task("instant freeze check", [this, pid] {
    // Whether a process is stopped is only known by asking: asked every 5 ms, until the stop.
    const auto deadline = std::chrono::steady_clock::now() + stoppedWithin_;
    while (!stop_.stopped(pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        service_.log(fmt::format("instant freeze of pid {}: it still runs a second after its open was let go", pid));
        return;
      }
      if (StopWithin(ending_.get_token(), std::chrono::milliseconds(5))) return;
    }
  });
}

void Handoff::onOpen(const std::string& path, const Time& at, instant::Intent intent, const instant::Pids& pids) {
  for (auto pid : pids) {
    if (auto t = timingOf(pid)) t->Mark("reported");
    seen_.sawOpen(pid, path);
    (void)decideOpenOp(path, opOf(intent), at, pid);  // a process let through is judged by the event log
  }
}

void Handoff::onGhost(const std::string& path, const Time& at, instant::Intent intent, const instant::Pids& pids) {
  for (auto pid : pids) {
    seen_.sawOpen(pid, path);
    auto op = opOf(intent);
    if (op != detect::Op::Read) {
      (void)decideOpenOp(path, op, at, pid);  // as any open; no evasion for a write or delete
      continue;
    }
    full_.noteEvasion(pid, "it opened the bait in a way that keeps Windows from pausing it, which only makes sense to "
                       "slip past instant freeze");
    if (decideOpenOp(path, detect::Op::Read, at, pid)) continue;
    task("ghost open alert", [this, pid, path, at] {
      detect::Access a;
      a.PID = pid;
      a.Path = path;
      a.Op = detect::Op::Read;
      a.Time = at;
      full_.handleAccess(std::move(a));
    });
  }
}

bool Handoff::decideOpenOp(const std::string& path, detect::Op op, const Time& at, std::uint32_t pid) {
  bool frozen = decideOpenHeld(path, op, at, pid);
  if (frozen) markFrozen(pid);
  return frozen;
}

bool Handoff::decideOpenHeld(const std::string& path, detect::Op op, const Time& at, std::uint32_t pid) {
  holdKey key = keyOf(pid);
  auto b = holds_.begin(key);
  if (!b.first) {
    if (!holds_.takeHeld(key)) return decideOpenAlone(path, op, at, key);
    // This open was kept paused for the first decision: it follows that decision's outcome. A
    // stopping service decides nothing more: the open goes on.
    bool ended = b.hold->waitDone(heldWait_, ending_.get_token());
    if (ending_.stop_requested()) return false;
    if (ended && b.hold->frozen()) {
      service_.log(fmt::format(
          "instant: pid {} opened {} while its first bait open was being decided: held until it was frozen", pid, path));
      return true;
    }
    return decideOpenAlone(path, op, at, key);
  }
  (void)holds_.takeHeld(key);  // a mark left by suspect is used up by the first decision too
  bool frozen = false;
  try {
    frozen = decideOpenAlone(path, op, at, key);
  } catch (...) {
    b.finish(false);  // waiting opens are let go at once
    throw;
  }
  b.finish(frozen);
  return frozen;
}

bool Handoff::decideOpenAlone(const std::string& path, detect::Op op, const Time& at, holdKey key) {
  const std::uint32_t pid = key.pid;
  auto timing = timingOf(pid);
  auto answer = decisions_.decide(pid, path, op);
  if (timing) timing->Mark("decided");
  if (!answer.freeze) {
    service_.log(fmt::format("instant: pid {} let through: {}", pid, answer.why));
    return false;
  }
  engine::rootList roots = decisions_.roots(pid, key.ct);
  if (roots.procs.empty()) roots.procs = {{pid, key.ct}};
  auto tree = freeze_.suspendTree(roots.procs.front().pid, roots.procs.front().ct, timing.get());
  std::vector<std::uint32_t> frozen = tree.PIDs;
  for (std::size_t i = 1; i < roots.procs.size(); ++i) {
    auto more = freeze_.suspendMore(roots.procs[i].pid, roots.procs[i].ct, frozen);
    frozen.insert(frozen.end(), more.begin(), more.end());
  }
  if (tree.Err && frozen.empty()) {
    claims_.unclaim(pid);
    service_.log(fmt::format("instant freeze of pid {} failed: {}", pid, tree.Err->message()));
    return false;
  }
  if (roots.stored) {
    claims_.claimAll(frozen);
    service_.log(fmt::format("instant: {}", answer.why));
  }
  std::string_view how = op == detect::Op::Delete ? " to delete it" : op == detect::Op::Write ? " to change it" : "";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Now().Sub(at)).count();
  service_.log(fmt::format("instant freeze: {} (pid {}) opened {}{}; frozen {} ms after the open",
                           facts_.imagePath(pid), pid, path, how, ms));
  task("instant-freeze alert", [this, pid, path, op, at, frozen] { full_.handleOpen(pid, path, op, at, frozen); });
  return true;
}

std::uint32_t Handoff::suspect(const std::string& path, const instant::Pids& pids) {
  std::uint32_t chosen = claims_.sweepSuspect(path, pids);
  if (chosen == 0) chosen = claims_.hostSuspect(path, pids);
  if (chosen == 0) {
    std::vector<std::uint32_t> deciding;
    for (auto pid : pids)
      if (holds_.pending(keyOf(pid))) deciding.push_back(pid);
    if (deciding.size() != 1) return 0;
    chosen = deciding.front();
  }
  holds_.markHeld(keyOf(chosen));
  return chosen;
}

void Handoff::onBlocked(const std::string& path, const instant::Pids& pids) {
  std::optional<config::State> st = heldOpen_.loadState();
  std::vector<std::string> holders;
  for (auto pid : pids) {
    std::int64_t ct = facts_.createTime(pid);
    bool frozenAlready = st && std::any_of(st->Frozen.begin(), st->Frozen.end(), [&](const config::FrozenProcess& f) {
                           return f.PID == pid && f.CreateTime == ct;
                         });
    if (!frozenAlready) holders.push_back(fmt::format("{} (pid {})", facts_.imagePath(pid), pid));
  }
  if (holders.empty()) return;  // every holder is one the system froze already
  if (upkeep_ && upkeep_->tookProfile(path, st ? &*st : nullptr)) {
    service_.log(fmt::format(
        "instant: {} is held open by the browser that made its folder a profile: moving the fake profile", path));
    task("move fake profile", [this] { upkeep_->moveCrowdedProfiles(); });
    return;
  }
  if (upkeep_ && upkeep_->retiringFor(path, pids)) {
    service_.log(fmt::format("instant: {} is held open by its real app; the decoy goes once the app has closed", path));
    return;
  }
  if (!heldOpen_.once("blocked|" + str::ToLower(path), std::chrono::hours(1))) return;
  std::string name = procinfo::BaseName(path);
  if (auto id = heldOpen_.baitOf(path); id && st)
    if (auto it = st->Baits.find(*id); it != st->Baits.end() && !it->second.Name.empty()) name = it->second.Name;
  std::string summary = fmt::format(
      "{} keeps this bait open, so VEQ can't guard it for instant freeze. Reading it is still caught through Windows' "
      "event log, a moment later. Holding a bait open like this is one way to weaken VEQ.",
      fmt::join(holders, ", "));
  alerts::BaitHit hit;
  hit.Name = name;
  hit.Path = path;
  hit.Access = "held open";
  hit.Time = Now();
  if (auto a = heldOpen_.systemAlert("tamper", "warn", "A bait is being held open: " + name, summary, {hit}); !a)
    service_.log(fmt::format("instant: the held-open alert for {}: {}", path, a.error().message()));
}

void Wire(instant::Watcher& w, Handoff& h) {
  w.OnOpen = [&h](const std::string& path, const Time& at, instant::Intent i, const instant::Pids& pids) {
    h.onOpen(path, at, i, pids);
  };
  w.OnGhost = [&h](const std::string& path, const Time& at, instant::Intent i, const instant::Pids& pids, bool) {
    h.onGhost(path, at, i, pids);
  };
  w.OnBlocked = [&h](const std::string& path, const instant::Pids& pids) { h.onBlocked(path, pids); };
  w.Suspect = [&h](const std::string& path, const instant::Pids& pids) { return h.suspect(path, pids); };
  w.Hold = [&h](const std::string& path, std::uint32_t pid) { return h.onHold(path, pid); };
  w.Let = [&h](const std::string& path, std::uint32_t pid) { h.onLet(path, pid); };
}

}  // namespace veq::service
