// The running service: its entry, the control handler, the service record `Server` (which owns
// the engine and its host), its start and stop order, reload, the main loop, the guarded runner, the say-once
// limiter and status publishing.
//   service::Options so; so.Version = version;
//   return service::Run(console, std::move(so));
#pragma once

#include <atomic>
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
#include <thread>
#include <vector>

#include "activity/activity.h"
#include "alerts/alerts.h"
#include "base/error.h"
#include "base/runner.h"
#include "base/timex.h"
#include "config/config.h"
#include "config/secrets.h"
#include "config/state.h"
#include "detect/detect.h"
#include "engine/engine.h"
#include "engine/ops.h"
#include "service/activity_host.h"
#include "service/companion.h"
#include "service/component.h"
#include "service/engine_host.h"
#include "logx/logx.h"
#include "service/upkeep.h"
#include "service/updates.h"
#include "service/handoff.h"
#include "service/neighbours.h"
#include "service/queue.h"
#include "service/route.h"
#include "service/undo.h"

namespace veq::razariraz {
class Shield;
struct ShieldOptions;
}  // namespace veq::razariraz

namespace veq::netguard {
class Guard;
}

namespace veq::service {

class FileChecks;
class InstantGuard;
class Recorders;
class Elevation;
class DefenderWatch;
class ClientWatch;
class MinerTrap;
struct MinerDeps;
class ClipboardHost;
struct ClipboardDeps;
class HoldKeeper;

inline constexpr std::string_view kServiceName = "Tessivar";

// Control codes the handler understands.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;
inline constexpr std::uint32_t kControlTestPending = 128;
inline constexpr std::uint32_t kControlHoldsChanged = 129;

// Service states and accepted controls as the handler reports them.
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kAcceptRunning = 1 + 4 + 8;  // stop, shutdown, parameter change

// What reaches the main loop from the handler.
enum class Signal { SettingsChanged = 0, TestPending = 1 };

// A queue of a fixed capacity whose puts never wait; a put on a full queue is dropped.
class SignalQueue {
 public:
  explicit SignalQueue(std::size_t capacity = 4) : capacity(capacity) {}
  bool TryPut(Signal s);
  std::optional<Signal> TryTake();
  // Called after every put (the main loop's wake-up); set before the loop runs.
  void OnPut(std::function<void()> fn);

