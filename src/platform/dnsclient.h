// The Windows DNS Client as the system meets it: the system's own name lookup (what any program
// gets from getaddrinfo, through the DNS client and so through its name-resolution policy), the
// resolver cache flush, and the machine policy refresh after which the client takes up new
// Group-Policy rules. The client's parameter-change control goes through the service manager
// (service "Dnscache").
//
//   auto addrs = platform::LookupHost("example.com", std::chrono::seconds(5));
//
// Linux stand-in: the lookup is REAL over UDP, steered by the model as Windows steers it: the
// machine's hosts file first; then the name-resolution policy rules in the registry model (the
// Group-Policy ones, when there are any, instead of the local ones; the rule with the longest
// matching name; that rule's first server); else the adapter model's DNS servers. The flush and
// the policy refresh are recorded in the machine root (platform/linux/model.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace veq::platform {

// The addresses of a name (IPv4 first, then IPv6), or a Winsock error: wsa::kHostNotFound (no
// such name), wsa::kNoData (the name has no address), wsa::kTryAgain (no server answered, or
// each failed). An address written as text is its own answer.
Result<std::vector<IpAddr>> LookupHost(std::string_view name, std::chrono::milliseconds limit);

// DnsFlushResolverCache of dnsapi.dll.
Status DnsFlushResolverCache();

// RefreshPolicyEx of userenv.dll: the machine's (or the user's) policy, now; options 1 forces it.
inline constexpr std::uint32_t kRpForce = 1;
Status RefreshPolicyEx(bool machine, std::uint32_t options);

}  // namespace veq::platform
