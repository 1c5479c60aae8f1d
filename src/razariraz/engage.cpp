/*
 * Keeps one DNS policy rule in the registry, finds the PC's own DNS servers, and decides when the
 * filter has to leave DNS alone. Conflict gives the reason to stand back, Discover yields the
 * servers, and Engage writes the rule with the listener ahead of them; Disengage deletes it.
 * Engage and Disengage end with a refresh of the DNS client when the rule changed. The probe,
 * refresh, adapter list, route lookup and clock are replaceable functions in Options, whereas the
 * registry is called directly. The refreshed mark and the self-check cache are the state shared
 * between calls.
 */
#include "razariraz/engage.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/error_list.h"
#include "base/no_destructor.h"
#include "base/strings.h"
#include "dnsclient/dnsclient.h"
#include "platform/ntfile.h"
#include "platform/registry.h"
#include "razariraz/blocklist.h"
#include "razariraz/listener.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using platform::IpAddr;
using platform::RegType;
using platform::RegValue;

constexpr std::string_view kPolicySentence =
    "this PC's DNS rules come from Group Policy (a company or school manages it), so RazAriraz leaves its DNS alone";
constexpr std::string_view kVpnSentence =
    "another program (a VPN, as a rule) already sends every DNS lookup to its own server, so RazAriraz stands back "
    "while it does";
constexpr std::string_view kKillSwitchSentence =
    "a VPN's kill switch lets DNS reach only the VPN's own server (WireGuard's \"Block untunneled traffic\", "
    "OpenVPN's block-outside-dns), so RazAriraz stands back while the VPN is connected";
constexpr std::string_view kFirewallSentence =
    "questions to its own address on this PC don't get through: a VPN's kill switch (WireGuard's \"Block untunneled "
    "traffic\", OpenVPN's block-outside-dns) or a firewall blocks them, so RazAriraz stands back while it does";
// Only the route toward it is asked for; nothing is sent there.
constexpr std::string_view kInternetProbe = "1.1.1.1";

std::string ruleKey() { return fmt::format("{}\\{}", kLocalRules, kRuleName); }

// Tests for fe80::/10: the first byte is 0xfe and the top two bits of the second are 10. So fe80
// and febf match, but fec0 doesn't (0xc0 & 0xc0 is 0xc0).
bool linkLocal(const IpAddr& a) { return a.Is6() && a.Bytes()[0] == 0xfe && (a.Bytes()[1] & 0xc0) == 0x80; }

// The DNS server of a socket address in Windows' layout; none for what discovery skips.
std::optional<platform::AddrPort> serverOf(const platform::SocketAddress& s, std::uint32_t ipv6Index) {
  // Raw socket address bytes: an IPv4 address sits at offset 4, an IPv6 one at offset 8 with 16
  // bytes. The size checks come before any of these reads.
  const auto& b = s.Sockaddr;
  IpAddr ip;
  if (s.Family() == platform::kAfInet && b.size() >= 16) {
    ip = IpAddr::V4({b[4], b[5], b[6], b[7]});
  } else if (s.Family() == platform::kAfInet6 && b.size() >= 28) {
    std::array<std::uint8_t, 16> a{};
    std::copy(b.begin() + 8, b.begin() + 24, a.begin());
    ip = IpAddr::V6(a).Unmap();
  } else {
    return std::nullopt;
  }
  // The deprecated site-local well-known servers Windows lists on IPv6 without one of its own.
  if (ip.Is6() && ip.String().starts_with("fec0:0:0:ffff:")) return std::nullopt;
  // A link-local address means something only on its own interface, so the IPv6 interface index
  // becomes its zone: fe80::53 on index 101 is fe80::53%101.
  if (linkLocal(ip)) {
    std::array<std::uint8_t, 16> a{};
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), a.begin());
    ip = IpAddr::V6(a, std::to_string(ipv6Index));
  }
  return platform::AddrPort{ip, 53};
}

std::string cleanSuffix(std::string_view s) { return std::string(str::Trim(str::ToLower(s), ". ")); }

// Writes the value when `same` says the stored one differs (or can't be read).
void bring(const std::string& key, const RegValue& want, bool same, bool& changed, std::vector<Error>& errs) {
  // A matching value is not written, which keeps `changed` false. A failed write is collected, and
  // the caller goes on with the other values.
  if (same) return;
  if (auto st = platform::RegSetValue(key, want); !st) {
    errs.push_back(st.error());
  } else {
    changed = true;
  }
}

}  // namespace

bool OursRuleKey(std::string_view keyName) {
  // Only the key name is upper-cased, so kRulePrefix itself must stay in upper case.
  return keyName.size() >= kRulePrefix.size() && str::ToUpper(keyName.substr(0, kRulePrefix.size())) == kRulePrefix;
}

