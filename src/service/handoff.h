// The instant-freeze hand-off: the instant watcher's callbacks as the service answers them. The
// engine decides at once whether to freeze an opener of a guarded bait, the service freezes its
// tree and starts the full decision in a task; later opens by the same process wait up to 5 s
// for that first decision when the watcher keeps them paused for it.
//   service::Handoff h(service::HandoffDeps{.decisions = engine, .full = engine, ...});
//   watcher.OnOpen = [&](auto& path, auto& at, auto intent, auto& pids) { h.onOpen(path, at, intent, pids); };
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/timeline.h"
#include "base/timex.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/engine.h"
#include "engine/tasks.h"
#include "instant/instant.h"
#include "procinfo/procinfo.h"

namespace veq::service {

// One process: its pid and creation time.
struct holdKey {
  std::uint32_t pid = 0;
  std::int64_t ct = 0;
  friend auto operator<=>(const holdKey&, const holdKey&) = default;
};

// One decision in progress for one process.
class openHold {
 public:
  // Waits until the decision ends, `wait` passes or `stop` is asked for; true when it ended.
  bool waitDone(std::chrono::nanoseconds wait, std::stop_token stop);
  bool frozen();

 private:
  friend class openHolds;
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool froze = false;
};

// The instant decisions in progress, at most one per process, and the opens the watcher keeps
// paused for a process's decision.
class openHolds {
 public:
  struct Begun {
    bool first = false;
    std::shared_ptr<openHold> hold;
    std::function<void(bool frozen)> finish;  // set only for the first
  };
  Begun begin(holdKey key);
  bool pending(holdKey key);
  void markHeld(holdKey key);
  bool takeHeld(holdKey key);
  // Decisions in progress and held marks, for tests.
  std::size_t size();

 private:
  std::mutex mu;
  std::map<holdKey, std::shared_ptr<openHold>> m;
  std::map<holdKey, int> held;
};

// Full decisions after instant freezes at once; more wait their turn.
inline constexpr std::size_t kAlertTasks = 8;

// The access operation of a watcher intent: read 1, write 4, delete 2; anything else a read.
detect::Op opOf(instant::Intent intent);

// ---- what the hand-off asks, seam by seam; the service implements each, tests steer one ----

// The engine's decision at the open.
class InstantDecisions {
 public:
  virtual ~InstantDecisions() = default;
  virtual engine::InstantAnswer decide(std::uint32_t pid, std::string_view path, detect::Op op) = 0;
  // The processes to freeze for the reader of that creation time (0: unknown).
  virtual engine::rootList roots(std::uint32_t pid, std::int64_t ct) = 0;
};

// The engine's full decisions, which the hand-off starts in its tasks.
class FullDecisions {
 public:
  virtual ~FullDecisions() = default;
  // After an instant freeze: what was frozen for the open.
  virtual void handleOpen(std::uint32_t pid, std::string path, detect::Op op, Time at,
                          std::vector<std::uint32_t> frozen) = 0;
  // A ghost read: the evasion noted, and the read judged as an access when it was let through.
  virtual void noteEvasion(std::uint32_t pid, const std::string& why) = 0;
  virtual void handleAccess(detect::Access a) = 0;
};

// Which decision owns a process (the engine's claims), and which paused process holds a bait
// open.
class InstantClaims {
 public:
  virtual ~InstantClaims() = default;
  virtual void claimAll(const std::vector<std::uint32_t>& pids) = 0;
  virtual void unclaim(std::uint32_t pid) = 0;
  // Runs `resume` unless a decision owns the process now.
  virtual void letGo(std::uint32_t pid, const std::function<void()>& resume) = 0;
  // 0 when none is known.
  virtual std::uint32_t sweepSuspect(std::string_view path, const std::vector<std::uint32_t>& pids) = 0;
  virtual std::uint32_t hostSuspect(std::string_view path, const std::vector<std::uint32_t>& pids) = 0;
};

// The freeze of the reader's tree.
class TreeFreeze {
 public:
  virtual ~TreeFreeze() = default;
  // The root's creation time (0: unknown) keeps a pid another process took from being frozen.
  // Stamps the timeline, when given, as ProcessControl::SuspendTree does.
  virtual procinfo::TreeResult suspendTree(std::uint32_t root, std::int64_t createTime, Timeline* timing) = 0;
  virtual std::vector<std::uint32_t> suspendMore(std::uint32_t root, std::int64_t createTime,
                                                 const std::vector<std::uint32_t>& frozen) = 0;
};

// The opener stopped the moment its break names it.
class OpenerStop {
 public:
  virtual ~OpenerStop() = default;
  // Stops one process at once; true when the stop was sent.
  virtual bool hold(std::uint32_t pid) = 0;
  // Begins holding a process the stop took (pid and creation time), beside the decision on it;
  // none by default (a stop a freeze without holds follows).
  virtual void holdStopped(std::uint32_t /*pid*/, std::int64_t /*ct*/) {}
  // Resumes the process of that creation time only (0: unknown, any).
  virtual void resume(std::uint32_t pid, std::int64_t ct) = 0;
  // Whether every thread of the process is stopped (a process that is gone counts as stopped).
  virtual bool stopped(std::uint32_t pid) = 0;
};

// What the hand-off reads of a process.
class OpenerFacts {
 public:
  virtual ~OpenerFacts() = default;
  virtual std::int64_t createTime(std::uint32_t pid) = 0;  // 0 when unknown
  virtual std::string imagePath(std::uint32_t pid) = 0;    // "" when unreadable
};

// What the alert about a bait held open reads and raises.
class HeldOpenAlerts {
 public:
  virtual ~HeldOpenAlerts() = default;
  virtual std::optional<config::State> loadState() = 0;
  virtual std::optional<std::string> baitOf(std::string_view path) = 0;
  // The say-once limiter.
  virtual bool once(const std::string& key, std::chrono::nanoseconds window) = 0;
  virtual Result<alerts::Alert> systemAlert(std::string_view kind, std::string_view tier, std::string_view title,
                                            std::string_view summary, std::vector<alerts::BaitHit> hits) = 0;
};

// Told of every open the watcher reports (the event-log road names vanished reads with it).
class OpenSeen {
 public:
  virtual ~OpenSeen() = default;
  virtual void sawOpen(std::uint32_t pid, const std::string& bait) = 0;
};

// The service's log, and its guard around a task.
class HandoffService {
 public:
  virtual ~HandoffService() = default;
  virtual void log(const std::string& line) = 0;
  // Runs fn under the job name on the caller's thread; a crash is logged and swallowed.
  virtual void safe(std::string_view job, const std::function<void()>& fn) = 0;
};

// Bait upkeep's part in a bait held open.
class HeldOpenUpkeep {
 public:
  virtual ~HeldOpenUpkeep() = default;
  // The bait lies in a fake profile the browser took as its own.
  virtual bool tookProfile(const std::string& path, const config::State* state) = 0;
  virtual void moveCrowdedProfiles() = 0;
  // The bait's decoy waits to retire and every holder is its real app.
  virtual bool retiringFor(const std::string& path, const std::vector<std::uint32_t>& pids) = 0;
};

// What the hand-off is made with; Server fills it, tests steer a seam by putting their own in.
struct HandoffDeps {
  std::reference_wrapper<InstantDecisions> decisions;
  std::reference_wrapper<FullDecisions> full;
  std::reference_wrapper<InstantClaims> claims;
  std::reference_wrapper<TreeFreeze> freeze;
  std::reference_wrapper<OpenerStop> stop;
  std::reference_wrapper<OpenerFacts> facts;
  std::reference_wrapper<HeldOpenAlerts> heldOpen;
  std::reference_wrapper<OpenSeen> seen;
  std::reference_wrapper<HandoffService> service;
  // Null: no bait upkeep, nothing of it applies to a bait held open.
  HeldOpenUpkeep* upkeep = nullptr;
  // How long a later open waits for its process's first decision.
  std::chrono::nanoseconds heldWait = std::chrono::seconds(5);
  // How long a frozen opener let go of is watched for its pending stop to take effect.
  std::chrono::nanoseconds stoppedWithin = std::chrono::seconds(1);
};

class Handoff {
 public:
  explicit Handoff(HandoffDeps deps);
  // Stop(), then joins the alert tasks still running.
  ~Handoff();
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // ---- the watcher's callbacks ----
  void onOpen(const std::string& path, const Time& at, instant::Intent intent, const instant::Pids& pids);
  void onGhost(const std::string& path, const Time& at, instant::Intent intent, const instant::Pids& pids);
  void onBlocked(const std::string& path, const instant::Pids& pids);
  std::uint32_t suspect(const std::string& path, const instant::Pids& pids);
  // The opener stopped the moment its break names it, and let go once its break is handled
  // unless a decision froze it.
  bool onHold(const std::string& path, std::uint32_t pid);
  void onLet(const std::string& path, std::uint32_t pid);

