// The service's subsystems as components of the service record, each over the subsystem it
// drives; Server::registerComponents puts them in order. Also the bait files the instant guard is
// handed. For the service record and its tests; not for other packages.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "instant/instant.h"
#include "logx/logx.h"
#include "service/component.h"

namespace veq::razariraz {
class Shield;
}
namespace veq::netguard {
class Guard;
}

namespace veq::service {

class Recorders;
class MinerTrap;
class ClipboardHost;
class Activity;
class DefenderWatch;
class Elevation;
class Router;
class Tray;
class HostTelling;
class UndoJobs;
struct UpdateJobs;

// The bait files the instant guard may guard (none when off), each with the file ID its record
// names: never a file whose record names no ID the guard can check.
std::vector<instant::GuardedFile> guardFiles(bool on, const config::State& st);

// The flight recorder and the network record: synced at each reload; the network record ends
// at the stop.
class FlightRecorder final : public Component {
 public:
  explicit FlightRecorder(Recorders& r) : r_(r) {}
  std::string_view name() const override { return "flight recorder"; }
  void reload(const config::Config& cfg, const config::State& st) override;
  void stop() override;

 private:
  Recorders& r_;
};

// The network containment at the start: the blocks no alert is on record for let go of, the rest
// made the service's own, and the service's own exception named for an isolation to come.
class Containment final : public Component {
 public:
  Containment(std::shared_ptr<netguard::Guard> g, std::string selfExe, std::shared_ptr<logx::Logger> log)
      : g_(std::move(g)), selfExe_(std::move(selfExe)), log_(std::move(log)) {}
  std::string_view name() const override { return "network containment"; }
  void start(const Starting& s) override;

 private:
  std::shared_ptr<netguard::Guard> g_;
  std::string selfExe_;
  std::shared_ptr<logx::Logger> log_;
};

// The DNS filter and the one DNS listener: applied at each reload and every minute (with the day's
// statistics saved); switched out, and the listener closed, at the stop.
class DnsFilter final : public Component {
 public:
  explicit DnsFilter(razariraz::Shield& s) : s_(s) {}
  std::string_view name() const override { return "razariraz"; }
  void reload(const config::Config& cfg, const config::State& st) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;
  void stop() override;

 private:
  razariraz::Shield& s_;
};

// The miner trap, on the DNS filter's listener: set at each reload and every minute.
class MinerComponent final : public Component {
 public:
  explicit MinerComponent(MinerTrap& m) : m_(m) {}
  std::string_view name() const override { return "miner trap"; }
  void reload(const config::Config& cfg, const config::State& st) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;
  void stop() override;

 private:
  MinerTrap& m_;
};

// The clipboard bait's guards in the sessions: set at each reload and every minute, off at the stop.
class ClipboardBait final : public Component {
 public:
  explicit ClipboardBait(ClipboardHost& c) : c_(c) {}
  std::string_view name() const override { return "clipboard bait"; }
  void start(const Starting& s) override;
  void reload(const config::Config& cfg, const config::State& st) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;
  void stop() override;

 private:
  ClipboardHost& c_;
};

// The instant guard on the bait files: handed them at each reload and whenever their records
// changed; stopped at the stop.
class InstantGuard final : public Component {
 public:
  explicit InstantGuard(instant::Watcher& w) : w_(w) {}
  std::string_view name() const override { return "instant freeze"; }
  void reload(const config::Config& cfg, const config::State& st) override;
  void stop() override;
  // Hands the watcher the files again when that list changed since it was last handed.
  void rearm(bool on, const config::State& st);

 private:
  void hand(bool on, const config::State& st, bool always);
  instant::Watcher& w_;
  std::mutex mu_;
  std::vector<instant::GuardedFile> handed_;  // what the watcher was last handed
};

// The activity log: started at the start, saved every minute and at the stop.
class ActivityLog final : public Component {
 public:
  explicit ActivityLog(Activity& a) : a_(a) {}
  std::string_view name() const override { return "activity"; }
  void start(const Starting& s) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;
  void stop() override;

