// The filter in the running service: the one DNS listener on the trap address (shared with the
// miner trap, whose hook sees every query first), the person's settings applied at every reload
// and every minute (the resolver, its block set kept in step with the stored lists, a
// background fetch of lists that are due), the system rule engaged only when filtering can work
// and proven by a lookup through the system, a watcher of the PC's DNS servers and of
// conflicts, the statistics saved, and the health line.
//
//   razariraz::Shield shield({.log = ..., .once = ..., .settings = ..., .loadSettings = ...});
//   shield.razAriraz(cfg);      // at every reload and every minute
//   shield.saveShieldStats();   // every minute
//   shield.razArirazStop(); shield.dnsListen(false);  // at stop
//
// Locks, always in this order: the shield's own (held by every entry point but the query path),
// then the listener's, then the hooks' (the service record's), then the statistics'. The query
// path takes none. Slow steps (lookups, discovery, the first conflict check) run outside.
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
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/runner.h"
#include "base/timex.h"
#include "config/config.h"
#include "platform/net.h"
#include "razariraz/engage.h"
#include "razariraz/listener.h"
#include "razariraz/resolver.h"
#include "razariraz/slot.h"
#include "razariraz/store.h"

namespace veq::razariraz {

// The miner trap's look at a query before the filter: an answer made at once (kAnswer), no
// answer at all (kNone), or none of its business (nullopt: the query goes on).
using DnsHook = std::function<std::optional<Outcome>(Call& call, std::string& answer)>;

// What the shield needs of the service.
struct ShieldHooks {
  std::function<void(const std::string&)> log;
  // The say-once limiter: true unless the key was said within the window.
  std::function<bool(const std::string& key, std::chrono::nanoseconds window)> once;
  // The service's current settings (none before the first load).
  std::function<std::optional<config::Config>()> settings;
  // The settings file read afresh (none when it doesn't load).
  std::function<std::optional<config::Config>()> loadSettings;
  // The hosts the phone alerts reach, for the never-block guard; none while no secrets are
  // loaded, an error when they can't be named.
  std::function<std::optional<Result<std::vector<std::string>>>()> phoneHosts;
};

struct ShieldOptions {
  platform::IpAddr Addr = *platform::IpAddr::Parse(kTrapAddress);
  std::uint16_t Port = 53;
  std::size_t Threads = 0;                   // the listener's loops; 0: one per processor given
  SystemDns* Dns = nullptr;                  // none: the process's
  Store::Options Lists;                      // the list store
  // The system name lookup of the path check.
  std::function<Result<std::vector<platform::IpAddr>>(std::string_view, std::chrono::milliseconds)> Lookup;
  std::function<Time()> Now;                 // unset: the wall clock
  std::chrono::milliseconds WatchEvery{5000};
  std::chrono::milliseconds PathRoundGap{1000};
  std::chrono::milliseconds FetchLimit{15 * 60 * 1000};
};

class Shield {
 public:
  Shield(ShieldHooks hooks, ShieldOptions opts = {});
  ~Shield();
  Shield(const Shield&) = delete;
  Shield& operator=(const Shield&) = delete;

  // ---- the shared listener ----
  // Starts the listener when it doesn't run: its address ("127.118.101.113:53"), or "" when it
  // couldn't start. With false, closes it and gives "".
  std::string dnsListen(bool start);
  // The listener's address while it runs, else "".
  std::string dnsAt();
  // The settings want the listener: the miner trap or the filter is switched on.
  bool dnsNeeded();
  // The miner trap's hook; none takes it away.
  void SetDnsHook(std::shared_ptr<const DnsHook> hook);
  // One query as the listener hands it over.
  Outcome dnsHandle(Call& call, std::string& answer);

  // ---- the filter ----
  void razAriraz(const config::Config& cfg);
  void saveShieldStats();
  void razArirazStop();
  void razArirazHealth(const std::function<void(const std::string& name, bool ok, const std::string& detail)>& report);
  struct Today {
    std::string day;
    std::int64_t blocked = 0;
    bool on = false;
  };
  Today shieldToday();

  const Store& store() const { return store_; }

 private:
  struct Routes;  // what the query path reads: the hook and the resolver
  void engageLocked(const std::string& at);
  void disengageLocked(const std::string& reason);
  void shieldOffLocked(const std::string& reason);
  void stopWatcherLocked();
  void saveShieldStatsLocked();
  void fetchLists(const std::vector<std::string>& categories);
  void checkPath(std::stop_token stop);
  void watchUpstreams(std::stop_token stop);
  bool shieldWanted();
  Time now() const;
  void log(const std::string& line) const;
  bool once(const std::string& key, std::chrono::nanoseconds window) const;
  SystemDns& dns() const;

  ShieldHooks hooks_;
  ShieldOptions o_;
  Store store_;
  std::shared_ptr<Routes> routes_;

  // The listener, under dnsMu_.
  std::mutex dnsMu_;
  std::unique_ptr<Server> dnsServer_;
  std::string dnsLastError_;

  // The filter, under shieldMu_.
  std::mutex shieldMu_;
  std::shared_ptr<Resolver> resolver_;
  bool engaged_ = false;
  std::string notFilteringWhy_;
  bool conflicted_ = false;
  bool pathChecking_ = false;
  Time pathCheckedAt_;
  bool pathOK_ = false;
  int pathFailures_ = 0;
  Time standAsideUntil_;
  std::shared_ptr<std::stop_source> watchCancel_;
  std::optional<std::vector<std::string>> setCategories_;
  std::string setStamp_;
  std::vector<std::string> setLeftOut_;
  Upstreams handed_;  // the discovery the resolver's servers came from

  std::atomic<bool> fetching_{false};
  // The watcher, the path check and the fetch; last, so its tasks end first.
  std::unique_ptr<GuardedRunner> tasks_;
};

}  // namespace veq::razariraz
