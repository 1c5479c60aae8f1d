// The service's intake of bait accesses from the Security log: the subscription that resumes
// after the saved bookmark, the router that offers each event to the traps and recorders that own
// it, admits the rest as accesses to baits (by path, shadow copy or file ID), queues each admitted
// access behind the earlier ones of its process and hands it to the engine's decision; the
// file-ID index of the bait files, and the opens the instant watcher saw.
//   service::Router r(engine, service::RouteDeps{...});
//   r.subscribeLoop(stop);             // a task: subscription and router until stop
//   r.startRouting(done);              // from now on admitted accesses reach the engine
//   r.endRouting();                    // at the stop: nothing reaches the engine after it
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "config/state.h"
#include "detect/detect.h"
#include "evtlog/evtlog.h"
#include "paths/paths.h"
#include "safefile/safefile.h"
#include "service/queue.h"
#include "service/shadow.h"

namespace veq::service {

inline constexpr std::string_view kSecurityQuery =
    "*[System[EventID=4663 or EventID=4657 or EventID=4698 or EventID=4699 or (EventID=4656 and "
    "band(Keywords,4503599627370496))]]";
inline constexpr std::size_t kMaxIndex = 4096;
inline constexpr std::size_t kMaxNotBait = 4096;
// How long an open seen and a name found to be no bait are remembered.
inline constexpr std::chrono::seconds kRouteMemory{60};

// A former file of a bait path: its ID, where it is now (or a note), whether it still exists.
struct FormerCopy {
  std::string FileID;
  std::string Where;
  bool Exists = false;
};

// Reports one health-list item.
using HealthReport = std::function<void(const std::string& name, bool ok, const std::string& detail)>;

// The bait a path is another name of, or whether that name is gone.
struct BaitLookup {
  std::string bait;  // "" when none
  bool gone = false;
};

// The engine's side of the event-log road.
class RouteEngine {
 public:
  virtual ~RouteEngine() = default;
  // The engine knows the path as a bait file.
  virtual bool isBait(std::string_view path) = 0;
  // The decision on one admitted access; on the router's queue, one access of a process at a time.
  virtual void decide(detect::Access a) = 0;
  // Raises the "audit-disabled" alert.
  virtual void auditAlert() = 0;
};

// The traps and recorders the router offers each event to before it is taken as an access, and
// their lines of the health check.
class RouteNeighbours {
 public:
  virtual ~RouteNeighbours() = default;
  virtual void noteRegistry(const evtlog::Event& e) = 0;                          // Defender watch
  virtual bool heardElevation(std::stop_token stop, const evtlog::Event& e) = 0;  // admin-prompt trap
  virtual bool noteFile(const evtlog::ObjectAccess& a) = 0;                       // Defender watch
  virtual bool clientAudit(const evtlog::ObjectAccess& a) = 0;                    // chat-client watch
  virtual bool recordAudit(const evtlog::ObjectAccess& a) = 0;                    // flight recorder
  virtual bool isRecorderFolder(const std::string& folderLower) = 0;              // flight recorder
  // The admin-prompt trap's and the Defender watch's health lines.
  virtual void health(bool startup, const HealthReport& report) = 0;
};

// What the router asks of the service and its neighbours.
struct RouteDeps {
  std::function<void(const std::string& line)> log = [](const std::string&) {};
  // Called once, after the first subscription was made.
  std::function<void()> listening = [] {};
  // A bounded stat (the file safety checks' by default); why "it isn't there" when the name is gone.
  std::function<safefile::StatResult(const std::string& path, std::chrono::nanoseconds limit)> stat;
  std::function<Result<DriveMap>()> shadowDrives;  // unset: the system's
  std::function<safefile::FileID(std::string_view path)> fileID = safefile::ID;
  std::function<safefile::FileID(std::string_view path)> baitID = safefile::BaitID;
  std::function<std::optional<safefile::Attrs>(std::string_view path)> fileAttrs = safefile::FileAttrs;
  std::function<paths::Where(std::string_view id, std::string_view onDrive)> whereIs = paths::WhereIs;
  std::function<Time()> now = [] { return Now(); };
  // Null: no neighbour takes an event, and none has a health line.
  RouteNeighbours* neighbours = nullptr;
  // Switches success auditing of the File System subcategory on when off; true when it was off.
  // Unset: the system's.
  std::function<Result<bool>()> ensureAudit;
  // ---- the subscription's waits ----
  std::chrono::nanoseconds retryAfter = std::chrono::seconds(5);
  std::chrono::nanoseconds resubscribeAfter = std::chrono::seconds(2);
  // How long an admitted read whose name had vanished waits for the watcher's open to name it.
  std::chrono::nanoseconds lateWait = std::chrono::milliseconds(800);
};

class Router {
 public:
  Router(RouteEngine& engine, RouteDeps deps);
  // endRouting()
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Keeps one Security-log subscription alive and routes its events, one at a time in log order,
  // until stop. Returns when both the subscription and the router have ended.
  void subscribeLoop(std::stop_token stop);
  // Routes one event's XML, read by the subscription at heardAt (monotonic ns; 0: untimed).
  void heard(std::stop_token stop, const std::string& xml, std::int64_t heardAt = 0);
  // Takes one access on the caller's thread (the subscription's): admitted and queued at once
  // once routing started; before that it waits, in order, for the start (at most 1024; a further
  // one waits until stop). False once routing ended or stop came first.
  bool take(detect::Access a, std::stop_token stop);
  // Makes the queue and routes what waited, in order. After `done` (the end of the service) no
  // queued access reaches the engine.
  void startRouting(std::stop_token done);
  // Stop(), then the queue's workers are joined (what still waits is decided unless `done` has
  // fired): no access reaches the engine after it.
  void endRouting();
  // The admission; may set Path, Alias and Shadow.
  bool admitAudited(detect::Access& a);
  // For an admitted read whose name had vanished: the bait this pid opened within 10 s, waited
  // for until lateWait passes or Stop.
  bool lateAlias(detect::Access& a);
  // Ends the router's waits and its routing, now and from now on. Waits at most for an admission
  // under way, never for the queue.
  void Stop();
  // The instant watcher saw this process open the bait.
  void sawOpen(std::uint32_t pid, const std::string& bait);
  // For the minute's upkeep: forgets the opens seen and the names found to be no bait over a
  // minute ago (otherwise they go only at the next open, or the next such name past the table's
  // room), so that the last catches leave nothing behind here. The entries still kept.
  std::size_t ForgetOld();
  // The opens and names still remembered, none forgotten by the asking (tests).
  std::size_t Remembered();
  void indexBaitFiles(const config::State& state);
  std::vector<FormerCopy> formerCopies(const std::string& bait);
  BaitLookup baitFor(const std::string& path);
  // Stores the subscription's bookmark (when it names a position) and the heartbeat.
  void saveBookmark();
  // The health check's "File auditing" line (not ok while the Security log can't be watched;
  // auditing switched back on when off, outside the start-up check that also raises the
  // "audit-disabled" alert), then the traps' lines.
  void detectionHealth(bool startup, const HealthReport& report);
  // The file-ID index: id to bait path (the host's FileID reads it).
  std::optional<std::string> baitOfID(const std::string& id);
  // The file ID the index holds for a bait path, whatever the case of its letters.
  std::optional<std::string> fileIDOf(std::string_view baitPath);