 private:
  std::mutex mu;
  std::deque<Signal> items;
  std::size_t capacity;
  std::function<void()> wake;
};

// ---- control handler ----

struct ServiceStatus {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t WaitHint = 0;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ChangeRequest {
  std::uint32_t Cmd = 0;
  ServiceStatus Current;
};

// The service side of the service control manager: statuses out, change requests in.
class ControlLink {
 public:
  virtual ~ControlLink() = default;
  virtual void SetStatus(const ServiceStatus& status) = 0;
  // The next change request, waiting at most `wait`; none when none came.
  virtual std::optional<ChangeRequest> NextRequest(std::chrono::milliseconds wait) = 0;
};

// What the handler drives: the service record, or a test's stand-in.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual Status run(std::stop_token ctx, SignalQueue* signals) = 0;
  // True once ready has closed, waiting at most `wait`.
  virtual bool waitReady(std::chrono::nanoseconds wait) = 0;
  // The work of control 129 (runs as its own task).
  virtual void afterRelease() = 0;
  // Releases every hold.
  virtual void releaseHolds() = 0;
  virtual void Logf(const std::string& line) = 0;
};

struct HandlerTimes {
  std::chrono::nanoseconds ReadyWait = std::chrono::seconds(25);
  std::chrono::nanoseconds StopWait = std::chrono::seconds(15);
};

// The control handler: reports the statuses, runs the service beside itself and answers the
// controls. Gives the exit code (0 or 1).
int Execute(ControlLink& link, Runnable& svc, HandlerTimes times = {});

// ---- the service record ----

struct Options {
  std::string Version = "dev";
  // What the other subsystems do for the engine's host; unset: the service's own.
  std::shared_ptr<HostNeighbours> neighbours;
  // Given each component as it is registered, may give one to drive in its place (tests watch
  // the order with it); none: the component as built.
  std::function<std::unique_ptr<Component>(Component&)> tuneComponent;
  // The say-once clock, also the one that ages the pending self-test; unset: the wall clock.
  std::function<Time()> now;
  // The file checks of the host operations; unset: made for the service's own programs.
  std::shared_ptr<FileChecks> files;
  // Writes the public status file; unset: config::SavePublic.
  std::function<Status(const config::Public&)> writePublic;
  std::chrono::nanoseconds ListenWait = std::chrono::seconds(10);
  // The main loop's tickers.
  std::chrono::nanoseconds Tick5 = std::chrono::minutes(5), Tick1 = std::chrono::minutes(1),
                           Tick30 = std::chrono::minutes(30);
  // Bait upkeep's neighbours; unset ones are the service's own or its subsystems'.
  UpkeepOptions Upkeep;
  // ---- the person's desktop and phone ----
  // The command program started in sessions; empty: veq.exe beside this program, else itself.
  std::string CliExe;
  // How long the window check waits for its helper's answer.
  std::chrono::nanoseconds WindowCheckWait = std::chrono::milliseconds(1500);
  // The companion app and the phone sender; none: the app started in the sessions and the
  // configured channel's sender.
  std::shared_ptr<CompanionApp> app;
  std::shared_ptr<Phone> phone;
  // The phone retries' waits; false when stop came first. Unset: a wait that stop cuts short.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> phoneWait;
  // ---- event routing and the instant hand-off ----
  // Changes what the hand-off asks (tests put a seam of their own in, often over the service's
  // own: the engine's answer steered); unset: as built.
  std::function<void(HandoffDeps&)> tuneHandoff;
  // Changes what the router asks; unset: as built.
  std::function<void(RouteDeps&)> tuneRoute;
  // Given the engine's side of the event-log road, gives the one the router asks in its place
  // (tests watch the admission with it); unset: the engine's.
  std::function<RouteEngine&(RouteEngine& own)> tuneRouteEngine;
  // ---- the DNS filter ----
  // Changes its set-up (tests give it a port, lookups and a DNS client of their own); unset: as built.
  std::function<void(razariraz::ShieldOptions&)> tuneShield;
  // Changes the miner trap's set-up (tests give it ports and an owner lookup); unset: as built.
  std::function<void(MinerDeps&)> tuneMiner;
  // Changes the clipboard bait's set-up (tests); unset: as built.
  std::function<void(ClipboardDeps&)> tuneClipboard;
  // ---- ransomware undo ----
  // Shadow copies; unset: the Windows layer.
  undo::System* UndoSystem = nullptr;
  // Changes the undo jobs' waits and neighbours (tests); unset: as built.
  std::function<void(UndoDeps&)> tuneUndo;
  // ---- updates and the learning notice ----
  // Changes the update jobs' clock, updater and launcher (tests); unset: as built.
  std::function<void(UpdateJobs&)> tuneUpdates;
};

using engine::AdapterResult;
using engine::Ancestor;
using engine::Case;
using engine::StateChange;
using engine::TestRequest;
using engine::WindowAnswer;


class Server : public Runnable {
 public:
  Server(bool console, Options opts);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts everything, runs the main loop until ctx fires, stops everything. An error only when
  // the start failed.
  Status run(std::stop_token ctx, SignalQueue* signals) override;
  // Loads settings, secrets and state and configures every part; one at a time.
  Status reload();
  void markListening();
  bool waitReady(std::chrono::nanoseconds wait) override;
  void afterRelease() override;
  void releaseHolds() override;

