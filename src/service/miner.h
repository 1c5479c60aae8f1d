// The miner trap in the service: the pool list kept loaded, one fake pool, the DNS hook on the
// shared listener that answers pool names, the redirect rules kept in place, and each login
// turned into an event for the engine (or an alert of its own when the miner can't be found).
//
//   MinerTrap trap(deps);
//   trap.set(cfg.MinerTrap);   // every reload and every minute
//   trap.health(report);       // while the trap is on
//   trap.stop();               // at the service's stop; the rules stay
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "alerts/alerts.h"
#include "base/error.h"
#include "base/runner.h"
#include "detect/detect.h"
#include "engine/ops.h"
#include "minertrap/trap.h"
#include "razariraz/shield.h"
#include "service/route.h"

namespace veq::service {

struct MinerDeps {
  std::function<void(const std::string&)> log;
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // The shared DNS listener: started (its address, "" when it couldn't start) or closed.
  std::function<std::string(bool start)> dnsListen;
  // Something else still wants the listener (the filter is on).
  std::function<bool()> dnsWanted;
  std::function<void(std::shared_ptr<const razariraz::DnsHook>)> setHook;
  // The process behind a TCP connection (its local end, its remote end); 0 when none.
  std::function<Result<std::uint32_t>(const platform::AddrPort& local, const platform::AddrPort& remote)> owner;
  std::function<std::string(std::uint32_t pid)> image;
  std::function<std::string(std::uint32_t pid)> userID;
  std::function<void(detect::Access)> handleAccess;
  std::function<void(const std::string& kind, const std::string& tier, const std::string& title,
                     const std::string& summary, std::vector<alerts::BaitHit> hits)>
      alert;
  std::function<std::optional<engine::TestRequest>()> pendingTest;
  std::uint32_t selfPID = 0;
  std::string version = "dev";
  // The running version's verified pool list; unset: the updater's, within 2 minutes.
  std::function<Result<std::string>(std::stop_token)> fetchPools;
  std::function<std::chrono::steady_clock::time_point()> clock;  // unset: the steady clock
  minertrap::Refresher refresh;           // unset: the DNS client's
  std::vector<std::uint16_t> ports;       // unset: the 30 pool ports
  platform::IpAddr addr;                  // unset: the trap's address
};

class MinerTrap {
 public:
  explicit MinerTrap(MinerDeps d);
  ~MinerTrap();
  MinerTrap(const MinerTrap&) = delete;
  MinerTrap& operator=(const MinerTrap&) = delete;

  // Switches the trap on (or reconciles it) or off; every failure is logged.
  void set(bool on);
  // Stops the fake pool for the service's stop; the rules stay.
  void stop();
  void onMiner(const minertrap::Catch& c);
  void health(const HealthReport& report);
  // The running pool's listening state (tests); none while none runs.
  std::optional<minertrap::Trap::State> listening();

 private:
  bool loadPools();
  void startTrap(const std::string& dnsAt);
  void log(const std::string& line) const;
  bool once(const std::string& key, std::chrono::nanoseconds window) const;

  MinerDeps d_;
  std::mutex mu_;  // the running pool and the last load error; one switch at a time
  std::shared_ptr<minertrap::Trap> trap_;
  std::optional<Error> loadErr_;
  std::mutex catchMu_;
  // The trap's own alert: when the last was raised, and the logins held back since (catchMu_).
  std::optional<std::chrono::steady_clock::time_point> alerted_;
  int heldBack_ = 0;
  std::atomic<bool> fetching_{false};
  std::unique_ptr<GuardedRunner> fetcher_;
};

}  // namespace veq::service
