// The engine's host: its roles made from what the service hands it; and the roles that act on
// the machine and the record: process control, defences and storage.
#include "service/engine_host.h"

#include <algorithm>
#include <future>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "config/test_request.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "procinfo/tree.h"
#include "service/filesafety.h"
#include "service/internal.h"
#include "service/neighbours.h"

namespace veq::service {

namespace {

std::shared_ptr<FileChecks> checksFor(const HostDeps& deps) {
  if (deps.files) return deps.files;
  FileLooks looks;
  looks.ServicePath = deps.selfExe;
  looks.CommandPath = deps.looksCliExe;
  return std::make_shared<FileChecks>(std::move(looks));
}

}  // namespace

// ---- the host ----

// Those that the service's other subsystems carry go through its neighbours; where one fails, the
// alert records that response as failed.
EngineHost::EngineHost(HostDeps deps)
    : checks_(checksFor(deps)),
      tree([&n = deps.neighbours](std::uint32_t pid, std::int64_t ct) { return n->Lineage(pid, ct); }),
      insight({.log = deps.log, .files = *checks_, .cliExe = deps.cliExe, .windowCheckWait = deps.WindowCheckWait}),
      forensics(deps.settings, [&n = deps.neighbours](const engine::Case& c) { return n->Autopsy(c); }),
      files(*checks_, deps.baitFileID),
      control({.log = deps.log,
               .files = *checks_,
               .freeClipboard = [&n = deps.neighbours](const std::vector<std::uint32_t>& pids) {
                 n->freeClipboard(pids);
               }}),
      defences({.log = deps.log,
                .selfExe = deps.selfExe,
                .block = [&n = deps.neighbours](const std::string& path) { return n->BlockProgram(path); },
                .disableAdapters = [&n = deps.neighbours] { return n->DisableAdapters(); },
                .isolate = [&n = deps.neighbours](const std::string& self) { return n->Isolate(self); },
                .retireDecoy = deps.retireDecoy}),
      storage({.log = deps.log,
               .unsaved = deps.unsaved,
               .now = deps.now,
               .once = deps.once,
               .publishSoon = deps.publishSoon,
               .undoOnAlert = [&n = deps.neighbours](const alerts::Alert& a) { n->undoOnAlert(a); }}),
      telling({.log = deps.log,
               .unsaved = deps.unsaved,
               .cliExe = deps.cliExe,
               .phoneChannel = deps.phoneChannel,
               .safe = deps.safe,
               .app = deps.app,
               .phone = deps.phone,
               .phoneWait = deps.phoneWait}) {}

// ---- process control ----

void ownFreezes::note(std::uint32_t pid, std::int64_t ct) {
  std::lock_guard lock(mu_);
  if (auto it = byPID_.find(pid); it != byPID_.end()) byAge_.erase(it->second.age);
  byPID_[pid] = {ct, next_};
  byAge_[next_++] = pid;
  while (byPID_.size() > max_) {
    byPID_.erase(byAge_.begin()->second);
    byAge_.erase(byAge_.begin());
  }
}

std::optional<std::int64_t> ownFreezes::take(std::uint32_t pid) {
  std::lock_guard lock(mu_);
  auto it = byPID_.find(pid);
  if (it == byPID_.end()) return std::nullopt;
  std::int64_t ct = it->second.createTime;
  byAge_.erase(it->second.age);
  byPID_.erase(it);
  return ct;
}

bool ownFreezes::has(std::uint32_t pid, std::int64_t ct) {
  std::lock_guard lock(mu_);
  auto it = byPID_.find(pid);
  return it != byPID_.end() && it->second.createTime == ct;
}

std::size_t ownFreezes::forgetEnded(const std::function<bool(std::uint32_t, std::int64_t)>& alive) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> noted;
  {
    std::lock_guard lock(mu_);
    for (const auto& [pid, n] : byPID_) noted.emplace_back(pid, n.createTime);
  }
  // Asked without the lock: a freeze notes its processes meanwhile.
  std::erase_if(noted, [&](const auto& p) { return alive(p.first, p.second); });
  std::lock_guard lock(mu_);
  for (const auto& [pid, ct] : noted)
    if (auto it = byPID_.find(pid); it != byPID_.end() && it->second.createTime == ct) {
      byAge_.erase(it->second.age);
      byPID_.erase(it);
    }
  return byPID_.size();
}

