// The engine's host operations. Those that other subsystems of the service carry go through
// HostNeighbours; where one fails, the alert records that response as failed.
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "config/test_request.h"
#include "base/strings.h"
#include "hosted/hosted.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "procinfo/modules.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"
#include "procinfo/tree.h"
#include "service/engine_host.h"
#include "service/filesafety.h"
#include "service/internal.h"
#include "service/neighbours.h"

namespace veq::service {

namespace {

// pending-test.json as the command writes it.
// Pids as the log writes a list: [1 2 3].
std::string pidList(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

}  // namespace

void ownFreezes::note(std::uint32_t pid, std::int64_t ct) {
  std::lock_guard lock(mu_);
  if (auto it = byPID_.find(pid); it != byPID_.end()) byAge_.erase(it->second.second);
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
  std::int64_t ct = it->second.first;
  byAge_.erase(it->second.second);
  byPID_.erase(it);
  return ct;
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

namespace {

SpareFacts spareFactsOf(EngineHost& host) {
  return {[](std::uint32_t pid) { return procinfo::ImagePath(pid); }, [&host](const std::string& p) { return host.IsSelf(p); },
          [&host](std::uint32_t pid) { return host.Elevated(pid); }};
}

}  // namespace

EngineHost::EngineHost(HostDeps given) : deps(std::move(given)) {
  files = deps.files;
  if (!files) {
    FileLooks looks;
    looks.ServicePath = deps.selfExe;
    looks.CommandPath = deps.looksCliExe;
    files = std::make_shared<FileChecks>(std::move(looks));
  }
  beside = std::make_unique<GuardedRunner>(GuardedRunner::Options{.limit = 64, .log = [l = deps.log](std::string_view m) { l->Print(m); }});
}

EngineHost::~EngineHost() {
  // The desk's tasks use the runner and the file checks; the runner's tasks use the parts, which
  // the service keeps until after the host.
  desk.reset();
  beside.reset();
  files.reset();
}

std::vector<engine::Ancestor> EngineHost::Ancestors(std::uint32_t pid) { return procinfo::Ancestors(pid, 8); }

std::optional<alerts::Autopsy> EngineHost::Autopsy(const engine::Case& c) {
  if (!deps.settings()) return std::nullopt;
  return deps.parts->Autopsy(c);
}

Status EngineHost::BlockProgram(const std::string& path) { return deps.parts->BlockProgram(path); }

Result<procinfo::BrowserInstance> EngineHost::Browser(std::uint32_t pid, const std::string& image) {
  return procinfo::Browser(pid, image);
}

void EngineHost::ClearTest() {
  (void)platform::RemoveFile(paths::TestFile());  // a request left behind ages out after 120 s
}

std::string EngineHost::CommandLine(std::uint32_t pid) { return procinfo::CommandLine(pid).value_or(""); }

std::int64_t EngineHost::CreateTime(std::uint32_t pid) { return procinfo::CreateTime(pid).value_or(0); }

engine::AdapterResult EngineHost::DisableAdapters() { return deps.parts->DisableAdapters(); }

// High integrity or above; an unreadable level counts as elevated.
bool EngineHost::Elevated(std::uint32_t pid) { return procinfo::Elevated(pid); }

safefile::Facts EngineHost::Examine(const std::string& path, const safefile::Options& o, std::stop_token stop) {
  safefile::Options opts = o;
  opts.Stop = std::move(stop);
  safefile::Facts f = safefile::Look(path, opts);
  files->rememberHash(f);  // a later Hash of the unchanged file is answered from the cache
  return f;
}

std::optional<safefile::Attrs> EngineHost::FileAttrs(const std::string& path) { return safefile::FileAttrs(path); }

std::optional<Time> EngineHost::DirCreated(const std::string& path) { return safefile::DirCreated(path); }

std::optional<std::string> EngineHost::FileID(const std::string& path) {
  if (auto id = safefile::ID(path); id.ok) return id.id;
  // A bait that is gone: the ID the index remembers for its path.
  return deps.baitFileID(path);
}

void EngineHost::Forensics(std::uint32_t pid, alerts::Process& p) { deps.processDetails(pid, p, nullptr); }

void EngineHost::ForensicsIn(const procinfo::Snap& list, std::uint32_t pid, alerts::Process& p) {
  deps.processDetails(pid, p, &list);
}

std::vector<procinfo::Holder> EngineHost::HandleHolders(const std::vector<std::uint32_t>& pids) {
  auto found = procinfo::HandleHolders(pids);
  if (!found) {
    deps.log->Printf("who holds a handle into pids {}: {}", pidList(pids), found.error().message());
    return {};
  }
  return *found;
}

std::string EngineHost::Hash(const std::string& path) {
  if (path.empty()) return {};
  return files->hashFile(path);
}

void EngineHost::HoldFrozen(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    std::int64_t created = CreateTime(pid);
    if (created == 0) continue;  // gone: nothing to hold
    frozen_.note(pid, created);
    if (auto s = procinfo::HoldUnrecorded(pid, created); !s) deps.log->Printf("hold pid {}: {}", pid, s.error().message());
  }
}

void EngineHost::Hold(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    std::int64_t created = CreateTime(pid);
    if (created == 0) continue;  // gone: nothing to hold, nothing to say
    if (auto s = procinfo::Hold(pid, created); !s) deps.log->Printf("hold pid {}: {}", pid, s.error().message());
  }
  // The engine does not wait for the clipboard to be taken back.
  if (!beside->Go("clipboard", [p = deps.parts, pids](std::stop_token) { p->freeClipboard(pids); }))
    deps.log->Print("clipboard: too many tasks under way; the clipboard is not taken back this time");
}

Result<std::string> EngineHost::ImagePath(std::uint32_t pid) { return procinfo::ImagePath(pid); }

procinfo::Injection EngineHost::InjectedCode(std::uint32_t pid) { return procinfo::InjectedCode(pid); }

bool EngineHost::IsSelf(const std::string& path) {
  if (path.empty()) return false;
  return files->isSelf(path);
}

Status EngineHost::Isolate() {
  Isolation r = deps.parts->Isolate(deps.selfExe);
  if (r.Err) return Fail(*r.Err);
  if (r.OwnErr)
    deps.log->Printf("isolated, but without VEQ's own exception ({}): its phone alerts can't get out until the network is back",
                r.OwnErr->message());
  return {};
}

Status EngineHost::KillTree(std::uint32_t pid, std::int64_t createTime) { return procinfo::KillTree(pid, createTime); }

std::vector<engine::Ancestor> EngineHost::Lineage(std::uint32_t pid, std::int64_t createTime) {
  return deps.parts->Lineage(pid, createTime);
}

void EngineHost::Logf(const std::string& line) { deps.log->Print(line); }

procinfo::ModuleList EngineHost::Modules(std::uint32_t pid, std::stop_token stop) {
  return procinfo::ModulesWithinOrStop(pid, std::chrono::seconds(2), std::move(stop));
}

// NotifyDesktop, NotifyPhone and NotifyAutopsy are in notify.cpp, VisibleWindow in window_check.cpp.

std::optional<engine::TestRequest> EngineHost::PendingTest() {
  auto rec = config::LoadPendingTest();
  if (!rec) return std::nullopt;
  // A request stamped ahead of the clock counts as fresh.
  if (deps.now().Sub(rec->Since) > std::chrono::seconds(120)) return std::nullopt;
  return engine::TestRequest{rec->PID, rec->Nonce, rec->Since, rec->Clipboard, rec->Miner, rec->CreateTime};
}

std::optional<hosted::Target> EngineHost::Resolve(const std::string& image, const std::string& commandLine, const std::string& cwd, const std::string& sid) {
  return hosted::Machine(image, commandLine, cwd, sid, true);
}

void EngineHost::Resume(const std::vector<std::uint32_t>& pids) {
  std::vector<procinfo::StoppedProcess> mine;
  for (std::uint32_t pid : pids) {
    if (auto ct = frozen_.take(pid)) mine.push_back({pid, *ct});
    else deps.log->Printf("resume pid {}: no freeze of this service stopped it, so it is left as it is", pid);
  }
  if (mine.empty()) return;
  // The holds the freezes made go first: a resume alone would leave them frozen.
  std::set<std::string> keys;
  for (const auto& p : mine) keys.insert(procinfo::HoldName(p.PID, p.CreateTime));
  if (auto s = procinfo::DropHolds(Now().Add(std::chrono::hours(1)), [&](const std::string& k) { return !keys.count(k); });
      !s)
    deps.log->Printf("holds: {}", s.error().message());
  for (const auto& p : mine) (void)procinfo::Resume(p.PID, p.CreateTime);  // one that is gone or replaced needs none
}

void EngineHost::RetireDecoy(const std::string& baitID, const std::string& reason) { deps.retireDecoy(baitID, reason); }

std::vector<std::uint32_t> EngineHost::RunningImage(const std::string& path) { return procinfo::RunningImage(path); }

// With names: the copies search looks at the images of only the processes named like the program.
procinfo::Snap EngineHost::Processes() {
  auto snap = procinfo::Snapshot();
  return snap ? std::move(*snap) : procinfo::Snap{};
}

std::vector<engine::Ancestor> EngineHost::AncestorsIn(const procinfo::Snap& list, std::uint32_t pid) {
  return procinfo::Ancestors(list, pid, 8);
}

std::vector<engine::Ancestor> EngineHost::SiblingsIn(const procinfo::Snap& list, std::uint32_t pid) {
  return procinfo::Siblings(list, pid, std::chrono::seconds(60));
}

std::vector<std::uint32_t> EngineHost::RunningImageIn(const procinfo::Snap& list, const std::string& path) {
  return procinfo::RunningImage(list, path);
}

Status EngineHost::SaveAlert(const alerts::Alert& a) {
  // An alert that can't be saved is kept, newest copy first, and saved again until it is.
  bool wasKept = false;
  Status s = deps.unsaved.SaveAlert(a, wasKept);
  if (!s && deps.once("unsaved alert|" + a.ID, std::chrono::hours(1)))
    deps.log->Printf("alert {} couldn't be saved ({}): VEQ keeps it and tries again until it is", a.ID, s.error().message());
  // A later copy saved before the retry came round: the log that said it was kept says it is saved.
  if (wasKept) deps.log->Printf("alert {} saved after all", a.ID);
  // Both run whatever the save gave: the status shows the alert count, undo guards the files.
  deps.publishSoon();
  deps.parts->undoOnAlert(a);
  return s;
}

std::vector<engine::Ancestor> EngineHost::Siblings(std::uint32_t pid) { return procinfo::Siblings(pid, std::chrono::seconds(60)); }

engine::SideLoad EngineHost::SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit,
                                        std::stop_token stop) {
  auto r = files->sideLoaded(pid, image, limit, std::move(stop));
  return {r.DLL, r.Why, r.Incomplete};
}

