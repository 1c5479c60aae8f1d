// The engine's host operations. Those carried by neighbours go through Parts, whose stand-ins
// say once that they are not built yet and fail where the operation can fail, so an alert
// records that response as failed.
#include <set>

#include <fmt/format.h>

#include "alerts/alerts.h"
#include "base/jsonx.h"
#include "config/test_request.h"
#include "base/strings.h"
#include "hosted/hosted.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "service/filesafety.h"
#include "service/internal.h"
#include "service/parts.h"
#include "service/service.h"

namespace veq::service {

namespace {

// pending-test.json as the command writes it.
// Pids as the log writes a list: [1 2 3].
std::string pidList(const std::vector<std::uint32_t>& pids) { return fmt::format("[{}]", fmt::join(pids, " ")); }

}  // namespace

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

SpareFacts spareFactsOf(Server& srv) {
  return {[](std::uint32_t pid) { return procinfo::ImagePath(pid); }, [&srv](const std::string& p) { return srv.IsSelf(p); },
          [&srv](std::uint32_t pid) { return srv.Elevated(pid); }};
}

}  // namespace

std::vector<Ancestor> Server::Ancestors(std::uint32_t pid) { return procinfo::Ancestors(pid, 8); }

std::optional<alerts::Autopsy> Server::Autopsy(const Case& c) {
  if (!settings()) return std::nullopt;
  return parts->Autopsy(c);
}

Status Server::BlockProgram(const std::string& path) { return parts->BlockProgram(path); }

Result<procinfo::BrowserInstance> Server::Browser(std::uint32_t pid, const std::string& image) {
  return procinfo::Browser(pid, image);
}

void Server::ClearTest() {
  (void)platform::RemoveFile(paths::TestFile());  // a request left behind ages out after 120 s
}

std::string Server::CommandLine(std::uint32_t pid) { return procinfo::CommandLine(pid).value_or(""); }

std::int64_t Server::CreateTime(std::uint32_t pid) { return procinfo::CreateTime(pid).value_or(0); }

AdapterResult Server::DisableAdapters() { return parts->DisableAdapters(); }

// High integrity or above; an unreadable level counts as elevated.
bool Server::Elevated(std::uint32_t pid) { return procinfo::Elevated(pid); }

safefile::Facts Server::Examine(const std::string& path, const safefile::Options& o) {
  safefile::Facts f = safefile::Look(path, o);
  files->rememberHash(f);  // a later Hash of the unchanged file is answered from the cache
  return f;
}

std::optional<safefile::Attrs> Server::FileAttrs(const std::string& path) { return safefile::FileAttrs(path); }

std::optional<Time> Server::DirCreated(const std::string& path) { return safefile::DirCreated(path); }

std::optional<std::string> Server::FileID(const std::string& path) {
  if (auto id = safefile::ID(path); id.ok) return id.id;
  // A bait that is gone: the ID the index remembers for its path.
  return router_->fileIDOf(path);
}

void Server::Forensics(std::uint32_t pid, alerts::Process& p) { eng->ProcessDetails(pid, p); }

std::vector<procinfo::Holder> Server::HandleHolders(const std::vector<std::uint32_t>& pids) {
  auto found = procinfo::HandleHolders(pids);
  if (!found) {
    log->Printf("who holds a handle into pids {}: {}", pidList(pids), found.error().message());
    return {};
  }
  return *found;
}

std::string Server::Hash(const std::string& path) {
  if (path.empty()) return {};
  return files->hashFile(path);
}

void Server::Hold(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) {
    std::int64_t created = CreateTime(pid);
    if (created == 0) continue;  // gone: nothing to hold, nothing to say
    if (auto s = procinfo::Hold(pid, created); !s) log->Printf("hold pid {}: {}", pid, s.error().message());
  }
  // The engine does not wait for the clipboard to be taken back.
  if (!beside->Go("clipboard", [p = parts, pids](std::stop_token) { p->freeClipboard(pids); }))
    log->Print("clipboard: too many tasks under way; the clipboard is not taken back this time");
}

Result<std::string> Server::ImagePath(std::uint32_t pid) { return procinfo::ImagePath(pid); }

procinfo::Injection Server::InjectedCode(std::uint32_t pid) { return procinfo::InjectedCode(pid); }

bool Server::IsSelf(const std::string& path) {
  if (path.empty()) return false;
  return files->isSelf(path);
}

Status Server::Isolate() {
  Isolation r = parts->Isolate(selfExe_);
  if (r.Err) return Fail(*r.Err);
  if (r.OwnErr)
    log->Printf("isolated, but without VEQ's own exception ({}): its phone alerts can't get out until the network is back",
                r.OwnErr->message());
  return {};
}

