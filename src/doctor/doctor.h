// The doctor: one pass over everything the system needs to be armed (the data folder, the program
// files, the service and its program, Windows settings, auditing, baits, containment, the traps,
// ransomware undo, phone alerts), each finding one row; and the repairs the command line can make.
// It only reads what its neighbours already offer, each through one function value of Env, so a
// neighbour that is not there gives a note row instead of stopping the pass.
//   auto rows = doctor::Run(doctor::SystemEnv());
//   for (const auto& line : doctor::Fix(doctor::SystemEnv())) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"

namespace veq::doctor {

// A row's weight: ok, note, warning, problem.
using Level = int;
inline constexpr Level kOK = 0;
inline constexpr Level kNote = 1;
inline constexpr Level kWarning = 2;
inline constexpr Level kProblem = 3;

// One row of the findings. (Inside this package veq::Result is written out in full.)
struct Result {
  doctor::Level Level = kOK;
  std::string Name;
  std::string Detail;
  std::string Fix;  // the command to type, or what to do; may be empty
  friend bool operator==(const Result&, const Result&) = default;
};

// "ok", "note", "warning", "problem" (3 and above).
std::string LevelWord(Level level);

// The callback every check adds its rows through.
using Add = std::function<void(Level, std::string_view name, std::string_view detail, std::string_view fix)>;

// The service's state word ("running", "stopped", "starting", "stopping", "not installed",
// "unknown") and, with "unknown" only, the error.
struct ServiceState {
  std::string state;
  std::optional<Error> err;
  bool console = false;  // the manager's is not running, but one runs in a console of this machine
};

// Ransomware undo as the doctor reads it.
struct UndoView {
  bool Supported = false;
  std::int64_t Copies = 0;
  Time Newest;
  std::string Problem, Warn;
  std::vector<std::string> Notes;
};

// Everything the doctor reaches outside. SystemEnv fills each with the system's; a capability left
// unset is one that is not built: its rows say so and Fix says it could not do that step.
struct Env {
  std::function<bool()> elevated;
  std::function<std::vector<std::string>()> movedAside;
  std::function<veq::Result<config::Config>()> loadConfig;
  std::function<veq::Result<config::State>()> loadState;
  std::function<veq::Result<config::Secrets>()> loadSecrets;
  // The running executable, links resolved.
  std::function<std::string()> self;
  std::function<std::string()> installDir;
  std::function<std::string()> installedService;
  std::function<std::string()> logFile;
  std::function<bool(std::string_view path)> exists;
  std::function<Time()> now;

  // The service manager.
  std::function<ServiceState()> serviceState;
  std::function<veq::Result<std::string>()> serviceProgram;
  std::function<Status(std::string_view program)> serviceInstall;
  std::function<Status()> serviceStop;
  std::function<Status()> serviceStart;

  // Windows settings.
  std::function<bool()> sMode;
  std::function<std::string()> smartAppControl;  // "on", "evaluating", "off", "" unreadable
  std::function<veq::Result<std::uint32_t>()> fileSystemAudit;
  std::function<veq::Result<bool>()> ensureFileSystemAudit;
  // The Defender watch's auditing, made sure of as a repair: the problems ("" when none).
  std::function<std::string()> ensureDefenderAudit;

  // The "VEQ isn't running" warning.
  struct Watchdog {
    bool good = false;
    std::string text;
  };
  std::function<Watchdog()> watchdogStatus;
  std::function<veq::Result<bool>()> watchdogEnsure;

  // Baits: a file's audit entry (read only), and the Recent-files shortcuts to baits (removed
  // when asked).
  std::function<veq::Result<bool>(const config::UserInfo& owner, std::string_view path)> hasTripwire;
  std::function<std::vector<std::string>(const config::State&, const config::UserInfo&, bool remove)> recentToBaits;
  std::function<std::string(const config::State&, const config::UserInfo&)> waitingWhy;
  std::function<std::string(const config::State&, const config::UserInfo&)> waitingHint;
  // The executable file names of the running processes.
  std::function<veq::Result<std::vector<std::string>>()> processNames;

  // The miner trap: rules in place (each name once), the pool list, the rules it needs.
  std::function<veq::Result<std::size_t>()> minerInstalled;
  std::function<veq::Result<std::size_t>()> minerLoadPools;  // how many pools
  std::function<std::size_t()> minerExpected;
  struct Change {
    bool changed = false;
    std::size_t count = 0;
    std::optional<Error> err;
  };
  std::function<Change()> minerApply;
  std::function<Change()> minerRemove;

  // RazAriraz's name-resolution rule.
  std::function<bool()> razEngaged;
  std::function<std::string()> razConflict;
  std::function<Change()> razDisengage;

  // Ransomware undo.
  std::function<bool()> undoSupported;
  std::function<UndoView(const config::Config&, const config::State*)> undoStatus;
  std::function<std::string()> vssProblem;
  // Takes copies now: how many were made.
  std::function<veq::Result<std::size_t>(const config::Config&)> undoTake;
};

// The system's neighbours.
Env SystemEnv();

// The findings, in the fixed order of the rows. Never fails.
std::vector<Result> Run(const Env& env);
// Repairs what the command line can, one line per thing done or failed.
std::vector<std::string> Fix(const Env& env);
// "48h left" up to 48 hours ahead (whole hours plus one), else "3 days left" (hours / 24, half up).
std::string Until(const Time& end, const Time& now);

// The sync and backup programs: lower-cased executable name to display name.
const std::vector<std::pair<std::string_view, std::string_view>>& SyncPrograms();

// ---- the sub-checks ----

void checkAppControl(const Env& env, bool running, const Add& add);
void checkDetection(const Env& env, bool elevated, const config::State* state, const Add& add);
void checkTraps(const Env& env, const config::Config& settings, const Add& add);
void checkRazAriraz(const Env& env, const config::Config& settings, const std::string& serviceWord, const Add& add);
void checkUndo(const Env& env, const config::Config& settings, const config::State* state, const Add& add);
std::vector<std::string> fixDetection(const Env& env);

}  // namespace veq::doctor
