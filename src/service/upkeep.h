// Bait upkeep in the service: the health pass that checks and repairs every planted bait and
// builds the health list, moving fake browser profiles out of a real browser's way, and retiring
// decoys whose real app has arrived. The neighbours it leans on come in as function values, so
// the pass runs the same in the service and in a test.
//   service::Upkeep up(opts);           // opts.settings, opts.alert, opts.guard, ...
//   up.healthCheck(/*startup=*/false);  // every 5 minutes from the main loop
//   up.RetireDecoy("exodus", why);      // the engine's request
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/timex.h"
#include "baits/catalog.h"
#include "baits/plant.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "instant/instant.h"
#include "logx/logx.h"
#include "people/people.h"
#include "procinfo/procinfo.h"
#include "service/route.h"

namespace veq::service {

// Adds one item at the end of the health list being built.
using HealthAppend = HealthReport;

// The instant-freeze watcher's guarded files and those armed now.
struct GuardCounts {
  std::size_t Armed = 0;
  std::size_t Guarded = 0;
  std::string Problem;  // why it can't guard now; "" when nothing is wrong
};

// What the network guard reports.
struct NetworkStatus {
  bool Isolated = false;
  int Rules = 0;  // the program's filter rules
};

// An alert the service raises itself.
struct SystemAlertCall {
  std::string Kind, Tier, Title, Summary;
  std::vector<alerts::BaitHit> Hits;
  friend bool operator==(const SystemAlertCall&, const SystemAlertCall&) = default;
};

// The neighbours of the upkeep. Unset ones are skipped (an item they would add is left out, a
// question they would answer gets the cautious answer).
struct UpkeepOptions {
  // The service's loaded settings and secrets (none: not loaded).
  std::function<std::optional<config::Config>()> settings;
  std::function<std::optional<config::Secrets>()> secrets;
  // Re-reads everything and re-arms the guards.
  std::function<Status()> reload;
  std::function<void()> publish;
  std::function<void()> reconcileHolds;
  // The instant-freeze watcher: make the guarded set equal to the list (empty: stop every guard).
  std::function<void(const std::vector<instant::GuardedFile>& files)> guard;
  std::function<GuardCounts()> guardCounts;
  std::function<void(const SystemAlertCall&)> alert;
  // True at most once per delete the person made in the file manager.
  std::function<bool(const std::string& baitID)> ownDeleted;
  std::function<std::vector<FormerCopy>(const std::string& baitPath)> formerCopies;
  // The bait id of an audited bait file.
  std::function<std::optional<std::string>(std::string_view path)> isBait;
  // The say-once limiter.
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // Contributors to the health list; savesHealth adds an item while an alert or a frozen
  // process waits to be saved.
  std::function<void(bool startup, const HealthAppend&)> detectionHealth;
  std::function<void(const HealthAppend&)> savesHealth;
  std::function<void(const HealthAppend&)> recorderHealth, minerHealth, razArirazHealth, undoHealth;
  std::function<void(const config::Config&, const HealthAppend&)> clientHealth;
  std::function<Result<NetworkStatus>()> networkStatus;
  // Where the person finds a step: the desktop app's page when it is installed, else the command.
  std::function<std::string(std::string_view place, std::string_view command)> hint;
  // After a pass without retirements; rearm hands the watcher the bait files that may be guarded
  // now.
  std::function<void(const config::State&)> indexBaitFiles, syncRecorder, rearm;
  // Process facts; unset: the live system.
  std::function<Result<procinfo::Snap>()> snapshot;
  std::function<Result<std::string>(std::uint32_t pid)> imagePath;
  std::function<bool(std::uint32_t pid, std::int64_t createTime)> alive;
  // Controlled folder access blocks the service's program; unset: asks Windows.
  std::function<bool()> folderAccessBlocks;
  std::function<Time()> now;
  logx::LogFunc log;
  people::OwnerLookups owners;
  baits::RemoveWaits removeWaits;
};

// A bait id -> why it is to be moved.
using MoveList = std::map<std::string, std::string>;

inline constexpr std::string_view kMoveAdopted = "the browser made its folder a profile of its own";
inline constexpr std::string_view kMoveCrowded = "the browser is about to name a new profile after its folder";

class Upkeep {
 public:
  explicit Upkeep(UpkeepOptions opts);
  Upkeep(const Upkeep&) = delete;
  Upkeep& operator=(const Upkeep&) = delete;
  // The service stops: a removal's waits end now, and later ones at once (what is left stays on
  // record for the next run).
  void Stop();

