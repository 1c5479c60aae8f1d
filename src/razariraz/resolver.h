// The filtering resolver behind the listener: decides whether a name is blocked, answers blocked
// names and two special names itself, and forwards the rest to the PC's DNS servers (over UDP a
// staggered race: a new server every NextAfter, the first good answer wins).
//
//   auto r = razariraz::NewResolver(*platform::IpAddr::Parse("127.118.101.113"));
//   r->SetOn(true);
//   r->StoreSet(std::make_shared<const razariraz::Set>(std::move(set)));
//   r->SetUpstreams({*platform::AddrPort::Parse("192.0.2.53:53")}, {});
//   server.Handle = [r](razariraz::Call& c, std::string& out) { return r->Handle(c, out); };
//
// Every setting is replaced whole and read whole: a query sees the old or the new value, never a
// mix. A decision takes no lock but the never-block hosts' read lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"
#include "razariraz/blocklist.h"
#include "razariraz/guard.h"
#include "razariraz/listener.h"
#include "razariraz/stats.h"

namespace veq::razariraz {

// The browsers' canary: answered NXDOMAIN while filtering, so they keep the system's lookups.
inline constexpr std::string_view DoHCanaryName = "use-application-dns.net";

struct DomainServers {
  std::string Suffix;
  std::vector<platform::AddrPort> Servers;
  friend bool operator==(const DomainServers&, const DomainServers&) = default;
};

struct Upstreams {
  std::vector<platform::AddrPort> Default;
  std::vector<DomainServers> ByDomain;
  bool Equal(const Upstreams& o) const { return Default == o.Default && ByDomain == o.ByDomain; }
};

struct Decision {
  bool blocked = false;
  std::string category;
  std::string listed;
  std::string reason;  // "off", "paused", "allowed", "protected" or ""
};

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  struct Options {
    platform::IpAddr self;               // the listener's own address
    Clock clock;                         // the time of pauses and of the statistics
    NeverBlock* guard = nullptr;         // none: the process's guard
  };
  explicit Resolver(Options opts);

  Stats stats;
  const platform::IpAddr Self;
  std::chrono::milliseconds NextAfter{400};
  std::chrono::milliseconds GiveUpAfter{4000};

  void SetOn(bool on) { on_.store(on, std::memory_order_release); }
  bool On() const { return on_.load(std::memory_order_acquire); }
  // The end of a pause in seconds since 1970 (UTC); 0: not paused.
  void StorePaused(std::int64_t until) { paused_.store(until, std::memory_order_release); }
  void StoreSet(std::shared_ptr<const Set> set);
  std::shared_ptr<const Set> LoadSet() const;
  void SetAllow(std::vector<std::string> sites);
  // Filters (the listener's own address, invalid or unspecified addresses, repeats) and stores
  // them; a change of servers forgets every slow mark.
  void SetUpstreams(std::vector<platform::AddrPort> def, std::vector<DomainServers> byDomain);
  Upstreams LoadUpstreams() const;

  Decision Decide(std::string_view name) const;
  // One query: answered at once, or forwarded and answered later on the query's loop.
  Outcome Handle(Call& call, std::string& answer);

  // Servers that stayed silent, with when their mark ends (for tests and logs).
  std::map<std::string, std::chrono::steady_clock::time_point> SlowMarks() const;

 private:
  friend class Forward;
  struct View {
    std::shared_ptr<const Set> set;
    std::shared_ptr<const std::vector<std::string>> allow;
    std::shared_ptr<const Upstreams> upstreams;
  };
  // The settings as this thread last saw them, fetched again only when they changed.
  const View& view() const;
  void publish(const std::function<void(View&)>& change);
  Decision decide(std::string_view name, const View& v, bool fast) const;

  std::vector<platform::AddrPort> forParts(std::string_view name, const Upstreams& u) const;
  std::vector<platform::AddrPort> bySlowness(std::vector<platform::AddrPort> servers) const;
  void markSlow(const std::vector<platform::AddrPort>& servers) const;

  Clock clock_;
  NeverBlock* guard_;
  std::atomic<bool> on_{false};
  std::atomic<std::int64_t> paused_{0};
  const std::uint64_t id_;
  std::atomic<std::uint64_t> version_{1};
  mutable std::mutex viewMu_;
  View view_;
  mutable std::mutex slowMu_;
  mutable std::map<std::string, std::chrono::steady_clock::time_point> slow_;
};

std::shared_ptr<Resolver> NewResolver(const platform::IpAddr& self);

}  // namespace veq::razariraz