std::vector<std::uint32_t> EngineHost::SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen,
                                                   std::int64_t createTime) {
  const std::set<std::uint32_t> skip(frozen.begin(), frozen.end());
  auto fresh = procinfo::SuspendTreeExcept(
      root, &skip, [this](std::uint32_t pid) { return maySuspend(pid, spareFactsOf(*this), true, nullptr); }, createTime);
  HoldFrozen(fresh);
  return fresh;
}

procinfo::TreeResult EngineHost::SuspendTree(std::uint32_t root, std::int64_t createTime) {
  auto r = procinfo::SuspendTree(root, createTime);
  if (r.Err) deps.log->Printf("freezing pid {}: {} ({} frozen)", root, r.Err->message(), r.PIDs.size());
  HoldFrozen(r.PIDs);
  return r;
}

std::vector<std::uint32_t> EngineHost::SuspendTreeSparing(
    std::uint32_t root, std::int64_t createTime,
    const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) {
  auto fresh = procinfo::SuspendTreeExcept(
      root, nullptr, [&](std::uint32_t pid) { return maySuspend(pid, spareFactsOf(*this), false, spare); }, createTime);
  HoldFrozen(fresh);
  return fresh;
}

Status EngineHost::UpdateState(const engine::StateChange& change) {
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
  deps.publishSoon();
  return s;
}

void EngineHost::keepUnrecorded(const std::vector<config::FrozenProcess>& entries, const Error& why) {
  if (entries.empty()) return;
  deps.unsaved.KeepUnrecorded(entries, why);
  deps.log->Printf("{} frozen program(s) couldn't be put on record ({}): VEQ keeps holding them and tries again",
              entries.size(), why.message());
}

bool EngineHost::UserSession(std::uint32_t pid) { return procinfo::UserSession(pid); }

engine::Owner EngineHost::OwnerOf(std::uint32_t pid) {
  auto sid = procinfo::UserID(pid);
  auto session = procinfo::SessionOf(pid);
  if (!sid || !session) return {};
  return {sid->str(), *session};
}

provenance::Result EngineHost::Verify(const std::string& path, std::stop_token stop) {
  return files->verifyWithin(path, std::chrono::seconds(5), std::move(stop)).Result;
}

provenance::Result EngineHost::VerifyWithin(const std::string& path, std::chrono::nanoseconds limit,
                                            std::stop_token stop) {
  return files->verifyLong(path, limit, std::move(stop));
}

}  // namespace veq::service
