// The network models: volatile registry keys, the adapter model, the DNS client's controls and
// the system name lookup that follows the name-resolution policy rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/dnsclient.h"
#include "platform/fs.h"
#include "platform/iphlp.h"
#include "platform/linux/model.h"
#include "platform/linux/name_lookup.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"

namespace veq::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Checks the registry, adapter, service and name-lookup models by setting up state and reading it
// back through the platform's own calls. The NameLookup tests feed rules, hosts text and DNS
// messages straight to the linux_impl helpers. The last test joins the parts: inside its own
// network namespace it runs Responder servers on loopback addresses and has LookupHost choose
// among them. The last number of an answer names the server that gave it, so a plain address
// comparison shows which rule or adapter was followed.
constexpr std::string_view kLocal = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";
constexpr std::string_view kPolicy = "HKLM\\SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";

class NetModel : public testing::MachineRootFixture {};

TEST_F(NetModel, VolatileKeysGoWithARestart) {
  std::string rule = std::string(kLocal) + "\\{RULE}";
  ASSERT_TRUE(RegCreateKey(kLocal));
  ASSERT_TRUE(RegCreateVolatileKey(rule));
  ASSERT_TRUE(RegSetValue(rule, RegValue::String("Comment", "kept in memory")));
  // This one hangs below a volatile key, so it has to vanish along with its parent.
  ASSERT_TRUE(RegCreateVolatileKey(rule + "\\below"));
  // A key that is there already stays as it was made.
  ASSERT_TRUE(RegCreateKey(std::string(kLocal) + "\\{LASTING}"));
  ASSERT_TRUE(RegCreateVolatileKey(std::string(kLocal) + "\\{LASTING}"));
  // The value can be read before the restart, so its later absence is the restart's doing.
  ASSERT_TRUE(RegGetString(rule, "Comment"));

  ASSERT_TRUE(RestartMachineForTests());
  EXPECT_FALSE(RegKeyExists(rule));
  EXPECT_TRUE(RegKeyExists(kLocal));
  auto left = RegSubkeys(kLocal);
  ASSERT_TRUE(left);
  // An exact match: {RULE} is gone, while {LASTING} survives even though RegCreateVolatileKey was
  // called on it.
  EXPECT_THAT(*left, ElementsAre("{LASTING}"));
}

// Holds three adapters, the third disabled, so listings should show two. The other two start from
// a copy of wifi and differ only in the fields set after it.
AdapterModel twoAdapters() {
  AdapterModel m;
  ModelAdapter wifi;
  wifi.Name = "{WIFI}";
  wifi.FriendlyName = "Wi-Fi";
  wifi.Index = 7;
  wifi.Ipv6Index = 8;
  wifi.Ipv4Metric = 25;
  wifi.Ipv6Metric = 25;
  wifi.Addresses = {"192.0.2.10", "fe80::10"};
  wifi.DnsServers = {"192.0.2.53", "fe80::53"};
  wifi.Gateways = {"192.0.2.1"};
  wifi.DnsSuffix = "lan";
  wifi.DnsSuffixSearch = {"corp.example"};
  ModelAdapter wired = wifi;
  wired.Name = "{WIRED}";
  wired.FriendlyName = "Ethernet";
  wired.Index = wired.Ipv6Index = 3;
  // Only the IPv4 metric drops, from 25 to 5, which makes this adapter the better IPv4 route
  // although it comes second in the list.
  wired.Ipv4Metric = 5;
  ModelAdapter off = wifi;
  off.Name = "{OFF}";
  off.FriendlyName = "Ethernet 2";
  off.Enabled = false;
  m.Adapters = {wifi, wired, off};
  return m;
}