std::size_t ownFreezes::size() {
  std::lock_guard lock(mu_);
  return byPID_.size();
}

bool maySuspend(std::uint32_t pid, const SpareFacts& facts, bool spareElevated,
                const std::function<bool(std::uint32_t, const std::string&)>& spare) {
  auto image = facts.image(pid);
  if (!image) return false;
  if (!image->empty() && facts.isSelf(*image)) return false;
  if (spareElevated && facts.elevated(pid)) return false;
  if (spare && spare(pid, *image)) return false;
  return true;
}

HostProcessControl::HostProcessControl(Deps deps) : deps_(std::move(deps)) {
  beside_ = std::make_unique<GuardedRunner>(
      GuardedRunner::Options{.limit = 64, .log = [l = deps_.log](std::string_view m) { l->Print(m); }});
}

HostProcessControl::~HostProcessControl() { beside_.reset(); }

bool HostProcessControl::maySuspendHere(std::uint32_t pid, bool spareElevated,
                                        const std::function<bool(std::uint32_t, const std::string&)>& spare) {
  SpareFacts facts{[](std::uint32_t p) { return procinfo::ImagePath(p); },
                   [this](const std::string& p) { return !p.empty() && deps_.files.isSelf(p); },
                   [](std::uint32_t p) { return procinfo::Elevated(p); }};
  return maySuspend(pid, facts, spareElevated, spare);
}

void HostProcessControl::Hold(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    std::int64_t created = procinfo::CreateTime(pid).value_or(0);
    if (created == 0) continue;  // gone: nothing to hold, nothing to say
    if (auto s = procinfo::Hold(pid, created); !s) deps_.log->Printf("hold pid {}: {}", pid, s.error().message());
  }
  // The engine does not wait for the clipboard to be taken back.
  if (!beside_->Go("clipboard", [free = deps_.freeClipboard, pids](std::stop_token) { free(pids); }))
    deps_.log->Print("clipboard: too many tasks under way; the clipboard is not taken back this time");
}

Status HostProcessControl::KillTree(std::uint32_t pid, std::int64_t createTime) {
  return procinfo::KillTree(pid, createTime);
}

void HostProcessControl::Resume(const std::vector<std::uint32_t>& pids) {
  std::vector<procinfo::StoppedProcess> mine;
  for (std::uint32_t pid : pids) {
    if (auto ct = frozen_.take(pid)) mine.push_back({pid, *ct});
    else deps_.log->Printf("resume pid {}: no freeze of this service stopped it, so it is left as it is", pid);
  }
  if (mine.empty()) return;
  // Holds still on their way are made first, so that none comes after this let it go.
  for (const auto& p : mine)
    if (auto made = takeUnderWay(p.PID)) (void)made->wait_for(std::chrono::seconds(5));
  // The holds the freezes made go first: a resume alone would leave them frozen.
  std::set<std::string> keys;
  for (const auto& p : mine) keys.insert(procinfo::HoldName(p.PID, p.CreateTime));
  if (auto s = procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [&](const std::string& k) { return !keys.count(k); });
      !s)
    deps_.log->Printf("holds: {}", s.error().message());
  for (const auto& p : mine) (void)procinfo::Resume(p.PID, p.CreateTime);  // one that is gone or replaced needs none
}

std::vector<std::uint32_t> HostProcessControl::SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                                           std::int64_t createTime) {
  const std::set<std::uint32_t> skip(frozen.begin(), frozen.end());
  auto fresh = procinfo::SuspendTreeExcept(
      root, &skip, [this](std::uint32_t pid) { return maySuspendHere(pid, true, nullptr); }, createTime);
  holdFrozen(fresh);
  return fresh;
}

std::future<bool> HostProcessControl::holdBeside(std::uint32_t root, std::int64_t createTime) {
  // Only a root the freeze would take: known by its creation time, none of the service's own line.
  if (createTime == 0 || procinfo::CreateTime(root).value_or(0) != createTime || procinfo::OwnLine(root, createTime))
    return {};
  auto made = std::make_shared<std::promise<bool>>();  // shared: a job is copied
  auto held = made->get_future();
  if (!beside_->Go("hold", [made, root, createTime](std::stop_token) {
        made->set_value(procinfo::HoldUnrecorded(root, createTime).has_value());
      }))
    return {};
  return held;
}

