// The instant-freeze hand-off: the instant watcher's callbacks as the service answers them. The
// engine decides at once whether to freeze an opener of a guarded bait, the service freezes its
// tree and starts the full decision in a task; later opens by the same process wait up to 5 s
// for that first decision when the watcher keeps them paused for it.
//   service::Handoff h(service::HandoffDeps{...});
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

// What the hand-off asks of the engine and the service; Server fills it, tests steer it.
struct HandoffDeps {
  // ---- the engine ----
  std::function<engine::InstantAnswer(std::uint32_t pid, std::string_view path, detect::Op op)> decide;
  // The processes to freeze for the reader of that creation time (0: unknown).
  std::function<engine::rootList(std::uint32_t pid, std::int64_t ct)> roots;
  std::function<void(const std::vector<std::uint32_t>& pids)> claimAll;
  std::function<void(std::uint32_t pid)> unclaim;
  std::function<void(std::uint32_t pid, std::string path, detect::Op op, Time at, std::vector<std::uint32_t> frozen)>
      handleOpen;
  std::function<void(std::uint32_t pid, const std::string& why)> noteEvasion;
  std::function<void(detect::Access a)> handleAccess;
  std::function<std::uint32_t(std::string_view path, const std::vector<std::uint32_t>& pids)> sweepSuspect;
  std::function<std::uint32_t(std::string_view path, const std::vector<std::uint32_t>& pids)> hostSuspect;
  std::function<std::optional<std::string>(std::string_view path)> isBait;
  std::function<Result<alerts::Alert>(std::string_view kind, std::string_view tier, std::string_view title,
                                      std::string_view summary, std::vector<alerts::BaitHit> hits)>
      systemAlert;
  // ---- the service ----
  // The root's creation time (0: unknown) keeps a pid another process took from being frozen.
  // Stamps the timeline, when given, as ProcessControl::SuspendTree does.
  std::function<procinfo::TreeResult(std::uint32_t root, std::int64_t createTime, Timeline* timing)> suspendTree;
  std::function<std::vector<std::uint32_t>(std::uint32_t root, std::int64_t createTime,
                                           const std::vector<std::uint32_t>& frozen)>
      suspendMore;
  std::function<std::int64_t(std::uint32_t pid)> createTime;
  std::function<std::string(std::uint32_t pid)> imagePath;  // "" when unreadable
  std::function<std::optional<config::State>()> loadState;
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // Runs fn guarded under the job name (a crash is logged and swallowed), on the caller's thread.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  std::function<void(const std::string& line)> log;
  std::function<void(std::uint32_t pid, const std::string& path)> sawOpen;
  // ---- bait upkeep (its own part; unset: nothing of it applies) ----
  // The bait lies in a fake profile the browser took as its own.
  std::function<bool(const std::string& path, const config::State* state)> tookProfile;
  std::function<void()> moveCrowdedProfiles;
  // The bait's decoy waits to retire and every holder is its real app.
  std::function<bool(const std::string& path, const std::vector<std::uint32_t>& pids)> retiringFor;
  // ---- the opener stopped the moment it is named ----
  // Stops one process at once; true when the stop was sent.
  std::function<bool(std::uint32_t pid)> hold;
  // Runs `resume` unless a decision owns the process now (the engine's claims); unset: runs it.
  std::function<void(std::uint32_t pid, const std::function<void()>& resume)> letGo;
  // Resumes the process of that creation time only (0: unknown, any).
  std::function<void(std::uint32_t pid, std::int64_t ct)> resume;
  // Whether every thread of the process is stopped (a process that is gone counts as stopped).
  std::function<bool(std::uint32_t pid)> stopped;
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
  void Stop() { stop_.request_stop(); }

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

  HandoffDeps d;
  openHolds holds_;
  std::mutex stoppedMu_;
  std::map<std::uint32_t, stoppedOpener> stopped_;
  std::stop_source stop_;
  engine::Tasks tasks_{kAlertTasks};  // last: joined before the rest goes
};

// Wires a watcher's callbacks to the hand-off.
void Wire(instant::Watcher& w, Handoff& h);

}  // namespace veq::service