TEST_F(NetModel, AdaptersComeFromTheModel) {
  ASSERT_TRUE(SaveAdapterModel(twoAdapters()));
  std::vector<IpAdapterAddresses> list;
  // Too small on purpose. The first call must fail, leave the list alone and raise size to what is
  // needed, so that the second call with the same variable succeeds.
  std::uint32_t size = 64;
  ASSERT_EQ(GetAdaptersAddresses(kAfUnspec, kGaaFlagIncludeGateways, &list, &size), kErrorBufferOverflow);
  EXPECT_GT(size, 64u);
  EXPECT_TRUE(list.empty());
  ASSERT_EQ(GetAdaptersAddresses(kAfUnspec, kGaaFlagIncludeGateways, &list, &size), 0u);
  ASSERT_EQ(list.size(), 2u) << "a disabled adapter is not listed";
  EXPECT_EQ(list[0].FriendlyName, "Wi-Fi");
  EXPECT_EQ(list[0].IfIndex, 7u);
  EXPECT_EQ(list[0].Ipv6IfIndex, 8u);
  ASSERT_EQ(list[0].DnsServerAddresses.size(), 2u);
  EXPECT_EQ(list[0].DnsServerAddresses[0].Family(), kAfInet);
  // These are the sizes of the system's own structs: 16 bytes for sockaddr_in, and 28 for
  // sockaddr_in6 below.
  EXPECT_EQ(list[0].DnsServerAddresses[0].Sockaddr.size(), 16u);
  EXPECT_EQ(list[0].DnsServerAddresses[1].Family(), kAfInet6);
  EXPECT_EQ(list[0].DnsServerAddresses[1].Sockaddr.size(), 28u);
  EXPECT_EQ(list[0].GatewayAddresses.size(), 1u);
  EXPECT_EQ(list[0].DnsSuffix, "lan");
  EXPECT_THAT(list[0].DnsSuffixes, ElementsAre("corp.example"));

  ASSERT_EQ(GetAdaptersAddresses(kAfInet, 0, &list, &size), 0u);
  EXPECT_EQ(list[0].DnsServerAddresses.size(), 1u) << "one family only";
  EXPECT_TRUE(list[0].GatewayAddresses.empty()) << "gateways only when asked for";

  // The best route: the lower metric among adapters with a gateway, unless the model says.
  auto best = GetBestInterfaceEx(*IpAddr::Parse("203.0.113.1"));
  ASSERT_TRUE(best);
  // Both enabled adapters have an IPv4 gateway, so metric 5 beats 25 and the wired index 3 wins.
  EXPECT_EQ(*best, 3u);
  EXPECT_FALSE(GetBestInterfaceEx(*IpAddr::Parse("2001:db8::1"))) << "no IPv6 gateway";
  AdapterModel m = twoAdapters();
  m.BestInterface = 7;
  ASSERT_TRUE(SaveAdapterModel(m));
  // The explicit choice overrides the metrics, which would still give 3. A failed call turns into
  // 0 and so fails the comparison.
  EXPECT_EQ(GetBestInterfaceEx(*IpAddr::Parse("203.0.113.1")).value_or(0), 7u);
}

TEST_F(NetModel, TheDnsClientTakesItsControlsAndTheyAreRecorded) {
  auto scm = OpenSCManager(kScManagerConnect);
  ASSERT_TRUE(scm);
  auto svc = OpenService(*scm, "Dnscache", kServicePauseContinue | kServiceQueryStatus);
  ASSERT_THAT(svc, IsOk());
  auto st = QueryServiceStatus(*svc);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->currentState, kServiceRunning);
  ASSERT_TRUE(ControlService(*svc, kServiceControlParamChange));
  EXPECT_FALSE(ControlService(*svc, kServiceControlPause)) << "it takes parameter changes only";
  // Only the accepted control, number 6, is on record; the refused pause left nothing. The name is
  // in lower case here, so the lookup must ignore case.
  EXPECT_THAT(SystemServiceControls("dnscache"), ElementsAre(6u));

  ASSERT_TRUE(RefreshPolicyEx(true, kRpForce));
  ASSERT_TRUE(DnsFlushResolverCache());
  EXPECT_THAT(DnsClientEvents(), ElementsAre("policy machine force", "flush"));
}

