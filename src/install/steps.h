// The install and uninstall as ordered lists of named steps, and what they reach in the rest of
// the system through one narrow set of functions (Neighbours).
//   if (auto st = ui::RunSteps("Setting up Vequell", install::Steps(opts)); !st) return st;
//   if (auto st = ui::RunSteps("Removing Vequell", install::UninstallSteps(purge)); !st) return st;
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/secrets.h"
#include "install/options.h"

namespace veq::install {

// A count of what was taken out, and the failure.
struct Counted {
  std::size_t n = 0;
  Status err;
};
// Whether something was there to change, and the failure.
struct Changed {
  bool changed = false;
  Status err;
};
// What undoing the responses did: done lines, failed lines, and the failure of the call itself.
struct Released {
  std::vector<std::string> done, errors;
  Status err;
};

// The rest of the system as the install and uninstall steps use it (tests give any outcome).
struct Neighbours {
  std::function<bool()> elevated;
  // The service registration.
  std::function<std::string()> serviceState;  // "not installed", "running", ...
  std::function<Status()> stopService, startService, deleteService;
  std::function<Status(std::string_view program)> installService;
  // The "VEQ isn't running" warning.
  std::function<Result<std::string>()> installWarning;
  std::function<Status()> removeWarning;
  // The miner trap's name rules.
  std::function<Counted()> removeMinerRules;
  // RazAriraz: fetch and load the categories' block lists (the names in the loaded set), take its
  // name rule out, delete its lists.
  // progress hears the bytes downloaded so far (the total is not known beforehand: 0).
  std::function<Result<std::size_t>(const std::vector<std::string>& categories, const ProgressFn& progress)>
      fetchBlockLists;
  std::function<Changed()> disengageFilter;
  std::function<void()> removeBlockLists;
  // Ransomware undo: shadow copies usable here; delete ours and put the limits back (under undo's
  // own lock when it can be had): the notes.
  std::function<bool()> undoSupported;
  std::function<Result<std::string>()> turnOffUndo;
  // Everything the responses did, undone; every filtering object of ours removed.
  std::function<Released()> releaseAll;
  std::function<void()> removeFilters;
  // The Defender watch's and the admin-prompt traps' audit settings.
  std::function<Result<std::string>()> removeDefenderWatch;
  std::function<Status()> removeElevationTraps;
  std::function<Status(const config::PhoneConfig& phone)> sendTest;
};
Neighbours SystemNeighbours();

// The install list for the options; building it changes nothing.
std::vector<Step> Steps(const Options& opts);
std::vector<Step> Steps(const Options& opts, const Neighbours& n);
// The uninstall list; purge deletes the whole data folder at the end.
std::vector<Step> UninstallSteps(bool purge);
std::vector<Step> UninstallSteps(bool purge, const Neighbours& n);

// The error with the reason Windows' own app control may have for it.
Error AppControlHint(const Error& err);
// " · clipper and miner traps on", " · clipper trap on", " · miner trap on" or "".
std::string TrapsSummary(bool clipboard, bool miner);
// "%d removed", then the baits left behind.
std::string removedWords(int removed, const std::vector<std::string>& leftBehind);

// The miner-pool list beside the running program, copied in when it is this release's.
Status installPools(std::string_view exe);
Result<std::string> ourPools(std::string_view path);
Error ErrForeignPools();

// Deletes the install folder: later, by a detached helper, when this program runs from it.
Result<std::string> deleteProgramFiles();
Status deleteDirAfterExit(std::string_view folder);
// The helper's work: waits for the process (pid and creation time) to end, then tries to delete
// the folder about once a second until it is gone or the tries run out.
Status DeleteWhenFree(std::string_view folder, std::uint32_t pid, std::int64_t createTime, int tries = 900,
                      std::chrono::milliseconds every = std::chrono::seconds(1));

}  // namespace veq::install