// Default gathers the servers to ask in order; ByDomain ties each suffix to the servers of its
// adapter. Sorting comes first because adapters[0] has to be the preferred adapter when it is
// compared with `best`. An empty list never enters the loop, so that access is valid.
Upstreams windowsUpstreams(std::vector<winAdapter> adapters, std::uint32_t best) {
  std::stable_sort(adapters.begin(), adapters.end(), [](const winAdapter& a, const winAdapter& b) {
    if (a.metric != b.metric) return a.metric < b.metric;
    return a.gateway && !b.gateway;
  });
  Upstreams u;
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    // Past the first adapter only when the best route doesn't say the first one carries it all.
    if (i > 0 && best != 0 && best == adapters[0].index) break;
    auto servers = adapters[i].servers;
    // Link-local servers move behind the others of the same adapter, with the order otherwise
    // kept. This works on a copy, so ByDomain below still gets the adapter's original order.
    std::stable_partition(servers.begin(), servers.end(), [](const auto& s) { return !linkLocal(s.Addr); });
    for (const auto& s : servers)
      if (std::find(u.Default.begin(), u.Default.end(), s) == u.Default.end()) u.Default.push_back(s);
  }
  for (const auto& a : adapters)
    for (const auto& suffix : a.suffixes) u.ByDomain.push_back({suffix, a.servers});
  return u;
}

// Fills in just the functions the caller left unset, so a test can replace one and keep the rest.
SystemDns::SystemDns(Options o) : o_(std::move(o)) {
  if (!o_.probe) o_.probe = Reach;
  if (!o_.refresh) o_.refresh = dnsclient::Refresh;
  if (!o_.adapters) o_.adapters = platform::GetAdaptersAddresses;
  if (!o_.bestInterface) o_.bestInterface = platform::GetBestInterfaceEx;
  if (!o_.clock) o_.clock = [] { return std::chrono::steady_clock::now(); };
}

RuleChange SystemDns::Engage(const std::vector<IpAddr>& upstreams) {
  auto self = *IpAddr::Parse(kTrapAddress);
  std::vector<std::string> list{std::string(kTrapAddress)};
  std::vector<IpAddr> taken{self};
  for (const auto& raw : upstreams) {
    // The listener already takes one place, so 5 entries mean at most four servers.
    if (list.size() >= 5) break;
    IpAddr a = raw.Unmap();
    // Zoned addresses are left out of the rule. `taken` starts with the listener's own address, so
    // it can't be listed a second time as its own fallback.
    if (!a.Zone().empty() || std::find(taken.begin(), taken.end(), a) != taken.end()) continue;
    taken.push_back(a);
    list.push_back(a.String());
  }
  std::string servers = str::Join(list, ";");

  RuleChange out;
  std::string key = ruleKey();
  // The parent is an ordinary key and outlives a restart; the rule below it is volatile and
  // doesn't.
  if (auto st = platform::RegCreateKey(kLocalRules); !st) {
    out.err = st.error().Wrap("RazAriraz's DNS rule");
    return out;
  }
  if (auto st = platform::RegCreateVolatileKey(key); !st) {
    out.err = st.error().Wrap("RazAriraz's DNS rule");
    return out;
  }
  std::vector<Error> errs;
  // Each value is read and compared before it is written. A second Engage with the same servers
  // therefore writes nothing, and a value edited by hand is put back.
  auto name = platform::RegGetValue(key, "Name");
  bring(key, RegValue::Multi("Name", {"."}),
        name && name->type == RegType::MultiSz && name->multi == std::vector<std::string>{"."}, out.changed, errs);
  auto text = [&](std::string_view value, std::string_view want) {
    auto got = platform::RegGetString(key, value);
    bring(key, RegValue::String(std::string(value), std::string(want)), got && *got == want, out.changed, errs);
  };
  auto number = [&](std::string_view value, std::uint32_t want) {
    auto got = platform::RegGetNumber(key, value);
    bring(key, RegValue::Dword(std::string(value), want), got && *got == want, out.changed, errs);
  };
  text("GenericDNSServers", servers);
  number("ConfigOptions", 8);
  number("Version", 2);
  text("IPSECCARestriction", "");
  text("Comment", kRuleComment);
  text("DisplayName", kRuleDisplayName);
  // The first engagement of a process refreshes anyway: the client may hold an older rule.
  if (out.changed || !refreshed_.load()) o_.refresh(false);
  // Set even when some writes failed. The two early returns above skip it, so the next Engage that
  // gets past them still refreshes.
  refreshed_.store(true);
  out.err = JoinErrors(errs);
  return out;
}

RuleChange SystemDns::Disengage() {
  RuleChange out;
  if (!platform::RegKeyExists(kLocalRules)) return out;
  if (auto st = platform::RegDeleteTree(ruleKey()); !st) {
    // A rule that is already gone is no error: the result is unchanged, without a refresh.
    if (!Is(st.error(), codes::kFileNotFound)) out.err = st.error();
    return out;
  }
  o_.refresh(false);
  out.changed = true;
  return out;
}

RuleState SystemDns::Engaged() const {
  RuleState out;
  if (!platform::RegKeyExists(ruleKey())) return out;
  out.present = true;
  out.servers = platform::RegGetString(ruleKey(), "GenericDNSServers").value_or("");
  return out;
}

