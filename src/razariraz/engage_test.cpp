// The system DNS rule over the registry model, discovery over injected adapter lists, and the
// reasons to stand back.
#include "razariraz/engage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/model.h"
#include "platform/registry.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::AddrPort;
using platform::IpAddr;
using ::veq::testing::IsOk;

// Parse is dereferenced unchecked, here and in ap(), so the literals passed in must be valid.
IpAddr ip(std::string_view s) { return *IpAddr::Parse(s); }
AddrPort ap(std::string_view s) { return *AddrPort::Parse(s); }
std::string rule() { return fmt::format("{}\\{}", kLocalRules, kRuleName); }

// Records what SystemDns asks of the outside: `refreshes` holds the argument of each refresh and
// `probes` counts the questions. The lambdas in opts() capture `this`, so a test can change
// probeAnswer or the clock after the SystemDns is built.
class EngageTest : public veq::testing::MachineRootFixture {
 protected:
  SystemDns::Options opts() {
    SystemDns::Options o;
    o.refresh = [this](bool policy) { refreshes.push_back(policy); };
    o.probe = [this](std::string_view, std::chrono::milliseconds) -> Status {
      ++probes;
      return probeAnswer;
    };
    o.clock = [this] { return std::chrono::steady_clock::time_point(clock); };
    return o;
  }
  std::vector<bool> refreshes;
  int probes = 0;
  Status probeAnswer;
  // Starts at 1000 s and moves only when a test adds to it, so the 2 s cache is tested without
  // waiting.
  std::chrono::nanoseconds clock{1'000'000'000'000};
};

TEST_F(EngageTest, TheRuleNamesTheListenerThenUpToFourServers) {
  struct Case {
    std::string name;
    std::vector<IpAddr> upstreams;
    std::string want;
  } cases[] = {
      {"none", {}, "127.118.101.113"},
      {"six", {ip("192.0.2.1"), ip("192.0.2.2"), ip("192.0.2.2"), ip("192.0.2.3"), ip("2001:db8::1"), ip("192.0.2.5"),
               ip("192.0.2.6")},
       "127.118.101.113;192.0.2.1;192.0.2.2;192.0.2.3;2001:db8::1"},
      {"own, zoned and mapped", {ip("127.118.101.113"), ip("fe80::1%12"), ip("::ffff:192.0.2.9")},
       "127.118.101.113;192.0.2.9"},
  };
  // One object serves all cases, so each Engage also has to replace the server list left by the
  // one before.
  SystemDns dns(opts());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = dns.Engage(c.upstreams);
    ASSERT_FALSE(done.err) << done.err->message();
    EXPECT_EQ(dns.Engaged().servers, c.want);
  }
  auto name = platform::RegGetValue(rule(), "Name");
  ASSERT_TRUE(name);
  EXPECT_THAT(name->multi, ElementsAre("."));
  EXPECT_EQ(platform::RegGetNumber(rule(), "ConfigOptions").value_or(0), 8u);
  EXPECT_EQ(platform::RegGetNumber(rule(), "Version").value_or(0), 2u);
  // The fallback "x" tells a missing value from one that is stored empty.
  EXPECT_EQ(platform::RegGetString(rule(), "IPSECCARestriction").value_or("x"), "");
  EXPECT_EQ(platform::RegGetString(rule(), "DisplayName").value_or(""), kRuleDisplayName);
}

TEST_F(EngageTest, WritesOnlyWhatDiffersAndRefreshesOnChangeOrFirstUse) {
  SystemDns dns(opts());
  auto first = dns.Engage({ip("192.0.2.1")});
  EXPECT_TRUE(first.changed);
  EXPECT_THAT(refreshes, ElementsAre(false));
  auto again = dns.Engage({ip("192.0.2.1")});
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(refreshes.size(), 1u) << "nothing changed";

  // Another process's first engagement refreshes even when the rule is as it should be.
  SystemDns later(opts());
  // A new object has its own refreshed mark, so it refreshes once although it finds nothing to
  // write.
  EXPECT_FALSE(later.Engage({ip("192.0.2.1")}).changed);
  EXPECT_EQ(refreshes.size(), 2u);

  // Changes one value behind the object's back; the next Engage must notice it by reading, since
  // it keeps no copy of what it wrote.
  ASSERT_TRUE(platform::RegSetValue(rule(), platform::RegValue::String("Comment", "edited by hand")));
  auto repaired = dns.Engage({ip("192.0.2.1")});
  EXPECT_TRUE(repaired.changed);
  EXPECT_EQ(platform::RegGetString(rule(), "Comment").value_or(""), kRuleComment);
  EXPECT_EQ(refreshes.size(), 3u);

  // The rule is volatile: a restart of the machine takes it away.
  ASSERT_TRUE(platform::RestartMachineForTests());
  // The rule is gone, but the parent key is still there because it was created as an ordinary key.
  EXPECT_FALSE(dns.Engaged().present);
  EXPECT_TRUE(platform::RegKeyExists(kLocalRules));
}

