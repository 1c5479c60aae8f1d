// The pure parts of the system name lookup of the Linux stand-in: the hosts file, the choice of
// the name-resolution policy rule, and the DNS query and answer of one lookup. No OS header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net.h"

namespace veq::platform::linux_impl {

// The machine's hosts file (C:\Windows\System32\drivers\etc\hosts); "" when there is none.
// Read without making the machine root, so a process without one touches nothing.
std::string ReadHostsFile();
// The addresses the hosts file gives the name, in file order ("address name [names...]",
// "#" starts a comment, names compared without regard to case).
std::vector<IpAddr> HostsLookup(std::string_view hostsText, std::string_view name);

// One name-resolution policy rule: its "Name" entries and its "GenericDNSServers" text.
struct PolicyRule {
  std::vector<std::string> Names;
  std::string Servers;
};
// The rule that governs the name: an entry equal to it, an entry ".suffix" it ends with, or "."
// for every name; the longest entry wins, the first rule of equals. None when no rule covers it.
const PolicyRule* GoverningRule(const std::vector<PolicyRule>& rules, std::string_view name);
// The first server of "a;b;c", when it is an address.
std::optional<IpAddr> FirstServer(std::string_view servers);

// A recursive query for the name (lower case, no trailing dot); none when it can't be written.
std::optional<std::string> BuildQuery(std::uint16_t id, std::string_view name, std::uint16_t type);

struct LookupAnswer {
  int rcode = 0;
  std::vector<IpAddr> addrs;  // the records of the asked type, in answer order
};
// The answer to that query; none when the bytes are no answer to it (another id or question).
std::optional<LookupAnswer> ParseAnswer(std::span<const std::uint8_t> msg, std::uint16_t id, std::string_view name,
                                        std::uint16_t type);

}  // namespace veq::platform::linux_impl
