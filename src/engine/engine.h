// The detection engine: every bait access and trap report becomes one detect::Access, and the
// engine decides what it means and what to do. It reaches the machine only through Ops and has
// no thread of its own: each entry point runs on its caller's thread.
//
//   engine::Engine eng(host.roles(), selfPID);
//   eng.Configure(cfg, state);          // at start and on every settings change
//   eng.HandleAccess(std::move(access));
//
// One mutex guards the settings, the classifier and every map; it is never held across a host
// operation (except the quick CreateTime), a classifier call or a wait.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "alerts/alerts.h"
#include "baits/catalog.h"
#include "baits/plant.h"
#include "classify/classify.h"
#include "config/config.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/browser_reads.h"
#include "engine/claims.h"
#include "engine/clock.h"
#include "engine/evidence.h"
#include "engine/family.h"
#include "engine/followup.h"
#include "engine/lock.h"
#include "engine/long_checks.h"
#include "engine/browser_records.h"
#include "engine/incidents.h"
#include "engine/ops.h"
#include "engine/patterns.h"
#include "engine/readers.h"
#include "engine/roads.h"
#include "engine/setup.h"
#include "engine/tasks.h"

namespace veq::engine {

// The judgement of a new folder open-command.
struct FolderJudgement {
  bool bad = false;
  std::string why;
};

// Who made a scheduled task, when that counts against it.
struct TaskMaker {
  std::string why;
  bool found = false;
};

struct LookGate;

class Engine {
 public:
  // The roles' objects must outlive the engine; clock defaults to the wall clock.
  Engine(HostRoles host, std::uint32_t selfPID, Clock* clock = nullptr);
  // One host playing every role (the test hosts).
  Engine(Ops& host, std::uint32_t selfPID, Clock* clock = nullptr) : Engine(host.Roles(), selfPID, clock) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Stops every wait (see Stop), then waits for the bounded host calls still running for it
  // (see LookGate).
  virtual ~Engine();

  // Ends every wait of the engine and of the host calls it makes, now and from now on: a
  // decision under way goes on with what it has, as if each wait had run out. For the owner's
  // stop, before the threads that call in are joined.
  void Stop() { stop_.request_stop(); }

  // ---- hooks, set before events flow ----
  TouchHook Touched;
  std::function<std::string(const std::string& point)> Armed;
  std::function<std::optional<std::string>(const std::string& image, const std::string& commandLine)> TaskBorn;

  // ---- entry points ----

  // New settings and state: a new classifier, bait index and bait names; nothing else is reset.
  void Configure(const config::Config& cfg, const config::State& state);
  // The bait id of an audited file of a bait that is not retired, as of the last Configure.
  std::optional<std::string> IsBait(std::string_view path) { return setup_.BaitOf(path); }
  // Every event that is not an instant-path open; returns once decided and acted on.
  void HandleAccess(detect::Access access);

  // The instant road: whether to freeze an opener still held inside its open of a bait, and why
  // (the why goes to the service log).
  InstantAnswer DecideInstantOpWhy(std::uint32_t pid, std::string_view path, detect::Op op) {
    return instant_.Decide(pid, path, op);
  }
  // The full decision and alert for an open the instant road froze.
  void HandleOpenOp(std::uint32_t pid, std::string path, detect::Op op, Time at, std::vector<std::uint32_t> frozen);

  // Instant-path bookkeeping.
  void Unclaim(std::uint32_t pid) { claims_.Unclaim(pid); }
  // Runs `resume` for a process the instant road stopped at its open, unless a decision under
  // way or a freeze of either road a moment ago owns it: then that decision does.
  void LetHeldOpenerGo(std::uint32_t pid, const std::function<void()>& resume) {
    claims_.LetHeldOpenerGo(pid, resume);
  }
  void NoteEvasion(std::uint32_t pid, const std::string& why) { claims_.NoteEvasion(pid, why); }
  // The one candidate that is sweeping the baits, or 0.
  std::uint32_t SweepSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids);