void HostProcessControl::noteUnderWay(const std::vector<std::uint32_t>& pids, const std::shared_future<bool>& made) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(underWayMu_);
  // A hold begun long ago is made or failed by now: only its entry is left.
  std::erase_if(underWay_, [&](const auto& e) { return now - e.second.begun > std::chrono::minutes(1); });
  for (std::uint32_t pid : pids) underWay_[pid] = {made, now};
}

std::optional<std::shared_future<bool>> HostProcessControl::takeUnderWay(std::uint32_t pid) {
  std::lock_guard lock(underWayMu_);
  auto it = underWay_.find(pid);
  if (it == underWay_.end()) return std::nullopt;
  auto made = std::move(it->second.made);
  underWay_.erase(it);
  return made;
}

void HostProcessControl::HoldStopped(std::uint32_t pid, std::int64_t createTime) {
  // None begun: the freeze, if the decision orders one, makes the hold.
  if (auto made = holdBeside(pid, createTime); made.valid()) noteUnderWay({pid}, made.share());
}

void HostProcessControl::LetOpenerGo(std::uint32_t pid, std::int64_t createTime) {
  (void)procinfo::Resume(pid, createTime);  // one that is gone or replaced needs none
  auto begun = takeUnderWay(pid);
  if (!begun) return;
  // The hold may still be on its way: it is let go once made. A freeze here that took the process
  // since keeps it (the freeze's hold is the same one).
  auto drop = [this, pid, createTime, made = *begun](std::stop_token) {
    if (!made.get()) return;
    const std::string key = procinfo::HoldName(pid, createTime);
    if (auto s = procinfo::DropHolds(Now().Add(std::chrono::hours(1)),
                                     [&](const std::string& k) { return k != key || frozen_.has(pid, createTime); });
        !s)
      deps_.log->Printf("hold pid {}: {}", pid, s.error().message());
  };
  if (!beside_->Go("let go of a hold", drop)) drop(std::stop_token());
}

void HostProcessControl::ForgetEnded() {
  (void)frozen_.forgetEnded([](std::uint32_t pid, std::int64_t ct) { return procinfo::Alive(pid, ct); });
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(underWayMu_);
  std::erase_if(underWay_, [&](const auto& e) { return now - e.second.begun > std::chrono::minutes(1); });
}

std::vector<std::pair<std::uint32_t, std::int64_t>> HostProcessControl::noteFrozen(
    const std::vector<std::uint32_t>& pids) {
  std::vector<std::pair<std::uint32_t, std::int64_t>> out;
  for (std::uint32_t pid : pids) {
    std::int64_t created = procinfo::CreateTime(pid).value_or(0);
    if (created == 0) continue;  // gone: nothing to hold
    frozen_.note(pid, created);
    out.emplace_back(pid, created);
  }
  return out;
}

void HostProcessControl::holdNoted(const std::vector<std::pair<std::uint32_t, std::int64_t>>& procs) {
  for (const auto& [pid, created] : procs)
    if (auto s = procinfo::HoldUnrecorded(pid, created); !s) deps_.log->Printf("hold pid {}: {}", pid, s.error().message());
}

void HostProcessControl::holdFrozen(const std::vector<std::uint32_t>& pids) { holdNoted(noteFrozen(pids)); }

procinfo::TreeResult HostProcessControl::freeze(std::uint32_t root, std::int64_t createTime, Timeline* timing,
                                                bool waitHeld) {
  // The root's hold is begun beside the walk of its tree: putting a process in a hold waits for
  // the kernel to let the move through, about as long again as the walk.
  std::shared_future<bool> rootHold = holdBeside(root, createTime).share();
  auto r = procinfo::SuspendTree(root, createTime);
  if (timing) timing->Mark("frozen");
  if (r.Err) deps_.log->Printf("freezing pid {}: {} ({} frozen)", root, r.Err->message(), r.PIDs.size());
  const bool rootFrozen = std::find(r.PIDs.begin(), r.PIDs.end(), root) != r.PIDs.end();
  auto procs = noteFrozen(r.PIDs);
  auto hold = [this, rootHold, rootFrozen, root, createTime, procs] {
    // A root the walk did not freeze (spared, or gone) is not held either.
    if (rootHold.valid() && rootHold.get() && !rootFrozen) {
      const std::string key = procinfo::HoldName(root, createTime);
      if (auto s = procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [&](const std::string& k) { return k != key; });
          !s)
        deps_.log->Printf("hold pid {}: {}", root, s.error().message());
    }
    holdNoted(procs);  // the root's hold is there already
    return true;
  };
  if (!waitHeld && !procs.empty()) {
    // The decision goes on while the holds are made; an answer that lets the tree go waits for them.
    auto made = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> held = made->get_future().share();
    if (beside_->Go("hold the frozen", [made, hold](std::stop_token) { made->set_value(hold()); })) {
      noteUnderWay(r.PIDs, held);
      return r;
    }
  }
  hold();
  if (timing) timing->Mark("held");
  return r;
}

