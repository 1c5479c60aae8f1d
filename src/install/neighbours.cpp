// The rest of the system as the install and uninstall reach it.
#include <chrono>

#include <fmt/format.h>

#include "base/strings.h"
#include "defblind/defblind.h"
#include "elevtrap/elevtrap.h"
#include "install/steps.h"
#include "minertrap/redirect.h"
#include "netguard/netguard.h"
#include "paths/paths.h"
#include "platform/http.h"
#include "procinfo/procinfo.h"
#include "razariraz/engage.h"
#include "razariraz/store.h"
#include "respond/respond.h"
#include "svcctl/svcctl.h"
#include "undo/journal.h"
#include "undo/prune.h"
#include "undo/system.h"
#include "watchdog/watchdog.h"

namespace veq::install {

namespace {

// Bridges callees that report failure as an optional to the Status used here: an absent error
// becomes success, a present one a failure carrying it unchanged.
Status fromOptional(const std::optional<Error>& err) {
  if (err) return Fail(*err);
  return {};
}

// Updates the lists of these categories, then loads them back from the store and returns the size
// of that set, so the number describes what is stored and not what was downloaded. One 180-second
// limit covers the whole update.
Result<std::size_t> fetchBlockLists(const std::vector<std::string>& categories, const ProgressFn& progress) {
  razariraz::Store store;
  auto ctx = platform::HttpContext::WithTimeout(std::chrono::seconds(180));
  std::int64_t got = 0;
  // The store reports increments while the progress function wants a running sum: reports of 100
  // and 50 arrive there as 100 and 150. The total goes out as 0 because none is at hand.
  auto updated = store.Update(ctx, categories, false, nullptr, [&](std::int64_t n) {
    got += n;
    if (progress) progress(got, 0, kBytes);
  });
  if (updated.err) return Fail(*updated.err);
  return store.LoadSet(categories).set.Len();
}

// The lock is handed to TurnOff and lives until this function returns, so the whole turn-off runs
// under it. When the lock can't be had, nothing is turned off.
Result<std::string> turnOffUndo() {
  auto& sys = undo::WindowsSystem();
  auto held = undo::Lock(std::chrono::seconds(120));
  if (!held) return Fail(held.error());
  auto off = undo::TurnOff(*held, sys);
  if (!off.Err) return Fail(off.Err.error());
  return str::Join(off.Lines, "; ");
}

Released releaseAll() {
  auto answer = respond::Release("");
  Released out{answer.Report.Lines, answer.Report.Errors, fromOptional(answer.Err)};
  return out;
}

Result<std::string> removeDefenderWatch() {
  defblind::Watcher w;
  auto removed = w.Remove();
  if (!removed.Done) return Fail(removed.Done.error());
  return removed.What;
}

// Goes on to the next removal when an earlier one fails and collects the errors. The stored state
// is emptied only after a run without errors, so a failed run keeps the record that a later try
// needs.
Status removeElevationTraps() {
  auto store = elevtrap::Store::Open(paths::DataDir() + "\\elevation.json");
  std::vector<Error> errs;
  if (auto st = elevtrap::Disarm(*store); !st) errs.push_back(st.error());
  if (auto st = elevtrap::RestoreAudit(*store); !st) errs.push_back(st.error());
  const std::string mock = store->Read().Mock;
  if (!mock.empty())
    if (auto st = elevtrap::RemoveMock(mock); !st) errs.push_back(st.error());
  if (errs.empty()) {
    (void)store->Update([](elevtrap::State& s) {  // nothing is left to put back either way
      s.Audit.clear();
      s.Keys.clear();
      s.Mock.clear();
    });
    return {};
  }
  std::vector<std::string> lines;
  for (const auto& e : errs) lines.push_back(e.message());
  // A Status carries one code, so the first failure's stands for them all while the text names
  // each.
  return Fail(Error(str::Join(lines, "\n"), errs.front().code()));
}

}  // namespace

// Fills the struct with functions, so building it changes nothing and the system is asked or
// changed only when a step calls one.
Neighbours SystemNeighbours() {
  Neighbours n;
  n.elevated = [] { return procinfo::SelfElevated(); };
  n.serviceState = [] { return svcctl::Status().state; };
  n.stopService = [] { return svcctl::Stop(); };
  n.startService = [] { return svcctl::Start(); };
  n.deleteService = [] { return svcctl::Delete(); };
  n.installService = [](std::string_view program) { return svcctl::InstallOrUpdate(program); };
  n.installWarning = [] { return watchdog::Install(); };
  n.removeWarning = [] { return watchdog::Remove(); };
  n.removeMinerRules = [] {
    auto r = minertrap::Remove();
    // The count goes out beside the error, so what was removed before a failure can still be told.
    return Counted{r.removed, fromOptional(r.err)};
  };
  n.fetchBlockLists = fetchBlockLists;
  n.disengageFilter = [] {
    auto r = razariraz::SystemDns().Disengage();
    return Changed{r.changed, fromOptional(r.err)};
  };
  n.removeBlockLists = [] { razariraz::Store().RemoveLists(); };
  n.undoSupported = [] { return bool(undo::WindowsSystem().Supported()); };
  n.turnOffUndo = turnOffUndo;
  n.releaseAll = releaseAll;
  n.removeFilters = [] { (void)netguard::Guard().RemoveAll(); };
  n.removeDefenderWatch = removeDefenderWatch;
  n.removeElevationTraps = removeElevationTraps;
  n.sendTest = [](const config::PhoneConfig& phone) { return SendTest(phone); };
  return n;
}

}  // namespace veq::install