// A name with a leading dot covers what lies below it, and "." covers everything. "xpool.example"
// ends in "pool.example" but not in ".pool.example", so it falls to ".example"; plain "example"
// has no dot before it and falls to ".".
TEST(NameLookup, TheGoverningRuleIsTheLongestMatch) {
  std::vector<linux_impl::PolicyRule> rules = {
      {{"."}, "192.0.2.1"},
      {{"pool.example", ".pool.example"}, "127.118.101.113;192.0.2.9"},
      {{".example"}, "192.0.2.3"},
      {{".Other.Example"}, "192.0.2.4"},
  };
  struct Case {
    std::string name;
    int rule;
  } cases[] = {
      {"pool.example", 1}, {"eu.pool.example", 1}, {"xpool.example", 2},
      {"a.other.example", 3}, {"example", 0},      {"unrelated.test", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares addresses, not contents: the function must return a pointer into the vector it was
    // given.
    EXPECT_EQ(linux_impl::GoverningRule(rules, c.name), &rules[static_cast<std::size_t>(c.rule)]);
  }
  // With no "." rule to catch the rest, a name outside every rule has no governing rule.
  EXPECT_EQ(linux_impl::GoverningRule({rules[2]}, "example.org"), nullptr);
  EXPECT_EQ(linux_impl::FirstServer(rules[1].Servers)->String(), "127.118.101.113");
  EXPECT_FALSE(linux_impl::FirstServer(""));
}

TEST(NameLookup, HostsFileAndAnswers) {
  // The second entry puts a tab, mixed case, a trailing dot and a closing comment into one line.
  // The last line has no valid address and must be skipped without spoiling the others.
  std::string hosts = "# comment\n127.0.0.1 localhost\n10.0.0.5\tMirror.Example mirror2.example. # cdn\n"
                      "::1 mirror.example\nbad-address other.example\n";
  auto got = linux_impl::HostsLookup(hosts, "mirror.example");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].String(), "10.0.0.5");
  EXPECT_EQ(got[1].String(), "::1");
  EXPECT_EQ(linux_impl::HostsLookup(hosts, "mirror2.example").size(), 1u);
  EXPECT_TRUE(linux_impl::HostsLookup(hosts, "other.example").empty());

  // The final 1 is the record type A. The edits below turn this query into its own answer, so the
  // id and the question match from the start.
  auto q = linux_impl::BuildQuery(0x4242, "a.example", 1);
  ASSERT_TRUE(q);
  // The answer: the question (its name in other case), a CNAME, then an A record by pointer.
  std::string a = *q;
  // These header bytes mark the message as a response with result code 0, and a[7] is the low byte
  // of the answer count, here 2.
  a[2] = static_cast<char>(0x81);
  a[3] = static_cast<char>(0x80);
  a[7] = 2;
  // Offset 12 holds the length of the first label, so 13 is the "a" of "a.example". Changing its
  // case checks that the questions are compared without regard to case.
  a[13] = 'A';
  // The explicit length is needed because the text contains zero bytes, at which a plain literal
  // would end.
  a += std::string("\xC0\x0C\x00\x05\x00\x01\x00\x00\x00\x3C\x00\x02\xC0\x0C", 14);
  a += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02\x07", 16);
  auto bytes = [](const std::string& s) { return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); };
  auto ans = linux_impl::ParseAnswer(bytes(a), 0x4242, "a.example", 1);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->rcode, 0);
  ASSERT_EQ(ans->addrs.size(), 1u);
  EXPECT_EQ(ans->addrs[0].String(), "192.0.2.7");
  EXPECT_FALSE(linux_impl::ParseAnswer(bytes(a), 0x4243, "a.example", 1)) << "another id";
  EXPECT_FALSE(linux_impl::ParseAnswer(bytes(a), 0x4242, "b.example", 1)) << "another question";
  EXPECT_FALSE(linux_impl::ParseAnswer(bytes(*q), 0x4242, "a.example", 1)) << "a query is no answer";
  // Tries every shorter prefix of the answer. The result doesn't matter; the parser just has to
  // get through a message that stops at any byte.
  for (std::size_t cut = 0; cut < a.size(); ++cut)
    (void)linux_impl::ParseAnswer(bytes(a.substr(0, cut)), 0x4242, "a.example", 1);
}

// A DNS server on 127.0.0.N:53 that answers every A question with 192.0.2.N, or NXDOMAIN.
class Responder {
 public:
  // If the bind fails, no thread starts and ok() returns false, so a test should check that before
  // it counts on answers. The thread holds this, so the object has to stay where it was built.
  Responder(std::uint8_t n, bool nxdomain = false) {
    auto s = UdpBind(*AddrPort::Parse("127.0.0." + std::to_string(n) + ":53"));
    if (!s) return;
    sock_ = std::move(*s);
    thread_ = std::jthread([this, n, nxdomain](std::stop_token st) {
      std::uint8_t buf[512];
      while (!st.stop_requested()) {
        // The short wait lets the loop look at the stop request about every 50 ms, which bounds
        // how long destruction takes.
        if (!WaitReady(sock_, false, std::chrono::steady_clock::now() + 50ms)) continue;
        Datagram d;
        d.data = buf;
        d.cap = sizeof buf;
        auto got = RecvBatch(sock_, std::span(&d, 1));
        // A DNS header is 12 bytes long, so anything shorter can't be a question.
        if (!got || *got == 0 || d.len < 12) continue;
        asked_.fetch_add(1);
        // The reply is the question with its header edited, which keeps the id and the name the
        // client will compare.
        std::string r(reinterpret_cast<char*>(buf), d.len);
        r[2] = static_cast<char>(0x81);
        r[3] = static_cast<char>(nxdomain ? 0x83 : 0x80);
        // A question ends with two bytes of type and two of class, so the low byte of the type is
        // third from the end. An A question ends in 00 01 00 01 and gives 1. Other types get a
        // reply with no records. This holds only if nothing follows the question.
        bool typeA = r[r.size() - 3] == 1;
        if (typeA && !nxdomain) {
          r[7] = 1;
          r += std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x3C\x00\x04\xC0\x00\x02", 15);
          // Adds the last byte of the address: the record above ends in 192.0.2, so server 5
          // answers 192.0.2.5.
          r.push_back(static_cast<char>(n));
        }
        Datagram out;
        out.data = reinterpret_cast<std::uint8_t*>(r.data());
        out.len = r.size();
        out.peer = d.peer;
        (void)SendBatch(sock_, std::span(&out, 1));
      }
    });
  }
  bool ok() const { return sock_.Valid(); }
  int asked() const { return asked_.load(); }