Status Server::KillTree(std::uint32_t pid) { return procinfo::KillTree(pid); }

std::vector<Ancestor> Server::Lineage(std::uint32_t pid, std::int64_t createTime) {
  return parts->Lineage(pid, createTime);
}

void Server::Logf(const std::string& line) { log->Print(line); }

procinfo::ModuleList Server::Modules(std::uint32_t pid) { return procinfo::ModulesWithin(pid, std::chrono::seconds(2)); }

// NotifyDesktop and NotifyPhone are in notify.cpp, VisibleWindow in window_check.cpp.

void Server::NotifyAutopsy(const alerts::Alert& a) { parts->NotifyAutopsy(a); }

std::optional<TestRequest> Server::PendingTest() {
  auto rec = config::LoadPendingTest();
  if (!rec) return std::nullopt;
  // A request stamped ahead of the clock counts as fresh.
  if (opts.now().Sub(rec->Since) > std::chrono::seconds(120)) return std::nullopt;
  return TestRequest{rec->PID, rec->Nonce, rec->Since, rec->Clipboard, rec->Miner, rec->CreateTime};
}

std::optional<hosted::Target> Server::Resolve(const std::string& image, const std::string& commandLine, const std::string& cwd, const std::string& sid) {
  return hosted::Machine(image, commandLine, cwd, sid, true);
}

void Server::Resume(const std::vector<std::uint32_t>& pids) {
  for (std::uint32_t pid : pids) (void)procinfo::Resume(pid);  // one that is gone needs no resume
}

void Server::RetireDecoy(const std::string& baitID, const std::string& reason) { upkeep_->RetireDecoy(baitID, reason); }

std::vector<std::uint32_t> Server::RunningImage(const std::string& path) { return procinfo::RunningImage(path); }

Status Server::SaveAlert(const alerts::Alert& a) {
  Status s;
  bool wasKept = false;
  {
    // An alert that can't be saved is kept, newest copy first, and saved again until it is.
    std::lock_guard lock(unsavedMu);
    s = alerts::SaveFromService(a);
    if (s) {
      wasKept = unsavedAlerts.erase(a.ID) > 0;
    } else {
      unsavedAlerts[a.ID] = a;
      lastSaveError = s.error().message();
    }
  }
  if (!s && once("unsaved alert|" + a.ID, std::chrono::hours(1)))
    log->Printf("alert {} couldn't be saved ({}): VEQ keeps it and tries again until it is", a.ID, s.error().message());
  // A later copy saved before the retry came round: the log that said it was kept says it is saved.
  if (wasKept) log->Printf("alert {} saved after all", a.ID);
  // Both run whatever the save gave: the status shows the alert count, undo guards the files.
  publishSoon();
  parts->undoOnAlert(a);
  return s;
}

std::vector<Ancestor> Server::Siblings(std::uint32_t pid) { return procinfo::Siblings(pid, std::chrono::seconds(60)); }

engine::SideLoad Server::SideLoaded(std::uint32_t pid, const std::string& image, std::chrono::nanoseconds limit) {
  auto r = files->sideLoaded(pid, image, limit);
  return {r.DLL, r.Why, r.Incomplete};
}

std::vector<std::uint32_t> Server::SuspendMore(std::uint32_t root, const std::vector<std::uint32_t>& frozen) {
  const std::set<std::uint32_t> skip(frozen.begin(), frozen.end());
  return procinfo::SuspendTreeExcept(root, &skip, [this](std::uint32_t pid) { return maySuspend(pid, spareFactsOf(*this), true, nullptr); });
}

procinfo::TreeResult Server::SuspendTree(std::uint32_t root) {
  auto r = procinfo::SuspendTree(root);
  if (r.Err) log->Printf("freezing pid {}: {} ({} frozen)", root, r.Err->message(), r.PIDs.size());
  return r;
}

std::vector<std::uint32_t> Server::SuspendTreeSparing(std::uint32_t root, const std::function<bool(std::uint32_t pid, const std::string& image)>& spare) {
  return procinfo::SuspendTreeExcept(root, nullptr, [&](std::uint32_t pid) { return maySuspend(pid, spareFactsOf(*this), false, spare); });
}

Status Server::UpdateState(const StateChange& change) {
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
  publishSoon();
  return s;
}

bool Server::UserSession(std::uint32_t pid) { return procinfo::UserSession(pid); }

provenance::Result Server::Verify(const std::string& path) { return files->verifyWithin(path, std::chrono::seconds(5)).Result; }

provenance::Result Server::VerifyWithin(const std::string& path, std::chrono::nanoseconds limit) {
  return files->verifyLong(path, limit);
}

}  // namespace veq::service
