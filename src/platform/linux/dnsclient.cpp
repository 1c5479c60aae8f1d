// The DNS client of the Linux stand-in: the system name lookup steered by the hosts file, the
// name-resolution policy rules of the registry model and the adapter model; the cache flush
// and the policy refresh are recorded.
#include "platform/dnsclient.h"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/linux/name_lookup.h"
#include "platform/machine.h"
#include "platform/random.h"
#include "platform/registry.h"

namespace veq::platform {
namespace {

using linux_impl::LookupAnswer;
using linux_impl::PolicyRule;
using Clock = std::chrono::steady_clock;

// Both locations hold one subkey per rule; serversFor reads the second list only when the first
// has no rules.
constexpr std::string_view kLocalRules = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr std::string_view kPolicyRules = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

// A location that can't be read looks the same as one without rules. A subkey lacking either value
// still yields a rule with that field empty, and it counts when serversFor decides whether policy
// rules exist.
std::vector<PolicyRule> rulesAt(std::string_view location) {
  std::vector<PolicyRule> out;
  auto keys = RegSubkeys(location);
  if (!keys) return out;
  for (const auto& k : *keys) {
    std::string key = fmt::format("{}\\{}", location, k);
    PolicyRule r;
    if (auto names = RegGetValue(key, "Name"); names && names->type == RegType::MultiSz) r.Names = names->multi;
    if (auto servers = RegGetString(key, "GenericDNSServers")) r.Servers = *servers;
    out.push_back(std::move(r));
  }
  return out;
}

// The servers the DNS client asks for the name: the governing rule's first server, else the
// adapters' servers in the order of their metrics.
std::vector<AddrPort> serversFor(std::string_view name) {
  auto rules = rulesAt(kPolicyRules);
  // The two lists are never merged: a single policy rule hides the local ones, even when it does
  // not govern this name.
  if (rules.empty()) rules = rulesAt(kLocalRules);
  if (const PolicyRule* r = linux_impl::GoverningRule(rules, name)) {
    // A governing rule without a usable first server falls through to the adapters.
    if (auto first = linux_impl::FirstServer(r->Servers)) return {AddrPort{*first, 53}};
  }
  std::vector<AddrPort> out;
  auto model = LoadAdapterModel();
  if (!model) return out;
  std::vector<const ModelAdapter*> up;
  for (const auto& a : model->Adapters)
    if (a.Enabled && a.Up) up.push_back(&a);
  // The stable sort keeps adapters of equal metric in the model's order.
  std::stable_sort(up.begin(), up.end(), [](auto* x, auto* y) { return x->Ipv4Metric < y->Ipv4Metric; });
  for (const auto* a : up) {
    for (const auto& text : a->DnsServers) {
      auto ip = IpAddr::Parse(text);
      if (!ip) continue;
      // Tests for fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf
      // match and fec0 does not. An address that already names a zone is left as it is.
      if (ip->Is6() && ip->Zone().empty() && ip->Bytes()[0] == 0xfe && (ip->Bytes()[1] & 0xc0) == 0x80) {
        std::array<std::uint8_t, 16> b{};
        std::copy(ip->Bytes().begin(), ip->Bytes().end(), b.begin());
        ip = IpAddr::V6(b, std::to_string(a->Ipv6Index));  // a link-local server is reached through its adapter
      }
      AddrPort s{*ip, 53};
      // A server listed by several adapters is asked once, at its first place in the order.
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    }
  }
  return out;
}

// An empty slot means no accepted answer came for that family, which LookupHost treats differently
// from an answer without addresses.
struct Asked {
  std::optional<LookupAnswer> a, aaaa;
};

// Asks one server for both families until both answered, the server refused the datagrams, or
// the deadline passed.
Asked ask(const AddrPort& server, std::string_view name, Clock::time_point deadline) {
  Asked got;
  auto s = UdpConnect(server);
  if (!s) return got;
  auto id4 = static_cast<std::uint16_t>(RandomU64());
  // The two queries share a socket, so each gets its own id; the cast wraps 65535 to 0.
  auto id6 = static_cast<std::uint16_t>(id4 + 1);
  auto q4 = linux_impl::BuildQuery(id4, name, 1);
  // Record type 28 is AAAA, as 1 above is A.
  auto q6 = linux_impl::BuildQuery(id6, name, 28);
  if (!q4 || !q6) return got;
  auto bytes = [](const std::string& q) { return std::span(reinterpret_cast<const std::uint8_t*>(q.data()), q.size()); };
  if (!Send(*s, bytes(*q4)) || !Send(*s, bytes(*q6))) return got;
  std::uint8_t buf[4096];
  while (!got.a || !got.aaaa) {
    // On a timeout whatever has arrived is returned, so one family may be filled and the other
    // not.
    if (!WaitReady(*s, false, deadline)) break;
    auto n = Recv(*s, buf);
    if (!n) {
      if (Is(n.error(), wsa::kWouldBlock)) continue;
      break;  // refused: nothing listens there
    }
    std::span<const std::uint8_t> msg(buf, *n);
    // Each datagram is tried against both queries, as the answers may come in either order. One
    // that fits neither leaves the slots as they were and the loop waits on.
    if (auto r = linux_impl::ParseAnswer(msg, id4, name, 1)) got.a = std::move(r);
    if (auto r = linux_impl::ParseAnswer(msg, id6, name, 28)) got.aaaa = std::move(r);
  }
  return got;
}

// Brings names to one form: "Host.Example." becomes "host.example". A lone "." becomes empty,
// which LookupHost answers as no such host.
std::string clean(std::string_view name) {
  std::string n = str::ToLower(name);
  if (n.ends_with('.')) n.pop_back();
  return n;
}

Status record(std::string_view event) {
  if (auto st = EnsureMachine(); !st) return st;
  std::string dir = MachineRoot() + "/net";
  if (auto st = MkdirAll(WinPathOf(dir)); !st) return st;
  return AppendFile(WinPathOf(dir + "/dnsclient.log"), std::string(event) + "\n");
}

}  // namespace

// Sources are tried from the nearest out: address literal, localhost, hosts file, then the servers
// in turn. Only a server that gives no usable verdict passes the question on to the next.
Result<std::vector<IpAddr>> LookupHost(std::string_view rawName, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  std::string name = clean(rawName);
  if (auto literal = IpAddr::Parse(name)) return std::vector<IpAddr>{*literal};
  if (name == "localhost") return std::vector<IpAddr>{*IpAddr::Parse("127.0.0.1"), *IpAddr::Parse("::1")};
  auto noSuchHost = [&] { return Fail(fmt::format("lookup {}: no such host", name), wsa::kHostNotFound); };
  if (name.empty()) return noSuchHost();
  if (auto listed = linux_impl::HostsLookup(linux_impl::ReadHostsFile(), name); !listed.empty()) return listed;
  auto servers = serversFor(name);
  if (servers.empty()) return Fail(fmt::format("lookup {}: no DNS server is known", name), wsa::kTryAgain);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    auto now = Clock::now();
    if (now >= deadline) break;
    // Each server gets up to 2 s; the last one what is left.
    auto until = i + 1 == servers.size() ? deadline : std::min(deadline, now + std::chrono::seconds(2));
    Asked got = ask(servers[i], name, until);
    std::vector<IpAddr> addrs;
    bool noError = false, nxDomain = false;
    // IPv4 addresses come before IPv6 ones in the result, whichever answer arrived first.
    for (const auto* a : {&got.a, &got.aaaa}) {
      if (!*a) continue;
      addrs.insert(addrs.end(), (*a)->addrs.begin(), (*a)->addrs.end());
      noError = noError || (*a)->rcode == 0;
      nxDomain = nxDomain || (*a)->rcode == 3;
    }
    // The order of these checks matters: an address from either family wins, then rcode 3 (no such
    // name), then rcode 0 (the name exists without addresses). Other codes, such as a server
    // failure, or silence move on to the next server.
    if (!addrs.empty()) return addrs;
    if (nxDomain) return noSuchHost();
    if (noError) return Fail(fmt::format("lookup {}: the name has no address", name), wsa::kNoData);
  }
  return Fail(fmt::format("lookup {}: no DNS server answered", name), wsa::kTryAgain);
}

Status DnsFlushResolverCache() { return record("flush"); }

Status RefreshPolicyEx(bool machine, std::uint32_t options) {
  // Gives "policy machine force" or "policy user", for example; other option bits are not
  // recorded.
  return record(fmt::format("policy {}{}", machine ? "machine" : "user", options & kRpForce ? " force" : ""));
}

// Reads back what record() appended, oldest first; a log that does not exist yet gives an empty
// list.
std::vector<std::string> DnsClientEvents() {
  std::vector<std::string> out;
  std::ifstream in(MachineRoot() + "/net/dnsclient.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace veq::platform