 private:
  Socket sock_;
  // Atomic because the server thread counts while the test thread reads.
  std::atomic<int> asked_{0};
  // Declared last so that it is destroyed first: jthread asks for a stop and joins while the
  // socket and counter still exist.
  std::jthread thread_;
};

TEST_F(NetModel, TheSystemLookupFollowsTheRulesThenTheAdapters) {
  // Comes before the responders, so that their port 53 sockets are bound inside the namespace and
  // not on the host.
  auto ns = testing::NetNamespace::Enter();
  if (!ns) GTEST_SKIP() << ns.error().message();
  Responder r2(2), r3(3), r5(5), r6(6), r7(7), r9(9, true);
  ASSERT_TRUE(r2.ok() && r3.ok() && r5.ok() && r6.ok() && r7.ok() && r9.ok());
  AdapterModel m;
  ModelAdapter slow, fast;
  slow.Name = "{A}";
  slow.Ipv4Metric = 50;
  slow.DnsServers = {"127.0.0.3"};
  fast.Name = "{B}";
  fast.Ipv4Metric = 10;
  fast.DnsServers = {"127.0.0.4", "127.0.0.2"};  // nothing listens on .4: refused at once
  m.Adapters = {slow, fast};
  ASSERT_TRUE(SaveAdapterModel(m));
  ASSERT_TRUE(MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  ASSERT_TRUE(WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "10.9.9.9 pinned.example\n"));
  // Returns the error text in place of an address, so a failed comparison shows why the lookup
  // failed.
  auto lookup = [](std::string_view name) -> std::string {
    auto got = LookupHost(name, 5s);
    if (!got) return got.error().message();
    return got->empty() ? "" : (*got)[0].String();
  };
  // No DNS server here would give this address, so it can only come from the hosts file.
  EXPECT_EQ(lookup("pinned.example"), "10.9.9.9");
  EXPECT_EQ(lookup("Name.Example."), "192.0.2.2") << "the lower metric's servers, past the one that refuses";
  // The adapter with metric 50 is not asked at all once the one with metric 10 has supplied an
  // answer.
  EXPECT_EQ(r3.asked(), 0);

  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto rule = [](std::string_view at, std::string key, std::vector<std::string> names, std::string server) {
    std::string k = std::string(at) + "\\" + key;
    ASSERT_TRUE(RegSetValue(k, RegValue::Multi("Name", std::move(names))));
    ASSERT_TRUE(RegSetValue(k, RegValue::String("GenericDNSServers", std::move(server))));
  };
  // With "." in place every name has a governing rule, so from here on the adapters' servers
  // should no longer be used.
  rule(kLocal, "{1}", {"."}, "127.0.0.6");
  rule(kLocal, "{2}", {".pool.example"}, "127.0.0.5;127.0.0.6");
  rule(kLocal, "{3}", {"gone.example"}, "127.0.0.9");
  // Both "." and ".pool.example" match; the longer one wins, and the first server in its list
  // answers.
  EXPECT_EQ(lookup("eu.pool.example"), "192.0.2.5");
  EXPECT_EQ(lookup("name.example"), "192.0.2.6");
  auto gone = LookupHost("gone.example", 5s);
  // Server 9 answers NXDOMAIN, which must come out as kHostNotFound and not as an empty list.
  ASSERT_THAT(gone, HasCode(wsa::kHostNotFound));
  // Group-Policy rules, when there are any, stand instead of the local ones.
  rule(kPolicy, "{G}", {"."}, "127.0.0.7");
  EXPECT_EQ(lookup("eu.pool.example"), "192.0.2.7");
}

}  // namespace
}  // namespace veq::platform
