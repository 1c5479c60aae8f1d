// The system's DNS: the one name-resolution policy rule that sends every lookup of the PC to the
// filter's listener (then to the PC's own servers), the discovery of those servers, and the
// reasons the filter must stand back (Group Policy, another program's rule for the whole
// namespace, questions to the listener's address blocked on this PC).
//
//   auto& dns = razariraz::SystemDNS();
//   if (auto why = dns.Conflict(); why.empty()) auto done = dns.Engage({*platform::IpAddr::Parse("192.0.2.53")});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/iphlp.h"
#include "platform/net.h"
#include "razariraz/resolver.h"

namespace veq::razariraz {

// The address of the listener (and of the miner trap's pool) on this PC.
inline constexpr std::string_view kTrapAddress = "127.118.101.113";

// The name-resolution policy rules, local and from Group Policy (under HKLM).
inline constexpr std::string_view kLocalRules =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
inline constexpr std::string_view kPolicyRules =
    "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
// Every rule key of this system begins so (compared upper-cased); the filter's own rule:
inline constexpr std::string_view kRulePrefix = "{D1E0A0A0-";
inline constexpr std::string_view kRuleName = "{D1E0A0A0-4E45-5453-4849-454C44000001}";
inline constexpr std::string_view kRuleComment =
    "Vequell: RazAriraz. Sends DNS lookups to VEQ's filter on this PC, then to this PC's own DNS servers. Removed "
    "by `veq razariraz off` and `veq uninstall`, and by every restart of Windows.";
inline constexpr std::string_view kRuleDisplayName = "Vequell RazAriraz";

// A rule key of this system (the filter's or the miner trap's).
bool OursRuleKey(std::string_view keyName);

// One network adapter as discovery sees it.
struct winAdapter {
  std::uint32_t index = 0;
  std::uint32_t metric = 0;
  bool gateway = false;
  std::vector<platform::AddrPort> servers;
  std::vector<std::string> suffixes;
};
// Discovered adapters as the resolver's upstreams; `best` is the interface of the best route to
// the internet (0: unknown).
Upstreams windowsUpstreams(std::vector<winAdapter> adapters, std::uint32_t best);

// What a change of the rule did: whether anything was written or removed, and what failed.
struct RuleChange {
  bool changed = false;
  std::optional<Error> err;
};
struct RuleState {
  bool present = false;
  std::string servers;  // its "GenericDNSServers"; "" when unreadable
};

class SystemDns {
 public:
  struct Options {
    // A question to the listener: no error when something there answered in time.
    std::function<Status(std::string_view address, std::chrono::milliseconds limit)> probe;
    // The DNS client's refresh (dnsclient::Refresh).
    std::function<void(bool policy)> refresh;
    // IP Helper's adapter list and best route.
    std::function<std::uint32_t(std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>*,
                                std::uint32_t*)>
        adapters;
    std::function<Result<std::uint32_t>(const platform::IpAddr&)> bestInterface;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::string listener = std::string(kTrapAddress) + ":53";
  };
  SystemDns() : SystemDns(Options{}) {}
  explicit SystemDns(Options o);

  // Makes sure the filter's rule exists with the listener and up to four of the servers.
  RuleChange Engage(const std::vector<platform::IpAddr>& upstreams);
  // Deletes the filter's rule; changed when there was one.
  RuleChange Disengage();
  RuleState Engaged() const;
  // Why the filter must stand back, as a sentence for the person; "" when nothing stands in its way.
  std::string Conflict();
  // The PC's own DNS servers.
  Result<Upstreams> Discover() const;
  // The questions to the listener's own address get through ("" when they do).
  std::string selfBlocked() const;
  // The same, answered from the last check while it is less than 2 s old.
  std::string selfBlockedCached();

 private:
  Options o_;
  std::atomic<bool> refreshed_{false};
  std::mutex cacheMu_;
  std::optional<std::chrono::steady_clock::time_point> checkedAt_;
  std::string checked_;
};

// The process's one: its refreshed-once mark and self-check cache live as long as the process.
SystemDns& SystemDNS();

}  // namespace veq::razariraz
