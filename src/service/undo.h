// The service's side of ransomware undo: copies taken and pruned on a schedule and when the
// settings change, VEQ's copies watched every minute, the copy from before a catch held, one more
// copy after a catch that isn't ransomware, the turn-off noticed, and the health line.
//   UndoJobs jobs(deps);
//   tasks.emplace_back([&] { jobs.loop(stop); });  // reload: jobs.noticeOff(cfg); jobs.kick();
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "base/timex.h"
#include "base/workers.h"
#include "config/config.h"
#include "platform/memory.h"
#include "service/route.h"
#include "undo/journal.h"
#include "undo/system.h"

namespace veq::service {

// The ids of the alerts handled, kept for the service's life: one is added at a catch, among the
// catch's short-lived work, so they live in a heap of their own (mixed into the general heap,
// they would keep the pages that work freed from going back to the system). An id as short as the
// service's own (20 characters) takes 24 bytes in one sorted block, not a tree node and a text of
// its own (96 bytes): a thousand catches, each remembered twice, take about 50 KiB, not 190.
class AlertIDs {
 public:
  bool contains(std::string_view id) const;
  // False when it was in already.
  bool insert(std::string_view id);
  std::size_t size() const { return short_.size() + long_.size(); }

  struct Kept {
    static platform::RecordHeap& Heap();
  };

 private:
  // An id of fewer than 24 characters, the rest of its room zeros.
  using shortID = std::array<char, 24>;
  static std::optional<shortID> shortOf(std::string_view id);
  using text = std::basic_string<char, std::char_traits<char>, platform::RecordAlloc<char, Kept>>;
  struct byText {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a < b; }
  };
  std::vector<shortID, platform::RecordAlloc<shortID, Kept>> short_;  // sorted
  std::set<text, byText, platform::RecordAlloc<text, Kept>> long_;    // the longer ones
};

struct UndoDeps {
  // Shadow copies; unset: the Windows layer.
  undo::System* sys = nullptr;
  // The settings in force; none before the first load.
  std::function<std::optional<config::Config>()> settings;
  // Raises an alert of the service's own (saved and told; a failure is the engine's to log).
  std::function<void(std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary)>
      alert;
  std::function<void(const std::string&)> log;
  // Runs a job so that a crash in it is logged and swallowed.
  std::function<void(std::string_view job, const std::function<void()>&)> safe;
  // Unset: the wall clock.
  std::function<Time()> now;
  // The loop's first wait, its maintenance and its tripwire periods.
  std::chrono::nanoseconds FirstWait = std::chrono::minutes(2), MaintainEvery = std::chrono::minutes(30),
                           WatchEvery = std::chrono::minutes(1);
  // Waits for the undo lock: maintenance and the after-catch copy.
  std::chrono::milliseconds MaintainLockWait = std::chrono::seconds(30), CatchLockWait = std::chrono::seconds(60);
};

class UndoJobs {
 public:
  explicit UndoJobs(UndoDeps deps);
  // Waits for the after-catch copies still running.
  ~UndoJobs();
  // Waits for the after-catch copies asked for and starts no more; those waiting for the undo
  // lock give up. The holds go on.
  void stop();
  UndoJobs(const UndoJobs&) = delete;
  UndoJobs& operator=(const UndoJobs&) = delete;

  // Maintenance after the first wait, then every 30 min and at each kick; the tripwire every
  // minute. Returns when `stop` fires, at once where shadow copies can't be used.
  void loop(std::stop_token stop);
  // Asks the loop for a maintenance pass now; a pass already asked for absorbs it.
  void kick();
  // One maintenance pass: holds not stored yet, the journal, the tripwire, pruning, a copy when
  // due and the disks' figures; with undo off, the copies left are still pruned and watched.
  // Its wait for the undo lock ends on `stop`.
  void maintain(std::stop_token stop = {});
  // The tripwire: VEQ's copies that vanished. Skipped while another undo job runs.
  void watch();
  // Remembers whether undo is on; raises the turned-off alert on a change from on to off.
  void noticeOff(const config::Config& cfg);
  // After an alert is saved: holds the copy from before a catch, and takes one more copy after a
  // catch that doesn't write (at most one an hour).
  void onAlert(const alerts::Alert& a);
  // The "Ransomware undo" line of the health check, when undo is on.
  void health(const HealthReport& add);

 private:
  undo::System& sys();
  Time now() const;
  void log(const std::string& line) const;
  std::optional<config::Config> undoOn();
  void take(const undo::Held& lock, const config::Config& cfg, const std::string& why);
  void watchLocked();
  void holdAgain();
  void catchCopy(config::Config cfg, std::string alertID);

  UndoDeps d;
  std::mutex jobMu;  // one undo job of this process at a time; before the undo lock, always
  std::mutex seenMu;
  AlertIDs seen;    // alerts handled: their hold is stored (or there was nothing to hold)
  std::map<std::string, alerts::Alert> unheld;  // alerts whose hold could not be stored yet
  AlertIDs copied;  // alerts an after-catch copy was started for
  std::mutex kickMu;
  std::condition_variable_any kickCv;
  bool kicked = false;
  std::stop_source stop_;  // stop(): the after-catch copies' waits end
  std::mutex copiesMu;
  std::unique_ptr<Workers> copies;  // the after-catch copies, one at a time; none once stopped
};

}  // namespace veq::service
