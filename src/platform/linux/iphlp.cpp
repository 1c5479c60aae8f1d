// The IP Helper model: the adapters of <root>/net/adapters.json.
#include "platform/iphlp.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/jsonx.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/machine.h"

namespace veq::platform {

// Pairs each JSON key with its field. LoadAdapterModel and SaveAdapterModel both pass this type
// through jsonx, so a changed key changes the format for reading and writing alike.
template <class V>
void VisitFields(V& v, ModelAdapter& r) {
  v("name", r.Name);
  v("friendlyName", r.FriendlyName);
  v("description", r.Description, jsonx::kOmitEmpty);
  v("type", r.Type);
  v("up", r.Up);
  v("enabled", r.Enabled);
  v("index", r.Index);
  v("ipv6Index", r.Ipv6Index);
  v("ipv4Metric", r.Ipv4Metric);
  v("ipv6Metric", r.Ipv6Metric);
  v("addresses", r.Addresses);
  v("dnsServers", r.DnsServers);
  v("gateways", r.Gateways);
  v("dnsSuffix", r.DnsSuffix, jsonx::kOmitEmpty);
  v("dnsSuffixSearch", r.DnsSuffixSearch, jsonx::kOmitEmpty);
}

template <class V>
void VisitFields(V& v, AdapterModel& r) {
  v("adapters", r.Adapters);
  // 0 means no forced choice: GetBestInterfaceEx then picks an adapter by gateway and metric.
  v("bestInterface", r.BestInterface, jsonx::kOmitEmpty);
}

namespace {

std::string modelFile() { return MachineRoot() + "/net/adapters.json"; }

// The host's resolver settings as one adapter.
AdapterModel fromHost() {
  ModelAdapter a;
  a.Name = "{4E455451-0000-0000-0000-000000000001}";
  a.FriendlyName = "Ethernet";
  a.Description = "the host's network";
  a.Index = a.Ipv6Index = 1;
  a.Ipv4Metric = a.Ipv6Metric = 25;
  // If the file can't be opened, the first getline fails and the adapter is still returned,
  // without DNS servers or suffixes.
  std::ifstream in("/etc/resolv.conf");
  std::string line;
  while (std::getline(in, line)) {
    auto f = str::Fields(line);
    // A keyword without a value says nothing, and the check also makes f[1] valid below.
    if (f.size() < 2 || f[0].starts_with("#")) continue;
    // Text that does not parse as an address is dropped here, so it does not reach the model.
    if (f[0] == "nameserver" && IpAddr::Parse(f[1])) a.DnsServers.push_back(f[1]);
    if (f[0] == "domain") a.DnsSuffix = f[1];
    // assign replaces the list, so the last search line wins: "search a.example b.example" leaves
    // those two suffixes, whatever an earlier line gave.
    if (f[0] == "search") a.DnsSuffixSearch.assign(f.begin() + 1, f.end());
  }
  AdapterModel m;
  m.Adapters.push_back(std::move(a));
  return m;
}

// Keeps the order of the texts and skips those that do not parse. kAfUnspec matches neither family
// test, so it lets both IPv4 and IPv6 through.
std::vector<SocketAddress> addressesOf(const std::vector<std::string>& texts, std::uint16_t family) {
  std::vector<SocketAddress> out;
  for (const auto& t : texts) {
    auto a = IpAddr::Parse(t);
    if (!a) continue;
    if ((family == kAfInet && !a->Is4()) || (family == kAfInet6 && !a->Is6())) continue;
    out.push_back(SocketAddress::Of(*a));
  }
  return out;
}

// The room the adapter takes in Windows' buffer: the structure, its texts as UTF-16, and an
// entry per address and suffix.
std::uint32_t roomOf(const IpAdapterAddresses& a) {
  // The adapter of fromHost with one name server and no suffixes takes 448 + 38 + 1 for the name,
  // 2 * (8 + 18 + 0 + 3) = 58 for the texts with their three terminators, and 48 for the server:
  // 593 bytes.
  std::size_t n = 448 + a.AdapterName.size() + 1 +
                  2 * (a.FriendlyName.size() + a.Description.size() + a.DnsSuffix.size() + 3) +
                  48 * (a.UnicastAddresses.size() + a.DnsServerAddresses.size() + a.GatewayAddresses.size()) +
                  520 * a.DnsSuffixes.size();
  return static_cast<std::uint32_t>(n);
}

}  // namespace

Result<AdapterModel> LoadAdapterModel() {
  if (auto st = EnsureMachine(); !st) return Fail(st.error());
  auto text = ReadFile(WinPathOf(modelFile()));
  if (!text) {
    // Only a missing file falls back to the host's settings. Other read errors are reported, so an
    // unreadable model is not silently replaced by a different network.
    if (Is(text.error(), codes::kFileNotFound) || Is(text.error(), codes::kPathNotFound)) return fromHost();
    return Fail(text.error());
  }
  AdapterModel m;
  if (auto st = jsonx::Unmarshal(*text, m); !st)
    return Fail(st.error().Wrap("the adapter model " + modelFile() + " is damaged"));
  return m;
}

Status SaveAdapterModel(const AdapterModel& m) {
  if (auto st = EnsureMachine(); !st) return st;
  return WriteFileAtomic(WinPathOf(modelFile()), jsonx::Marshal(m, 2));
}

std::uint32_t GetAdaptersAddresses(std::uint16_t family, std::uint32_t flags, std::vector<IpAdapterAddresses>* out,
                                   std::uint32_t* size) {
  // A null out is refused even for a size query; to learn the size, a caller passes a list and a
  // *size that is too small, such as 0.
  if (out == nullptr || size == nullptr || (family != kAfUnspec && family != kAfInet && family != kAfInet6))
    return static_cast<std::uint32_t>(codes::kInvalidParameter);
  auto m = LoadAdapterModel();
  if (!m) return static_cast<std::uint32_t>(codes::kInvalidData);
  std::vector<IpAdapterAddresses> list;
  std::uint32_t need = 0;
  for (const auto& a : m->Adapters) {
    // A disabled adapter is left out altogether, while an enabled one that is down stays in the
    // list with its status.
    if (!a.Enabled) continue;
    IpAdapterAddresses x;
    x.IfIndex = a.Index;
    x.Ipv6IfIndex = a.Ipv6Index;
    x.AdapterName = a.Name;
    x.FriendlyName = a.FriendlyName;
    x.Description = a.Description;
    x.IfType = a.Type;
    x.OperStatus = a.Up ? kIfOperStatusUp : kIfOperStatusDown;
    x.Ipv4Metric = a.Ipv4Metric;
    x.Ipv6Metric = a.Ipv6Metric;
    x.UnicastAddresses = addressesOf(a.Addresses, family);
    x.DnsServerAddresses = addressesOf(a.DnsServers, family);
    // Without the flag the gateways stay empty, so roomOf does not count them and the needed size
    // is smaller.
    if (flags & kGaaFlagIncludeGateways) x.GatewayAddresses = addressesOf(a.Gateways, family);
    x.DnsSuffix = a.DnsSuffix;
    x.DnsSuffixes = a.DnsSuffixSearch;
    need += roomOf(x);
    list.push_back(std::move(x));
  }
  if (list.empty()) return kErrorNoData;
  // On overflow only *size changes and out keeps its content. The retry loads the model again, so
  // it can overflow once more if the adapters have grown in between; callers should loop.
  if (*size < need) {
    *size = need;
    return kErrorBufferOverflow;
  }
  *out = std::move(list);
  return 0;
}

Result<std::uint32_t> GetBestInterfaceEx(const IpAddr& dest) {
  auto m = LoadAdapterModel();
  if (!m) return Fail(m.error());
  // A forced index is returned as it stands, without checking that an enabled adapter has it.
  if (m->BestInterface != 0) return m->BestInterface;
  bool v4 = dest.Unmap().Is4();
  const ModelAdapter* best = nullptr;
  for (const auto& a : m->Adapters) {
    if (!a.Enabled || !a.Up) continue;
    // Only the address family of the destination matters: an adapter qualifies through one gateway
    // of that family, and its own subnets are not compared.
    bool routes = std::any_of(a.Gateways.begin(), a.Gateways.end(), [&](const std::string& g) {
      auto ip = IpAddr::Parse(g);
      return ip && ip->Unmap().Is4() == v4;
    });
    if (!routes) continue;
    auto metric = [&](const ModelAdapter& x) { return v4 ? x.Ipv4Metric : x.Ipv6Metric; };
    // The strict comparison keeps the earlier adapter on a tie: metrics 25, 10, 10 choose the
    // second.
    if (best == nullptr || metric(a) < metric(*best)) best = &a;
  }
  if (best == nullptr)
    return Fail(Error("no route leads to " + dest.String(), static_cast<ErrorCode>(kErrorNetworkUnreachable)));
  return v4 ? best->Index : best->Ipv6Index;
}

}  // namespace veq::platform