 private:
  Activity& a_;
};

// The weekly summary, looked at every five minutes.
class WeeklySummary final : public Component {
 public:
  explicit WeeklySummary(Activity& a) : a_(a) {}
  std::string_view name() const override { return "weekly summary"; }
  void tick(Tick t, const std::optional<config::Config>& cfg) override;

 private:
  Activity& a_;
};

// The Defender watch.
class DefenderComponent final : public Component {
 public:
  explicit DefenderComponent(DefenderWatch& d) : d_(d) {}
  std::string_view name() const override { return "Defender watch"; }
  void start(const Starting& s) override;

 private:
  DefenderWatch& d_;
};

// The admin-prompt trap's loop.
class AdminPromptTrap final : public Component {
 public:
  explicit AdminPromptTrap(Elevation& e) : e_(e) {}
  std::string_view name() const override { return "admin prompt"; }
  void start(const Starting& s) override;

 private:
  Elevation& e_;
};

// The Security-log subscription and its router: the bait files indexed at each reload, the
// bookmark saved every minute and at the stop.
class Subscription final : public Component {
 public:
  explicit Subscription(Router& r) : r_(r) {}
  std::string_view name() const override { return "subscription"; }
  void start(const Starting& s) override;
  void reload(const config::Config& cfg, const config::State& st) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;
  void stop() override;

 private:
  Router& r_;
};

// The companion app's icon in the sessions.
class TrayComponent final : public Component {
 public:
  explicit TrayComponent(Tray& t) : t_(t) {}
  std::string_view name() const override { return "tray"; }
  void start(const Starting& s) override;

 private:
  Tray& t_;
};

// The "VEQ isn't running" warning, put in place beside the main loop.
class WatchdogTask final : public Component {
 public:
  explicit WatchdogTask(std::shared_ptr<logx::Logger> log) : log_(std::move(log)) {}
  std::string_view name() const override { return "watchdog"; }
  void start(const Starting& s) override;

 private:
  std::shared_ptr<logx::Logger> log_;
};

// The phone channel's addresses, looked up at the start and every half hour.
class PhoneDial final : public Component {
 public:
  explicit PhoneDial(HostTelling& h) : h_(h) {}
  std::string_view name() const override { return "phone dial"; }
  void start(const Starting& s) override;
  void tick(Tick t, const std::optional<config::Config>& cfg) override;

 private:
  HostTelling& h_;
};

// The jobs of updates and of the learning notice, each from the record's current settings.
using UpdateJobsOf = std::function<UpdateJobs()>;

// The update loop.
class Updates final : public Component {
 public:
  explicit Updates(UpdateJobsOf jobs) : jobs_(std::move(jobs)) {}
  std::string_view name() const override { return "update"; }
  void start(const Starting& s) override;

 private:
  UpdateJobsOf jobs_;
};

// The notice that learning mode ended, looked at every five minutes.
class LearningNotice final : public Component {
 public:
  explicit LearningNotice(UpdateJobsOf jobs) : jobs_(std::move(jobs)) {}
  std::string_view name() const override { return "learning check"; }
  void tick(Tick t, const std::optional<config::Config>& cfg) override;

 private:
  UpdateJobsOf jobs_;
};

// The companion app's news, looked at every five minutes.
class AppNews final : public Component {
 public:
  explicit AppNews(UpdateJobsOf jobs) : jobs_(std::move(jobs)) {}
  std::string_view name() const override { return "app news"; }
  void tick(Tick t, const std::optional<config::Config>& cfg) override;

 private:
  UpdateJobsOf jobs_;
};

// Ransomware undo: its jobs' loop, and each reload's settings (a turn-off noticed at once).
class UndoComponent final : public Component {
 public:
  explicit UndoComponent(UndoJobs& u) : u_(u) {}
  std::string_view name() const override { return "undo"; }
  void start(const Starting& s) override;
  void reload(const config::Config& cfg, const config::State& st) override;

 private:
  UndoJobs& u_;
};

}  // namespace veq::service