  // Decides one open of one process; true when it ended frozen.
  bool decideOpenOp(const std::string& path, detect::Op op, const Time& at, std::uint32_t pid);

  openHolds& holds() { return holds_; }

  // Ends the hand-off's waits, now and from now on: an open waiting for its process's first
  // decision is let go, and a let-go opener is no longer watched. Does not wait.
  void Stop() { ending_.request_stop(); }

 private:
  bool decideOpenHeld(const std::string& path, detect::Op op, const Time& at, std::uint32_t pid);
  // key: the opener, as its decision began.
  bool decideOpenAlone(const std::string& path, detect::Op op, const Time& at, holdKey key);
  holdKey keyOf(std::uint32_t pid);
  void task(std::string job, std::function<void()> fn);
  // The timeline of a stopped opener's road; null when it was not stopped at its break.
  std::shared_ptr<Timeline> timingOf(std::uint32_t pid);
  void markFrozen(std::uint32_t pid);

  // An opener stopped at its break: breaks of it not yet handled, whether a decision froze it.
  struct stoppedOpener {
    int breaks = 0;
    std::int64_t ct = 0;  // read once its first stop was sent
    bool frozen = false;
    std::shared_ptr<Timeline> timing;
  };

  InstantDecisions& decisions_;
  FullDecisions& full_;
  InstantClaims& claims_;
  TreeFreeze& freeze_;
  OpenerStop& stop_;
  OpenerFacts& facts_;
  HeldOpenAlerts& heldOpen_;
  OpenSeen& seen_;
  HandoffService& service_;
  HeldOpenUpkeep* upkeep_;  // null: none
  std::chrono::nanoseconds heldWait_, stoppedWithin_;
  openHolds holds_;
  std::mutex stoppedMu_;
  std::map<std::uint32_t, stoppedOpener> stopped_;
  std::stop_source ending_;
  engine::Tasks tasks_{kAlertTasks};  // last: joined before the rest goes
};

// Wires a watcher's callbacks to the hand-off.
void Wire(instant::Watcher& w, Handoff& h);

}  // namespace veq::service
