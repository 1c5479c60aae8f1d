// The admin-prompt trap in the service: the Security-log events of the trap (a write to a hijack
// point, a reach into the look-alike "Windows " folder, a scheduled task made or deleted) become
// catches handed to the engine; the trap stays armed in every loaded hive, its look-alike folder
// stays in place, and the engine gets its two look-ups (who wrote a hijack point, which started
// program a suspect's task starts).
//   Elevation el(deps);                         // hooks: el.armedHook(), el.taskBornHook()
//   if (el.heard(stop, event)) return;          // the router, for every Security event
//   el.loop(stop);                              // a task of its own
//   el.health(startup, report);                 // the detection health check
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "base/workers.h"
#include "detect/detect.h"
#include "elevtrap/elevtrap.h"
#include "engine/engine.h"
#include "evtlog/evtlog.h"
#include "netrec/netrec.h"
#include "procinfo/procinfo.h"
#include "service/route.h"
#include "sysenv/sysenv.h"

namespace veq::service {

// ---- small readers of event data ----

// A number from an event field: decimal, or hexadecimal after "0x"; 32 bits; 0 when unreadable.
std::uint32_t evNum(std::string_view text);
// The event's account: domain\name when both are given, else the name.
std::string evUser(const evtlog::Event& e);
// A field of the event's data; "" when missing.
std::string evField(const evtlog::Event& e, const char* name);
// Replaces every occurrence of `from`, letters compared without regard to case, left to right,
// leaving the rest exactly as it was.
std::string replaceFold(std::string_view text, std::string_view from, std::string_view to);
// The variables for a person's command lines: the machine's folders, and the person's own when
// the profile folder is known. Nothing comes from the service's environment.
sysenv::VarMap personVars(const sysenv::Values& machine, std::string_view profile);
// A recorded task command with the machine's folder variables put in, any case of their names.
std::string systemVars(std::string_view text, const sysenv::Values& machine);

// What the routing decides for one event.
enum class ElevRoute { kNotOurs, kDrop, kMock, kHijack, kTask };
struct ElevRouted {
  ElevRoute route = ElevRoute::kNotOurs;
  std::optional<elevtrap::Hit> hit;  // kHijack
};
ElevRouted routeElevation(const evtlog::Event& e, std::string_view systemDrive);

// The process that did an act: its record, and whether the live process answered.
struct ElevStart {
  std::int64_t Created = 0;
  std::string Image;
  bool Exited = false;
};
struct ElevActor {
  procinfo::Ancestor Actor;
  std::string Writer;  // the program that did the act when the actor is its starter
  // The actor's file name, with " (through <writer>)" when there is a writer.
  std::string Description() const;
};

struct ElevationDeps {
  std::function<void(const std::string& line)> log;
  std::uint32_t self = 0;  // the service's pid: its own writes are no catch
  std::string storePath;   // elevation.json
  std::string mockPath;    // the look-alike folder; unset: the trap library's
  std::string systemDrive; // unset: the trap library's
  sysenv::Values machine;  // unset fields: the machine's
  std::function<Time()> now;
  std::chrono::nanoseconds tick = std::chrono::seconds(15);
  std::chrono::nanoseconds askAgain = std::chrono::milliseconds(1500);
  std::size_t catches = 8;  // catch tasks at once
  // Runs fn guarded under the job's name; unset: fn as it is.
  std::function<void(std::string_view job, const std::function<void()>& fn)> safe;
  // ---- the engine ----
  std::function<void(detect::Access)> handle;
  std::function<std::vector<procinfo::Ancestor>(std::uint32_t, std::int64_t, const std::string&)> chain;
  std::function<bool(const std::string& image)> windowsFront;
  std::function<engine::FolderJudgement(const std::string&, const std::map<std::string, std::string>&)> folderBad;
  std::function<engine::TaskMaker(std::uint32_t, std::int64_t, const std::string&, bool)> taskMadeBy;
  std::function<void(std::string_view kind, std::string_view tier, std::string_view title, std::string_view summary)>
      systemAlert;
  // ---- processes ----
  std::function<Result<std::int64_t>(std::uint32_t pid)> createTime;  // unset: procinfo
  std::function<Result<std::string>(std::uint32_t pid)> imagePath;    // unset: procinfo
  // The network record's process of the pid at a moment; zero and "" when it doesn't know.
  std::function<netrec::Record::Start(std::uint32_t pid, const Time& at)> runningAt;
  std::function<std::string(std::string_view sid)> profileDir;  // unset: sysenv
  // ---- the trap library (unset: the library's own) ----
  std::function<Result<bool>(const elevtrap::Hit&)> remove;
  std::function<Result<std::vector<std::string>>()> hives;
  std::function<elevtrap::ArmOutcome(elevtrap::Store&)> arm;
  std::function<elevtrap::Contained(std::string_view hive, const elevtrap::Look&)> contain;
  std::function<elevtrap::Turned(elevtrap::Store&)> ensureAudit;
  std::function<elevtrap::MockLook(std::string_view folder)> mock;
  std::function<Status(std::string_view folder)> makeMock;
};

inline constexpr std::size_t kTaskQueue = 256;

class Elevation {
 public:
  explicit Elevation(ElevationDeps deps);
  ~Elevation();  // waits for the catch tasks and the task worker
  Elevation(const Elevation&) = delete;
  Elevation& operator=(const Elevation&) = delete;