procinfo::TreeResult HostProcessControl::SuspendTree(std::uint32_t root, std::int64_t createTime,
                                                     Timeline* timing) {
  return freeze(root, createTime, timing, false);
}

procinfo::TreeResult HostProcessControl::FreezeHeld(std::uint32_t root, std::int64_t createTime, Timeline* timing) {
  return freeze(root, createTime, timing, true);
}

std::vector<std::uint32_t> HostProcessControl::SuspendTreeSparing(
    std::uint32_t root, std::int64_t createTime,
    const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) {
  auto fresh = procinfo::SuspendTreeExcept(
      root, nullptr, [&](std::uint32_t pid) { return maySuspendHere(pid, false, spare); }, createTime);
  holdFrozen(fresh);
  return fresh;
}

// ---- defences ----

Status HostDefences::BlockProgram(const std::string& path) { return deps_.block(path); }

engine::AdapterResult HostDefences::DisableAdapters() { return deps_.disableAdapters(); }

Status HostDefences::Isolate() {
  Isolation r = deps_.isolate(deps_.selfExe);
  if (r.Err) return Fail(*r.Err);
  if (r.OwnErr)
    deps_.log->Printf(
        "isolated, but without VEQ's own exception ({}): its phone alerts can't get out until the network is back",
        r.OwnErr->message());
  return {};
}

void HostDefences::RetireDecoy(const std::string& baitID, const std::string& reason) {
  deps_.retireDecoy(baitID, reason);
}

// ---- storage ----

Status HostStorage::SaveAlert(const alerts::Alert& a) {
  // An alert that can't be saved is kept, newest copy first, and saved again until it is.
  bool wasKept = false;
  Status s = deps_.unsaved.SaveAlert(a, wasKept);
  if (!s && deps_.once("unsaved alert|" + a.ID, std::chrono::hours(1)))
    deps_.log->Printf("alert {} couldn't be saved ({}): VEQ keeps it and tries again until it is", a.ID,
                      s.error().message());
  // A later copy saved before the retry came round: the log that said it was kept says it is saved.
  if (wasKept) deps_.log->Printf("alert {} saved after all", a.ID);
  // Both run whatever the save gave: the status shows the alert count, undo guards the files.
  deps_.publishSoon();
  deps_.undoOnAlert(a);
  return s;
}

Status HostStorage::UpdateState(const engine::StateChange& change) {
  std::vector<config::FrozenProcess> before, after;
  bool changed = false;
  auto s = config::UpdateState([&](config::State& st) -> Status {
    before = st.Frozen;
    auto r = change(st);
    if (r) {
      changed = true;
      after = st.Frozen;
    }
    return r;
  });
  // Frozen processes whose entry could not be written are kept on record here until it is.
  if (!s && changed) keepUnrecorded(addedFrozen(before, after), s.error());
  deps_.publishSoon();
  return s;
}

void HostStorage::keepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why) {
  if (entries.empty()) return;
  deps_.unsaved.KeepUnrecorded(entries, why);
  deps_.log->Printf("{} frozen program(s) couldn't be put on record ({}): VEQ keeps holding them and tries again",
                    entries.size(), why.message());
}

std::optional<engine::TestRequest> HostStorage::PendingTest() {
  auto rec = config::LoadPendingTest();
  if (!rec) return std::nullopt;
  // A request stamped ahead of the clock counts as fresh.
  if (deps_.now().Sub(rec->Since) > std::chrono::seconds(120)) return std::nullopt;
  return engine::TestRequest{rec->PID, rec->Nonce, rec->Since, rec->Clipboard, rec->Miner, rec->CreateTime};
}

void HostStorage::ClearTest() {
  (void)platform::RemoveFile(paths::TestFile());  // a request left behind ages out after 120 s
}

}  // namespace veq::service