TEST_F(EngageTest, DisengageRemovesOnlyWhatIsThere) {
  SystemDns dns(opts());
  // Without the parent key, Disengage returns before it tries to delete anything.
  auto none = dns.Disengage();
  EXPECT_FALSE(none.changed);
  EXPECT_FALSE(none.err);
  // Now the parent exists without the rule, so the delete itself reports that nothing was found.
  ASSERT_TRUE(platform::RegCreateKey(kLocalRules));
  EXPECT_FALSE(dns.Disengage().changed);
  EXPECT_TRUE(refreshes.empty()) << "no rule, no refresh";
  (void)dns.Engage({});
  // Drops the refresh made by Engage, so the check below sees just the one from Disengage.
  refreshes.clear();
  auto gone = dns.Disengage();
  EXPECT_TRUE(gone.changed);
  EXPECT_FALSE(gone.err);
  EXPECT_THAT(refreshes, ElementsAre(false));
  EXPECT_FALSE(dns.Engaged().present);
}

// Reasons are added from the last one checked to the first and are left in place. Each new
// sentence therefore shows that its check comes before those already failing.
TEST_F(EngageTest, ConflictsInTheirOrder) {
  auto key = [](std::string_view at, std::string_view name, std::vector<std::string> names) {
    std::string k = fmt::format("{}\\{}", at, name);
    ASSERT_TRUE(platform::RegSetValue(k, platform::RegValue::Multi("Name", std::move(names))));
  };
  SystemDns dns(opts());
  EXPECT_EQ(dns.Conflict(), "");
  // Rules of this system, wherever they stand, are never someone else's.
  key(kPolicyRules, "{d1e0a0a0-4d49-4e45-5254-524150000001}", {".pool.example"});
  key(kLocalRules, kRuleName, {"."});
  key(kLocalRules, "{OTHER-SPLIT}", {".corp.example"});
  // Moves past the 2 s cache, so the probe is asked again rather than answered from the first
  // call.
  clock += 3s;
  // The policy rule's key is in lower case, which relies on the upper-casing in OursRuleKey. The
  // "{OTHER-SPLIT}" rule is foreign but covers one domain, so it is no conflict either.
  EXPECT_EQ(dns.Conflict(), "");

  probeAnswer = Fail("i/o timeout", platform::wsa::kTimedOut);
  clock += 3s;
  EXPECT_THAT(dns.Conflict(), HasSubstr("or a firewall blocks them"));
  probeAnswer = Fail("access denied", platform::wsa::kAccessDenied);
  clock += 3s;
  EXPECT_THAT(dns.Conflict(), HasSubstr("so RazAriraz stands back while the VPN is connected"));

  // The "." is the second name of the rule, so the whole list has to be searched. The clock isn't
  // moved: the registry checks come before the cached probe answer.
  key(kLocalRules, "{VPN}", {"vpn.example", "."});
  EXPECT_EQ(dns.Conflict(),
            "another program (a VPN, as a rule) already sends every DNS lookup to its own server, so RazAriraz stands "
            "back while it does");
  // In the policy key a foreign rule is enough by itself, even for a single domain.
  key(kPolicyRules, "X", {"corp.example"});
  EXPECT_EQ(dns.Conflict(),
            "this PC's DNS rules come from Group Policy (a company or school manages it), so RazAriraz leaves its DNS "
            "alone");
}

TEST_F(EngageTest, TheSelfCheckIsAskedTwiceAndKeptTwoSeconds) {
  SystemDns dns(opts());
  probeAnswer = Fail("i/o timeout", platform::wsa::kTimedOut);
  EXPECT_NE(dns.selfBlockedCached(), "");
  // Both tries failed, and each counts as one probe.
  EXPECT_EQ(probes, 2);
  clock += 1900ms;
  (void)dns.selfBlockedCached();
  EXPECT_EQ(probes, 2) << "from the cache";
  // 1.9 s plus 0.2 s makes 2.1 s since the check, so the cache no longer answers.
  clock += 200ms;
  probeAnswer = {};
  EXPECT_EQ(dns.selfBlockedCached(), "");
  EXPECT_EQ(probes, 3) << "one success is enough";
}