  // ---- the health pass ----
  void healthCheck(bool startup);
  // Plants the baits that waited for Windows; true when any was (the settings were reloaded).
  bool PlantWaiting();
  bool MayPlantWaiting();

  // ---- fake-profile moves ----
  // True when anything moved (settings saved, state updated, everything reloaded).
  bool moveCrowdedProfiles(const config::Config& fallback);
  bool MoveProfiles(const MoveList& list);
  // The path is a file of a planted fake profile whose folder the browser adopted or took over.
  bool tookProfile(const std::string& path, const config::State* state);

  // ---- decoy retirement ----
  void RetireDecoy(const std::string& baitID, const std::string& reason);
  bool MayRetire(int recent, const std::string& baitID, const std::string& baitName);
  // The path is a decoy waiting for retirement and every pid runs the real app's own program.
  bool retiringFor(const std::string& path, const std::vector<std::uint32_t>& pids);
  // A process of the real app runs now (its program where the app installs, signed by its maker).
  bool AppRunning(const baits::Spec& entry, const config::UserInfo& owner);
  // The ids waiting for their app to close, with their reasons.
  std::map<std::string, std::string> RetireLater();

 private:
  struct Pass;
  enum class Test { Retire, Skip, Examine };
  // The bait owners the pass finds on the machine, and the person of the settings, on record.
  void recordOwners(Pass& pass);
  // Every bait not retired: retired now, left to its running app, or examined (and mended).
  void lookAtBaits(Pass& pass);
  Test retirementTest(Pass& pass, const config::BaitState& bait, const std::optional<baits::Spec>& entry,
                      const config::UserInfo& owner);
  void examine(Pass& pass, config::BaitState& bait, const std::optional<baits::Spec>& entry,
               const config::UserInfo& owner);
  void repaired(Pass& pass, config::BaitState& bait, const std::vector<baits::Problem>& problems);
  void writeBack(Pass& pass);
  void appendOwnItems(Pass& pass);
  // Takes away what earlier moves left of fake profiles; on failure it stays on record.
  void takeLeftovers(const config::Config& settings, const config::State& state);
  bool ownerImage(const baits::Spec& entry, const config::UserInfo& owner, const std::string& image);
  std::optional<config::Config> settings();
  std::optional<config::Secrets> secrets();
  Time now();
  void logf(const std::string& line);
  void releaseGuards();
  Status reload();
  baits::RemoveWaits removeWaits() const;

  UpkeepOptions o;
  std::stop_source stopping;
  std::mutex mu;  // retire
  std::map<std::string, std::string> retire;
  std::mutex moveMu;   // moves run one at a time
  std::mutex plantMu;  // so do plantings of waiting baits
};

// ---- pure parts ----

// The fake profiles to move for the protected person, in table order.
MoveList profilesToMove(const config::Config& settings, const config::State& state);
// The entry of a bait id: the settings' own when loaded, else the built-in catalog's.
std::optional<baits::Spec> specOf(const config::Config* settings, std::string_view id);
// Some process's image base name, in lower case, is exactly one of the names.
bool anyNamed(const procinfo::Snap& processes, const std::vector<std::string>& names);
struct WaitingHealth {
  bool ok = true;
  std::string text;
};
WaitingHealth waitingHealth(const config::State& state, const config::UserInfo& person);
// "Jan 2 15:04" in the time's own zone.
std::string NoteTime(const Time& t);

}  // namespace veq::service