// The checks run from the broadest reason to the narrowest, and the first hit decides the
// sentence. The registry is read anew on each call; just the probe's answer is cached. A key list
// that can't be read skips its check.
std::string SystemDns::Conflict() {
  if (auto keys = platform::RegSubkeys(kPolicyRules)) {
    for (const auto& k : *keys)
      if (!OursRuleKey(k)) return std::string(kPolicySentence);
  }
  if (auto keys = platform::RegSubkeys(kLocalRules)) {
    for (const auto& k : *keys) {
      if (OursRuleKey(k)) continue;
      auto names = platform::RegGetValue(fmt::format("{}\\{}", kLocalRules, k), "Name");
      if (!names || names->type != RegType::MultiSz) continue;
      // Only a rule for "." covers the whole namespace. Another program's rule for ".corp.example"
      // can stand beside the filter's.
      if (std::find(names->multi.begin(), names->multi.end(), ".") != names->multi.end())
        return std::string(kVpnSentence);
    }
  }
  return selfBlockedCached();
}

Result<Upstreams> SystemDns::Discover() const {
  std::vector<platform::IpAdapterAddresses> list;
  std::uint32_t size = 16384;
  std::uint32_t rc = 0;
  // The adapter call reports the size it needs through `size`, and the list may grow between
  // calls, hence the repeat. After four overflows the last code is returned as the error.
  for (int call = 0; call < 4; ++call) {
    rc = o_.adapters(platform::kAfUnspec,
                     platform::kGaaFlagIncludeGateways | platform::kGaaFlagSkipAnycast | platform::kGaaFlagSkipMulticast,
                     &list, &size);
    if (rc != platform::kErrorBufferOverflow) break;
  }
  if (rc != 0)
    return Fail(Error(fmt::format("reading the network adapters: {}", platform::FormatSystemMessage(rc)), rc));
  std::vector<winAdapter> adapters;
  for (const auto& a : list) {
    if (a.OperStatus != platform::kIfOperStatusUp || a.IfType == platform::kIfTypeSoftwareLoopback) continue;
    winAdapter w;
    w.index = a.IfIndex;
    w.metric = a.Ipv4Metric;
    // Takes the lower metric of the two families, with 0 meaning none: 25 and 10 give 10, 25 and 0
    // give 25, 0 and 40 give 40.
    if (a.Ipv4Metric == 0 || (a.Ipv6Metric != 0 && a.Ipv6Metric < a.Ipv4Metric)) w.metric = a.Ipv6Metric;
    w.gateway = !a.GatewayAddresses.empty();
    for (const auto& s : a.DnsServerAddresses)
      if (auto server = serverOf(s, a.Ipv6IfIndex)) w.servers.push_back(*server);
    if (w.servers.empty()) continue;
    std::string own = cleanSuffix(a.DnsSuffix);
    // A single label such as "lan" is kept even if ValidName turns it down; "bad..name" has dots
    // and isn't valid, so it is dropped while its adapter stays.
    if (ValidName(own) || (!own.empty() && own.find('.') == std::string::npos)) w.suffixes.push_back(own);
    for (const auto& raw : a.DnsSuffixes) {
      std::string s = cleanSuffix(raw);
      if (!s.empty() && std::find(w.suffixes.begin(), w.suffixes.end(), s) == w.suffixes.end()) w.suffixes.push_back(s);
    }
    adapters.push_back(std::move(w));
  }
  auto best = o_.bestInterface(*IpAddr::Parse(kInternetProbe));
  // A failed route lookup becomes 0, which makes windowsUpstreams use the servers of all the
  // adapters.
  return windowsUpstreams(std::move(adapters), best.value_or(0));
}

std::string SystemDns::selfBlocked() const {
  Status last;
  // One answer is enough, so a single lost question doesn't make the filter stand back. If both
  // fail, the second error picks the sentence: access denied points to a kill switch, anything
  // else to the broader wording.
  for (int i = 0; i < 2; ++i) {
    last = o_.probe(o_.listener, 400ms);
    if (last) return "";
  }
  if (Is(last.error(), platform::wsa::kAccessDenied)) return std::string(kKillSwitchSentence);
  return std::string(kFirewallSentence);
}

std::string SystemDns::selfBlockedCached() {
  {
    std::lock_guard lock(cacheMu_);
    if (checkedAt_ && o_.clock() - *checkedAt_ < 2s) return checked_;
  }
  // The probes run outside the lock; two callers that miss the cache at once both ask.
  std::string answer = selfBlocked();
  std::lock_guard lock(cacheMu_);
  // Stamped after the probes, so the 2 s count from the answer and not from the question.
  checkedAt_ = o_.clock();
  checked_ = answer;
  return answer;
}

SystemDns& SystemDNS() {
  static NoDestructor<SystemDns> dns;  // for the life of the process: its tasks may still ask at exit
  return *dns;
}

}  // namespace veq::razariraz