  // Alerts the service raises itself: saved once and told once before returning. A failed
  // save is logged and returned instead of the alert.
  Result<alerts::Alert> SystemAlertReport(std::string_view kind, std::string_view tier, std::string_view title,
                                          std::string_view summary, std::vector<alerts::BaitHit> hits,
                                          std::optional<alerts::Autopsy> autopsy);
  Result<alerts::Alert> SystemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                    std::string_view summary, std::vector<alerts::BaitHit> hits);
  // True at most once per own delete of the bait in the last hour.
  bool OwnDeleted(const std::string& baitID) { return incidents_.OwnDeleted(baitID); }
  // For the minute's upkeep: lets go of what the alerts of ended processes kept past their
  // window, and of the short memories of reads past theirs (claims, event-road freezes, evasions,
  // sweeps, the openers' programs), which would otherwise stay until the next read of their kind.
  // The short memories still kept.
  std::size_t Prune();
  // Admin-prompt trap judgements.
  std::vector<Ancestor> Chain(std::uint32_t pid, std::int64_t createTime, const std::string& image);
  bool WindowsFront(const std::string& image);
  TaskMaker TaskMadeBy(std::uint32_t pid, std::int64_t createTime, const std::string& image, bool highest);
  FolderJudgement FolderCommandBad(const std::string& command, const std::map<std::string, std::string>& vars);

  // Reads through a browser on the instant path.
  // The processes to suspend for a reader (stored ones are taken), else just the reader as given.
  rootList InstantRoots(std::uint32_t pid, std::int64_t ct) { return browsers_.TakeRoots(pid, ct); }
  void ClaimAll(const std::vector<std::uint32_t>& pids);
  // The one waiting opener of the bait that is its owner browser created suspended, or 0.
  std::uint32_t HostSuspect(std::string_view baitPath, const std::vector<std::uint32_t>& pids);

  // The collaborators and the roads, for their tests (and hosts in tests: PartsForTesting().mu.HeldHere()).
  Parts& PartsForTesting() { return parts_; }

 private:
  HostRoles host_;
  std::stop_source stop_;
  // Bounded host calls the engine stopped waiting for pass it; closed when the engine goes.
  std::shared_ptr<LookGate> looks_;
  std::uint32_t SelfPID;
  Clock& clock;
  LongCheckHolds longChecks_{host_.facts, host_.storage, host_.telling, clock};

  mutable OwnedMutex mu;
  Setup setup_{mu, SelfPID};
  Family family_{{host_.facts, host_.tree, host_.files, host_.storage}, mu, setup_, stop_.get_token()};
  BrowserReads browsers_{{host_.facts, host_.tree, host_.insight, host_.files}, clock, mu, setup_, looks_, SelfPID};
  Claims claims_{host_.facts, clock, mu, stop_.get_token()};
  Patterns patterns_{host_.facts, mu, setup_.baitNames};
  Incidents incidents_{host_.facts, host_.storage, host_.telling, clock, mu};
  Readers readers_{{host_.facts, host_.tree, host_.insight, host_.files}, clock, mu, setup_, family_, incidents_,
                   Touched};
  // The evidence looks have workers of their own: a task waits for its look, and a look waiting
  // behind the tasks that wait for it would never run. They go after the tasks that start them.
  Evidence evidence_{{host_.insight, host_.files, host_.storage, host_.telling}, clock, mu, setup_, looks_};
  FollowUp followUp_{{host_.facts, host_.forensics, host_.control, host_.storage, host_.telling},
                     mu, setup_, browsers_, incidents_, evidence_};
  Parts parts_{host_,       clock,     stop_.get_token(), mu,      SelfPID,   Touched,    setup_,     family_,
               browsers_, claims_,   patterns_, longChecks_, incidents_, evidence_, followUp_,
               readers_,  tasks,     access_,   instant_, tamper_};
  AccessDecision access_{parts_};
  InstantDecision instant_{parts_};
  TamperRoad tamper_{parts_};
  // Last, so that tasks the roads started are joined before the roads and the rest of the record go.
  Tasks tasks;

  Time now() { return clock.Now(); }
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) {
    host_.telling.Logf(fmt::format(f, std::forward<Args>(args)...));
  }
};

// ---- words other subsystems use ----

// The mining pool in words: "pool:port", "a mining pool (port N)" or "a mining pool".
std::string MinePlace(const detect::Mine* m);
// The bait hit's name of a password-prompt catch.
std::string PasswordTrapName(const detect::Password* p);
// The bait hit's name of a chat client's start-up file: "<client> (the file it starts from)",
// "Discord" standing for an empty client.
std::string ClientTrapName(std::string_view client);

}  // namespace veq::engine