 private:
  // Forgets the opens seen over kRouteMemory before `t`; under mu.
  void forgetOpensBefore(Time t);
  struct openSeen {
    std::string bait;
    Time at;
  };
  Time now();
  std::optional<std::string> baitFileID(const config::BaitFile& f);
  void subscribeOnce(std::stop_token stop, const std::function<void(const std::string&)>& put, bool& first);
  // Admission, then the queue; under routeMu.
  void admitAndQueue(detect::Access a);
  // The work of one queued access: named when its name had vanished, then decided.
  void decideQueued(detect::Access a);

  RouteEngine& engine_;
  RouteDeps d;
  std::shared_ptr<void> checks;  // the file safety checks the stat uses when none is given
  ShadowMap shadows;
  std::mutex mu;  // sub, blind, baitIDs, notBait, opens; never held across a look, sleep or log write
  evtlog::Subscription* sub = nullptr;
  std::string blind;  // why the Security log can't be watched now; "" while it is
  std::map<std::string, std::string> baitIDs;
  std::map<std::string, Time> notBait;
  std::map<std::uint32_t, openSeen> opens;
  std::condition_variable_any opened;  // an open was seen (under mu)
  std::stop_source stop_;

  std::mutex routeMu;  // the queue's use by take, and the accesses taken before the start
  std::condition_variable_any routeCv;
  std::deque<detect::Access> early_;
  enum class Routing { Waiting, Routing, Stopped } routing_ = Routing::Waiting;
  std::unique_ptr<Dispatcher> queue_;  // made by startRouting; its workers run decideQueued
};

}  // namespace veq::service