TEST(WindowsUpstreams, OrderAndTheBestRoute) {
  winAdapter a{10, 25, true, {ap("[fe80::1%10]:53"), ap("192.0.2.1:53")}, {"home.example"}};
  winAdapter b{20, 5, false, {ap("198.51.100.1:53"), ap("192.0.2.1:53")}, {"lan"}};
  struct Case {
    std::string name;
    std::vector<winAdapter> in;
    std::uint32_t best;
    std::vector<std::string> want;
  } cases[] = {
      {"the lower metric first", {a, b}, 0, {"198.51.100.1:53", "192.0.2.1:53", "[fe80::1%10]:53"}},
      {"the best route is the first adapter", {a, b}, 20, {"198.51.100.1:53", "192.0.2.1:53"}},
      {"the best route is the second adapter", {a, b}, 10,
       {"198.51.100.1:53", "192.0.2.1:53", "[fe80::1%10]:53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = windowsUpstreams(c.in, c.best);
    std::vector<std::string> got;
    for (const auto& s : u.Default) got.push_back(s.String());
    EXPECT_EQ(got, c.want);
  }
  // Equal metrics: the adapter with a gateway first; each suffix keeps its adapter's servers.
  winAdapter c2 = b;
  // Both metrics are now 25 and `c2` is passed in first, so only the gateway can put `a` ahead.
  c2.metric = 25;
  auto u = windowsUpstreams({c2, a}, 0);
  EXPECT_EQ(u.Default.front().String(), "192.0.2.1:53");
  ASSERT_EQ(u.ByDomain.size(), 2u);
  EXPECT_EQ(u.ByDomain[0].Suffix, "home.example");
  // Compared in the original order, link-local first: only Default has such servers moved back.
  EXPECT_EQ(u.ByDomain[0].Servers, a.servers);
  EXPECT_EQ(u.ByDomain[1].Suffix, "lan");
}

platform::IpAdapterAddresses adapter(std::uint32_t index, std::vector<std::string> servers) {
  platform::IpAdapterAddresses a;
  a.IfIndex = index;
  // Differs from IfIndex so that the zone in the expected text shows which index was used: 1 + 100
  // gives %101.
  a.Ipv6IfIndex = index + 100;
  // The metric equals the index, so adapters sort in the order of their numbers unless a test
  // overrides it.
  a.Ipv4Metric = index;
  for (const auto& s : servers) a.DnsServerAddresses.push_back(platform::SocketAddress::Of(ip(s)));
  return a;
}

// Each adapter stands for one rule of discovery: address forms and suffix cleaning, a one-label
// suffix, no usable server, not up, loopback, and a metric from IPv6 alone.
TEST(Discover, KeepsTheServersAWindowsPCWouldAsk) {
  std::vector<platform::IpAdapterAddresses> list;
  auto wired = adapter(1, {"::ffff:192.0.2.1", "fe80::53", "fec0:0:0:ffff::1"});
  wired.DnsServerAddresses.push_back({{5, 0, 1, 2}});  // another family
  wired.DnsSuffix = " Home.Example. ";
  wired.DnsSuffixes = {"corp.example.", "home.example", ""};
  auto lan = adapter(2, {"192.0.2.2"});
  lan.DnsSuffix = "lan";
  auto siteLocalOnly = adapter(3, {"fec0:0:0:ffff::2"});
  auto down = adapter(4, {"192.0.2.4"});
  down.OperStatus = platform::kIfOperStatusDown;
  auto loop = adapter(5, {"192.0.2.5"});
  loop.IfType = platform::kIfTypeSoftwareLoopback;
  auto v6metric = adapter(6, {"192.0.2.6"});
  v6metric.Ipv4Metric = 0;
  v6metric.Ipv6Metric = 40;
  v6metric.DnsSuffix = "bad..name";
  list = {wired, lan, siteLocalOnly, down, loop, v6metric};

  int calls = 0;
  SystemDns::Options o;
  o.adapters = [&](std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>* out, std::uint32_t* size) {
    ++calls;
    // The first call offers 16384 bytes and is told 20000; the second succeeds, which makes the
    // two calls expected below.
    if (*size < 20000) {
      *size = 20000;
      return platform::kErrorBufferOverflow;
    }
    *out = list;
    return 0u;
  };
  // No route means `best` is 0, so the servers of later adapters are included as well.
  o.bestInterface = [](const IpAddr&) -> Result<std::uint32_t> { return Fail("no route", 1231); };
  SystemDns dns(o);
  auto u = dns.Discover();
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(calls, 2);
  std::vector<std::string> got;
  for (const auto& s : u->Default) got.push_back(s.String());
  // The site-local server and the short address are gone, and the adapter with IPv6 metric 40
  // comes last.
  EXPECT_THAT(got, ElementsAre("192.0.2.1:53", "[fe80::53%101]:53", "192.0.2.2:53", "192.0.2.6:53"));
  std::vector<std::string> suffixes;
  for (const auto& d : u->ByDomain) suffixes.push_back(d.Suffix);
  // "home.example" appears once although the adapter names it twice, and "bad..name" is missing.
  EXPECT_THAT(suffixes, ElementsAre("home.example", "corp.example", "lan"));

  // Asks for more on each call, so only the limit of four ends the loop. `dns` above holds its own
  // copy of the options, hence a new SystemDns below.
  o.adapters = [&](std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>*, std::uint32_t* size) {
    ++calls;
    *size += 1;
    return platform::kErrorBufferOverflow;
  };
  calls = 0;
  auto grows = SystemDns(o).Discover();
  ASSERT_FALSE(grows);
  EXPECT_EQ(calls, 4);
  EXPECT_TRUE(grows.error().message().starts_with("reading the network adapters: ")) << grows.error().message();
}

}  // namespace
}  // namespace veq::razariraz