  // Runs fn on this thread; a crash in it is logged "PANIC in <job>: ..." and swallowed.
  void safe(std::string_view job, const std::function<void()>& fn);
  // The say-once limiter: true (and stamped now) unless the key was stamped within the window.
  bool once(const std::string& key, std::chrono::nanoseconds window);
  void publish();
  void publishSoon();

  std::optional<config::Config> settings();
  // The update loop's and the learning notice's host, from this record.
  UpdateJobs updateJobs();

  void Logf(const std::string& line) override;
  // Fires when the teardown begins: the waits of the service's own work end on it.
  std::stop_token stopping() const { return stopping_.get_token(); }

  // The collaborators the record owns, each for one role, for its tests and benchmarks; all are
  // made with the record and end in its teardown (not to be asked for once that began).
  struct Roles {
    engine::Engine& engine;
    // The engine's host: one object per role (process facts and control, storage, telling, ...).
    EngineHost& host;
    // Event routing and the instant hand-off (core.cpp).
    Router& router;
    Handoff& handoff;
    instant::Watcher& watcher;
    // The DNS filter and the one DNS listener (shield_host.cpp).
    razariraz::Shield& shield;
    // The admin-prompt trap and the Defender watch (traps.cpp).
    Elevation& elevation;
    DefenderWatch& defender;
    // The chat-client watch (client_host.cpp).
    ClientWatch& clients;
    // The activity log and the weekly summary (activity_host.cpp).
    Activity& activity;
    ClipboardHost& clipboard;
    // The companion app's icon (companion.cpp).
    Tray& tray;
    service::Upkeep& upkeep;
    // What could not be saved yet (unsaved.cpp), and the holds across restarts (hold_keeper.cpp).
    UnsavedSaves& unsaved;
    HoldKeeper& holds;
  };
  Roles roles();

 private:
  void markReady();
  void publishStep();
  // Saves again what the host could not save; publishes when anything was saved.
  void retrySaves();
  void mainLoop(std::stop_token ctx, SignalQueue* signals);
  // Without a control link (a console run): holds let go of as their records go, and the settings
  // reloaded when their file changed.
  void consoleLook();
  static std::string configStamp();
  std::string consoleStamp_;
  void stopOrder();
  // Ends every owned member that runs work of its own, in one stated order (the destructor).
  void teardown();
  // The phone channel when one is set up and on.
  std::optional<config::PhoneConfig> phoneChannel();

  bool console;
  Options opts;
  std::stop_source stopping_;
  Status claimed_;  // the data folder's claim, made before anything was written there
  std::shared_ptr<logx::Logger> log;
  // The network containment in force (the engine's blocks and isolation, the health's count).
  std::shared_ptr<netguard::Guard> guard_;
  // What the other subsystems do for the host; set once they are made.
  std::shared_ptr<HostNeighbours> neighbours_;
  std::shared_ptr<HostNeighbours> ownNeighbours();
  std::unique_ptr<engine::Engine> eng;
  std::unique_ptr<service::Upkeep> upkeep_;
  UpkeepOptions upkeepOptions();

  // ---- the start's steps before the components ----
  void enablePrivileges();
  void harden();
  // What the start leaves behind before its components start.
  void takeOver();
  // ---- the construction's steps (server.cpp) ----
  // This program, and the command program started in sessions; gives the one the file checks
  // count as the system's own.
  std::string findPrograms();
  void initDesk();
  void noteStateTroubles();
  void startPublisher();

  // ---- the components (components.cpp): one ordered list, started and reloaded in order,
  // stopped in reverse ----
  enum class StartAt { BeforeReady, AfterReady };
  struct Registered {
    StartAt at;
    Component* c;
  };
  void registerComponents();
  template <class C>
  C& add(StartAt at, std::unique_ptr<C> c);
  void startComponents(StartAt at, const Starting& s);
  void tickComponents(Tick t);
  std::vector<std::unique_ptr<Component>> owned_;
  std::vector<Registered> components_;
  InstantGuard* instantGuard_ = nullptr;  // the bait files' guard, handed them again by upkeep

