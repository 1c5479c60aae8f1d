// The doctor's neighbours as this system has them.
#include <chrono>

#include "baits/guarded.h"
#include "baits/plant.h"
#include "baits/recent.h"
#include "baits/waiting.h"
#include "config/claim.h"
#include "defblind/defblind.h"
#include "doctor/doctor.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "paths/paths.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "procinfo/procinfo.h"
#include "razariraz/engage.h"
#include "svcctl/svcctl.h"
#include "sysenv/sysenv.h"
#include "undo/journal.h"
#include "undo/manage.h"
#include "undo/status.h"
#include "undo/system.h"
#include "watchdog/watchdog.h"
#include "winsec/winsec.h"

namespace veq::doctor {

namespace {

// The minertrap and razariraz calls each report in their own shape, and this brings them to the
// one the doctor reads: whether something changed, how many, and the error if there was one. The
// error travels beside the other two, so a change and a failure can be reported together.
Env::Change changeOf(bool changed, std::size_t count, const std::optional<Error>& err) {
  return {changed, count, err};
}

// Who runs the doctor, the settings and files it reads, and the time.
void addBasics(Env& e) {
  // None of these lambdas captures anything, so the filled Env holds no reference to a local and
  // can outlive this function. Each call asks again, so a check made after a repair doesn't get an
  // answer stored here.
  e.elevated = [] { return winsec::IsElevated(); };
  e.movedAside = [] { return config::MovedAside(); };
  e.loadConfig = [] { return config::LoadConfig(); };
  e.loadState = [] { return config::LoadState(); };
  e.loadSecrets = [] { return config::LoadSecrets(); };
  // An empty string means the program's own path could not be found; the error itself is dropped.
  e.self = []() -> std::string {
    auto p = platform::ExecutablePath();
    return p ? *p : std::string();
  };
  e.installDir = [] { return paths::InstallDir(); };
  e.installedService = [] { return paths::InstalledService(); };
  e.logFile = [] { return paths::LogFile(); };
  e.exists = [](std::string_view path) { return platform::Exists(path); };
  e.now = [] { return Now(); };
}

// The service, the system settings it leans on, and its watchdog.
void addService(Env& e) {
  // The console is asked about only when the state is not "running", so the last field is never
  // true beside a running service.
  e.serviceState = [] {
    auto s = svcctl::Status();
    return ServiceState{s.state, s.err, s.state != "running" && svcctl::ConsoleRunning()};
  };
  e.serviceProgram = [] { return svcctl::Program(); };
  e.serviceInstall = [](std::string_view program) { return svcctl::InstallOrUpdate(program); };
  e.serviceStop = [] { return svcctl::Stop(); };
  e.serviceStart = [] { return svcctl::Start(); };

  e.sMode = [] { return sysenv::SMode(); };
  e.smartAppControl = [] { return sysenv::SmartAppControl(); };
  e.fileSystemAudit = [] { return winsec::FileSystemAudit(); };
  e.ensureFileSystemAudit = [] { return winsec::EnsureFileSystemAudit(); };
  // The watcher lives for this one call, and only its list of problems is passed on.
  e.ensureDefenderAudit = [] {
    defblind::Watcher watch;
    return watch.EnsureAudit(true).Problems;
  };

  e.watchdogStatus = [] {
    auto r = watchdog::Status();
    return Env::Watchdog{r.good, r.text};
  };
  e.watchdogEnsure = [] { return watchdog::Ensure(); };
}

// The tripwires, the files they stand in for, and the running programs.
void addBaits(Env& e) {
  e.hasTripwire = [](const config::UserInfo& owner, std::string_view path) { return baits::HasTripwire(owner, path); };
  // The last two arguments change places on the way to baits::recentToBaits, and the index is
  // built from the given state on each call.
  e.recentToBaits = [](const config::State& state, const config::UserInfo& person, bool remove) {
    return baits::recentToBaits(baits::Index(state), remove, person);
  };
  e.waitingWhy = [](const config::State& state, const config::UserInfo& person) {
    return baits::WaitingWhy(state, person).Why;
  };
  e.waitingHint = [](const config::State& state, const config::UserInfo& person) {
    return baits::WaitingWhy(state, person).Hint;
  };
  // One name per process: three processes of the same program give three equal entries. A failed
  // snapshot comes back as an error, so it can't be mistaken for an empty list.
  e.processNames = []() -> veq::Result<std::vector<std::string>> {
    auto snap = procinfo::Snapshot();
    if (!snap) return Fail(snap.error());
    std::vector<std::string> names;
    names.reserve(snap->size());
    for (const auto& [pid, entry] : *snap) names.push_back(entry.Exe);
    return names;
  };
}

// The mining-pool trap and the DNS changes of another program.
void addNeighbours(Env& e) {
  e.minerInstalled = [] { return minertrap::Installed(); };
  e.minerLoadPools = []() -> veq::Result<std::size_t> {
    auto pools = minertrap::LoadPools();
    if (!pools) return Fail(pools.error());
    return pools->size();
  };
  e.minerExpected = [] { return minertrap::Expected(); };
  // The count is 0 here even when something changed, so only the flag tells.
  e.minerApply = [] {
    auto a = minertrap::Apply();
    return changeOf(a.changed, 0, a.err);
  };
  // The flag comes from the count: 3 removed gives true and 3, none removed gives false and 0.
  e.minerRemove = [] {
    auto r = minertrap::Remove();
    return changeOf(r.removed > 0, r.removed, r.err);
  };

  e.razEngaged = [] { return razariraz::SystemDNS().Engaged().present; };
  e.razConflict = [] { return razariraz::SystemDNS().Conflict(); };
  e.razDisengage = [] {
    auto r = razariraz::SystemDNS().Disengage();
    return changeOf(r.changed, r.changed ? 1 : 0, r.err);
  };
}

// The copies that undo a stealer's changes.
void addUndo(Env& e) {
  e.undoSupported = [] { return static_cast<bool>(undo::WindowsSystem().Supported()); };
  e.undoStatus = [](const config::Config& settings, const config::State* state) {
    auto s = undo::StatusFrom(undo::WindowsSystem(), &settings, state, Now());
    return UndoView{s.Supported, s.Copies, s.Newest, s.Problem, s.Warn, s.Notes};
  };
  e.vssProblem = [] { return undo::ServiceProblem(); };
  // The lock is held until the lambda returns, so it covers the whole of Take. An error is
  // returned only when no copy was made: a failure after two copies gives 2, and no failure with
  // no copies gives 0.
  e.undoTake = [](const config::Config& settings) -> veq::Result<std::size_t> {
    auto lock = undo::Lock(std::chrono::seconds(30));
    if (!lock) return Fail(lock.error());
    auto taken = undo::Take(*lock, undo::WindowsSystem(), settings, Now());
    if (!taken.Err && taken.Made.empty()) return Fail(taken.Err.error());
    return taken.Made.size();
  };
}

}  // namespace

// Each helper fills its own fields, so their order doesn't matter, and nothing is looked up until
// the doctor calls a field.
Env SystemEnv() {
  Env e;
  addBasics(e);
  addService(e);
  addBaits(e);
  addNeighbours(e);
  addUndo(e);
  return e;
}

}  // namespace veq::doctor