  // The router's hook: true when the event is the trap's and goes no further. Waits for a free
  // catch task (the events wait in the log meanwhile); false only when stop came first.
  bool heard(std::stop_token stop, const evtlog::Event& e);
  // The 15 s loop: arms hives loaded since the last look and keeps class hives contained.
  void loop(std::stop_token stop);
  // Arms every loaded hive: people armed and the joined errors.
  elevtrap::ArmOutcome arm();
  void contain(const std::vector<std::string>& hives);
  // "Admin prompt traps" and "Look-alike Windows folder"; an "audit-disabled" alert outside start-up.
  void health(bool startup, const HealthReport& report);

  // The engine's hooks.
  std::function<std::string(const std::string& point)> armedHook();
  std::function<std::optional<std::string>(const std::string&, const std::string&)> taskBornHook();

  // ---- the catch handlers (tests call them directly) ----
  void heardHijack(std::stop_token stop, const evtlog::Event& e, const elevtrap::Hit& hit);
  void heardMock(std::stop_token stop, const evtlog::Event& e);
  void queueTask(const evtlog::Event& e);
  void heardTask(std::stop_token stop, const evtlog::Event& e);
  ElevStart startOf(std::stop_token stop, std::uint32_t pid, const std::string& image, const Time& at);
  ElevActor actor(std::stop_token stop, std::uint32_t pid, const std::string& image, const Time& at);
  bool first(const std::string& key, std::uint32_t pid, std::int64_t created, const Time& at);

  elevtrap::Store& store() { return *store_; }
  const std::string& mockPath() const { return d.mockPath; }
  // Waits until no catch task runs or waits (tests).
  void idle();

 private:
  Time now() const;
  void run(std::string_view job, const std::function<void()>& fn);
  bool startCatch(std::stop_token stop, std::string_view job, std::function<void(std::stop_token)> fn);
  // Hands a catch to the engine as an elevation access by the actor.
  void hand(const evtlog::Event& e, const ElevActor& who, std::shared_ptr<detect::Elevate> p);

  ElevationDeps d;
  std::unique_ptr<elevtrap::Store> store_;
  elevtrap::Armed armed_;
  std::mutex mu;  // hives, tops, seen; never held across a registry call
  std::set<std::string> hives_;
  std::map<std::string, elevtrap::Look> tops_;
  std::map<std::string, Time> seen_;
  std::mutex slotMu;  // busy
  std::condition_variable_any slotCv;
  std::size_t busy = 0;  // catch tasks taken
  std::atomic<std::uint64_t> catchKey{0};
  // Last: they end before the state they use goes.
  std::unique_ptr<Workers> catches_;
  std::unique_ptr<Workers> tasks_;
};

}  // namespace veq::service