  // ---- event routing and the instant hand-off (core.cpp); the watcher goes before the others ----
  void initWatchers();
  void initRouter();
  void initHandoff();
  void initShield();
  void initMiner();
  // The flight recorder and the network record (core.cpp).
  void initRecorders();
  std::unique_ptr<Recorders> recorders_;
  // What the router asks of the engine and the neighbours (core.cpp).
  struct RouteSeams;
  std::shared_ptr<RouteSeams> routeSeams_;
  std::unique_ptr<Router> router_;
  // What the hand-off asks of the engine, the host, the record and upkeep (core.cpp).
  struct InstantSeams;
  std::shared_ptr<InstantSeams> instantSeams_;
  std::unique_ptr<Handoff> handoff_;
  std::unique_ptr<instant::Watcher> watch_;
  std::unique_ptr<UndoJobs> undo_;
  void initUndo();
  std::string cliExe_, selfExe_;
  // Its summary goes out on the host's phone tasks: it ends after the host.
  std::unique_ptr<Activity> activity_;
  std::unique_ptr<Tray> tray_;

  std::mutex mu;  // cfg, secrets, said
  std::optional<config::Config> cfg;
  std::optional<config::Secrets> secrets;
  std::map<std::string, Time> said;
  void sweepTemporaries();

  std::mutex reloadMu;  // reloads run one at a time

  std::mutex signalMu;  // ready and listening
  std::condition_variable_any signalCv;
  bool ready = false, listening = false;

  std::mutex pubMu;
  alerts::Tally tally_;  // the published counts' reads of the stored alerts
  std::atomic<bool> pubQueued{false};
  std::mutex pubWakeMu;
  std::condition_variable_any pubWakeCv;
  std::jthread publisher;

  std::mutex loopMu;  // the main loop's wake-up
  std::condition_variable_any loopCv;
  std::vector<std::jthread> tasks;  // started at start; they end with the service
  // What the host could not save, saved again by the retries; and the holds, which keep the
  // processes whose entry waits to be saved.
  std::unique_ptr<UnsavedSaves> unsaved_;
  std::unique_ptr<HoldKeeper> holds_;
  std::unique_ptr<Coalescer> retries_;
  static constexpr std::chrono::seconds kRetryEvery{5};
  static constexpr std::chrono::seconds kConsoleLook{1};
  // The health pass and the 5-minute upkeep, one run at a time beside the main loop.
  static constexpr unsigned kStartupPass = 1, kPass = 2, kFiveMinute = 4;
  std::unique_ptr<Coalescer> upkeepRuns_;
  void upkeepRun(unsigned flags);

  // ---- the engine's host (engine_host.cpp, engine_roles.cpp, notify.cpp, window_check.cpp); made before the
  // engine, ended after it ----
  std::unique_ptr<EngineHost> host_;
  // ---- the DNS filter (shield_host.cpp); its tasks read the settings, the log and the say-once
  // limiter, so it goes before them ----
  std::unique_ptr<razariraz::Shield> shield_;
  // ---- the miner trap (shield_host.cpp); its pool's tasks reach the engine, so it goes first ----
  std::unique_ptr<MinerTrap> miner_;
  // ---- the clipboard bait (clipboard_host.cpp); its helpers' catches go to the engine ----
  void initClipboard();
  std::unique_ptr<ClipboardHost> clip_;
  // ---- the admin-prompt trap and the Defender watch (traps.cpp); made before the recorders,
  // whose trace session carries the watch's tap ----
  void initTraps();
  std::unique_ptr<Elevation> elev_;
  std::unique_ptr<DefenderWatch> defender_;
  // ---- the chat-client watch (client_host.cpp); its look tasks reach the engine ----
  std::unique_ptr<ClientWatch> client_;
};

// The entry of `veq service run`.
Status Run(bool console, Options opts);

}  // namespace veq::service
