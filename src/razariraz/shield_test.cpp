// The filter in the service, over a machine root: a real listener on a port the system picks,
// the rule in the registry model, and injected clock, lookups and adapters.
#include "razariraz/shield.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/registry.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "razariraz/testing/dns.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::Eventually;
using testing::Query;
using ::veq::testing::IsOk;

// Unix seconds at which the injected clock starts. Tests move the clock only by adding to it, so a
// time such as kNow + 1800 is exact.
constexpr std::int64_t kNow = 1750000000;

struct Health {
  bool ok = false;
  std::string detail;
};

// SetUp fills only the catalog and cfg; start() builds the shield, so a test can still change the
// catalog before that. After start() both must stay as they are: the shield holds a pointer to the
// catalog, and its hooks copy cfg without a lock. seed() writes through the shield's store, so it
// has to come after start().
class ShieldTest : public veq::testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // The real category ids, with one small source each.
    for (const auto& c : Categories()) {
      Category copy = c;
      copy.Sources.clear();
      Source s;
      s.ID = "test-" + c.ID;
      // Only the download test replaces these addresses with a server it runs; the others seed
      // their lists or expect to have none.
      s.URLs = {"https://mirror.test:1/" + c.ID};
      s.MinEntries = 1;
      s.MaxEntries = 1000;
      copy.Sources.push_back(s);
      catalog.push_back(copy);
    }
    cfg.RazAriraz.On = true;
    cfg.RazAriraz.Categories = {"telemetry"};
  }
  void TearDown() override {
    // The shield goes first, while the machine root and the members its hooks use still exist,
    // because its background tasks may be using them.
    shield.reset();
    MachineRootFixture::TearDown();
  }

  SystemDns::Options dnsOptions() {
    SystemDns::Options o;
    o.probe = [](std::string_view, std::chrono::milliseconds) -> Status { return {}; };
    o.refresh = [](bool) {};
    o.adapters = [](std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>* out, std::uint32_t*) {
      platform::IpAdapterAddresses a;
      a.IfIndex = 1;
      a.DnsServerAddresses = {platform::SocketAddress::Of(*platform::IpAddr::Parse("192.0.2.53"))};
      *out = {a};
      return 0u;
    };
    o.bestInterface = [](const platform::IpAddr&) -> Result<std::uint32_t> { return 1u; };
    return o;
  }

  void start() {
    dns = std::make_unique<SystemDns>(dnsOptions());
    ShieldHooks h;
    h.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
    };
    h.once = [this](const std::string& key, std::chrono::nanoseconds) {
      std::lock_guard lock(mu);
      // The window is ignored: a key passes once per test, however far the clock moves.
      return said.insert(key).second;
    };
    h.settings = [this]() -> std::optional<config::Config> { return cfg; };
    h.loadSettings = [this]() -> std::optional<config::Config> { return cfg; };
    ShieldOptions o;
    // The system picks a free port, so tests learn the real address from dnsAt().
    o.Port = 0;
    o.Threads = 1;
    o.Dns = dns.get();
    o.Lists.Catalog = &catalog;
    o.Now = [this] { return Time::FromUnix(clock.load()); };
    // Resolving to the trap address is what tells the path check that a lookup reached the filter.
    // With pathOK off, the lookup fails as it would when no DNS server answers.
    o.Lookup = [this](std::string_view, std::chrono::milliseconds) -> Result<std::vector<platform::IpAddr>> {
      ++lookups;
      if (pathOK) return std::vector<platform::IpAddr>{*platform::IpAddr::Parse(kTrapAddress)};
      return Fail("lookup razariraz-selfcheck.example: no DNS server answered", platform::wsa::kTryAgain);
    };
    // Far below the defaults of 5 s and 1 s, so tests see the watcher and the path check act
    // without long waits.
    o.WatchEvery = 20ms;
    o.PathRoundGap = 1ms;
    shield = std::make_unique<Shield>(h, o);
  }

  // A stored list for the source of the category, fresh in the index so nothing is fetched.
  void seed(const std::string& category, std::vector<std::string> names) {
    std::vector<std::uint64_t> hashes;
    for (const auto& n : names) hashes.push_back(Hash(n));
    std::sort(hashes.begin(), hashes.end());
    // A failed ASSERT here leaves only seed(); the calling test goes on, already marked as failed.
    ASSERT_TRUE(shield->store().SaveList("test-" + category, hashes));
    SourceState st;
    st.Count = static_cast<std::int64_t>(hashes.size());
    st.Fetched = st.LastTry = Time::FromUnix(clock.load());
    st.TLDs = {{"example", st.Count}};
    ASSERT_TRUE(shield->store().SaveIndex({{"test-" + category, st}}));
  }

  Health health() {
    Health out;
    shield->razArirazHealth([&](const std::string& name, bool ok, const std::string& detail) {
      // Other names gather in the map from call to call and are never cleared, so an entry may
      // come from an earlier health().
      if (name == "RazAriraz") out = {ok, detail};
      else other[name] = detail;
    });
    return out;
  }
  // Searches everything logged since the test began, so a match can't tell a new line from an old
  // one.
  bool logged(std::string_view part) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
  bool ruleInPlace() { return dns->Engaged().present; }
  // Asks over UDP at the listener's current address. A failure comes back as its message in place
  // of the reply bytes, so it shows up in the output of the failed expectation.
  std::string ask(std::string_view name) {
    auto at = platform::AddrPort::Parse(shield->dnsAt());
    if (!at) return "no listener";
    auto got = testing::AskUDP(*at, Query(name), 5000ms);
    return got ? *got : got.error().message();
  }
  // The response code is the low four bits of a DNS header's fourth byte; -1 means the text is too
  // short to hold it.
  static int rcode(const std::string& answer) { return answer.size() >= 4 ? answer[3] & 0x0f : -1; }

  std::vector<Category> catalog;
  config::Config cfg;
  std::atomic<std::int64_t> clock{kNow};
  std::atomic<bool> pathOK{true};
  std::atomic<int> lookups{0};
  // Guards lines and said, which the hooks fill from whichever thread the shield calls them on.
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::string> other;  // health lines besides RazAriraz's
  std::set<std::string> said;
  // Declared before the shield, and so destroyed after it, because the shield keeps a raw pointer
  // to it.
  std::unique_ptr<SystemDns> dns;
  std::unique_ptr<Shield> shield;
};

TEST_F(ShieldTest, EngagesWithListsBlocksAndCountsThenStops) {
  start();
  seed("telemetry", {"tracker.example.com"});
  shield->razAriraz(cfg);
  EXPECT_TRUE(logged("razariraz: 1 names blocked ([telemetry]); 0.0 MB"));
  EXPECT_TRUE(ruleInPlace());
  // The trap address comes first, then the adapter's own server as the fallback.
  EXPECT_EQ(dns->Engaged().servers, "127.118.101.113;192.0.2.53");
  EXPECT_TRUE(logged("razariraz: lookups now go through RazAriraz (then to [192.0.2.53:53])"));
  EXPECT_TRUE(health().ok) << "right after engaging, before the path check ends";

  // Only the parent tracker.example.com is listed, so this also proves that a listed name blocks
  // the names below it.
  std::string blocked = ask("ads.tracker.example.com");
  ASSERT_GE(blocked.size(), 16u);
  EXPECT_EQ(rcode(blocked), 0);
  EXPECT_EQ(blocked.substr(blocked.size() - 4), std::string(4, '\0')) << "0.0.0.0";
  // The path check runs in the background; waiting for a lookup and the counted block lets the
  // exact text be compared next.
  ASSERT_TRUE(Eventually([&] { return lookups.load() > 0 && health().detail.find("1 lookups") != std::string::npos; }));
  EXPECT_EQ(health().detail, "1 names blocked; 1 lookups blocked today");
  EXPECT_EQ(shield->shieldToday().blocked, 1);

  shield->razArirazStop();
  EXPECT_FALSE(ruleInPlace());
  EXPECT_TRUE(logged("razariraz: switched out as the service stops (<nil>)"));
  auto saved = platform::ReadFile(shield->store().StatsFile());
  ASSERT_TRUE(saved);
  EXPECT_THAT(*saved, HasSubstr("\"blockedTotal\":1"));
  EXPECT_FALSE(platform::Exists(shield->store().StatsFile() + ".part"));
}

// Idle TCP connections past the listener's cap show in health, beside a filter that still works.
TEST_F(ShieldTest, HealthSaysWhenTcpClientsMeetTheirCap) {
  start();
  seed("telemetry", {"tracker.example.com"});
  shield->razAriraz(cfg);
  auto at = platform::AddrPort::Parse(shield->dnsAt());
  ASSERT_TRUE(at);
  EXPECT_TRUE(health().ok);
  EXPECT_TRUE(other.empty());
  std::vector<testing::TcpClient> idle;
  // One connection more than the 32 allowed from one address; the last one makes the listener
  // close the oldest, idle[0].
  for (int i = 0; i < 33; ++i) {
    auto c = testing::TcpClient::Dial(*at);
    ASSERT_THAT(c, IsOk());
    idle.push_back(std::move(*c));
  }
  EXPECT_TRUE(idle[0].ClosedWithin(5s));
  // This call also refreshes the map of other health lines, which the next checks read.
  EXPECT_TRUE(health().ok);
  ASSERT_EQ(other.count("DNS over TCP"), 1u);
  EXPECT_THAT(other["DNS over TCP"], HasSubstr("(32 from one address, 256 in all): 1 closed"));
  EXPECT_EQ(rcode(ask("ads.tracker.example.com")), 0);
}

TEST_F(ShieldTest, ReasonsNotToFilter) {
  start();
  // Nothing was seeded, so there is no list to filter with and the rule must stay out.
  shield->razAriraz(cfg);
  EXPECT_FALSE(ruleInPlace());
  EXPECT_EQ(health().detail, "not filtering: its block lists aren't downloaded yet");

  // No category chosen: switched out, but the listener stays for the switch and refuses.
  auto none = cfg;
  none.RazAriraz.Categories.clear();
  shield->razAriraz(none);
  EXPECT_FALSE(health().ok);
  EXPECT_EQ(health().detail, "not running (see the service log)");
  EXPECT_NE(shield->dnsAt(), "");
  EXPECT_EQ(rcode(ask("tracker.example.com")), kRefused);

  // A listener that can't start is the reason, said once however often it fails the same way.
  shield->dnsListen(false);
  // Holds a port on the trap address for the rest of the test, so the second shield, given the
  // same port, can't bind it.
  auto taken = platform::UdpBind(*platform::AddrPort::Parse("127.118.101.113:0"));
  ASSERT_TRUE(taken);
  ShieldHooks h;
  h.log = [this](const std::string& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  };
  // No once hook is set here, so the single log line counted below can't be the work of the
  // fixture's limiter.
  h.settings = [this]() -> std::optional<config::Config> { return cfg; };
  ShieldOptions o;
  o.Port = taken->LocalAddr()->Port;
  o.Dns = dns.get();
  o.Lists.Catalog = &catalog;
  Shield blockedPort(h, o);
  seed("telemetry", {"tracker.example.com"});
  blockedPort.razAriraz(cfg);
  blockedPort.razAriraz(cfg);
  std::string reason;
  blockedPort.razArirazHealth([&](const std::string&, bool, const std::string& d) { reason = d; });
  // The text names port 53 although this shield was given another port.
  EXPECT_THAT(reason, HasSubstr("not filtering: its DNS listener couldn't start on 127.118.101.113 port 53 ("));
  // Declared after blockedPort, so the lock is released before that shield's destructor runs; its
  // log hook takes the same mutex.
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("DNS listener on 127.118.101.113 port 53: "); }),
            1);
}

TEST_F(ShieldTest, ThreeFailedPathChecksStandAsideForHalfAnHour) {
  start();
  seed("telemetry", {"tracker.example.com"});
  pathOK = false;
  // Each round waits until its failure is logged and shown in health before settings are applied
  // again, so every application starts a check of its own. Two failures leave the rule in place;
  // the third, below, takes it out.
  for (int i = 1; i <= 2; ++i) {
    shield->razAriraz(cfg);
    ASSERT_TRUE(Eventually([&] { return logged(fmt::format("try {} of 3", i)); }));
    EXPECT_TRUE(ruleInPlace());
    ASSERT_TRUE(Eventually([&] { return health().detail == "lookups through the system don't reach it yet"; }));
  }
  EXPECT_TRUE(logged("razariraz: a lookup through the system didn't reach RazAriraz ([], lookup "
                     "razariraz-selfcheck.example: no DNS server answered); try 1 of 3"));
  shield->razAriraz(cfg);
  ASSERT_TRUE(Eventually([&] { return !ruleInPlace(); }));
  EXPECT_EQ(health().detail, "not filtering: lookups through the system didn't reach it (see the service log)");
  // Until the half hour has passed, the next application names when it tries again.
  pathOK = true;
  clock += 60;
  shield->razAriraz(cfg);
  EXPECT_FALSE(ruleInPlace());
  // Characters 11 to 15 of an RFC 3339 time are its hour and minute: in UTC, kNow + 1800 falls at
  // 15:36:40 and gives "15:36".
  std::string until = FormatRFC3339(Time::FromUnix(kNow + 1800).Local()).substr(11, 5);
  EXPECT_EQ(health().detail, "not filtering: lookups through the system didn't reach it; it tries again at " + until);
  // The clock now stands 1860 s past kNow, beyond the 1800 s pause.
  clock += 1800;
  shield->razAriraz(cfg);
  EXPECT_TRUE(ruleInPlace());
  ASSERT_TRUE(Eventually([&] { return health().ok; }));
}

TEST_F(ShieldTest, AnotherProgramsRuleForEverythingTakesItOutAndBackIn) {
  start();
  seed("telemetry", {"tracker.example.com"});
  shield->razAriraz(cfg);
  ASSERT_TRUE(ruleInPlace());
  std::string vpn = std::string(kLocalRules) + "\\{VPN-RULE}";
  // A rule named "." covers every DNS name. Settings aren't applied again in this test, so both
  // the switch out and the return come from the watcher.
  ASSERT_TRUE(platform::RegSetValue(vpn, platform::RegValue::Multi("Name", {"."})));
  ASSERT_TRUE(Eventually([&] { return !ruleInPlace(); }));
  EXPECT_THAT(health().detail, HasSubstr("another program (a VPN, as a rule) already sends every DNS lookup"));
  ASSERT_TRUE(platform::RegDeleteTree(vpn));
  ASSERT_TRUE(Eventually([&] { return ruleInPlace(); }));
  EXPECT_TRUE(logged("razariraz: the other program's DNS setting is gone; switching back in"));
}

TEST_F(ShieldTest, TheForgetMarkerEmptiesTheRecentBlocks) {
  start();
  seed("telemetry", {"tracker.example.com"});
  shield->razAriraz(cfg);
  ASSERT_EQ(rcode(ask("tracker.example.com")), 0);
  shield->saveShieldStats();
  auto before = platform::ReadFile(shield->store().StatsFile());
  ASSERT_TRUE(before);
  EXPECT_THAT(*before, HasSubstr("tracker.example.com"));
  ASSERT_TRUE(platform::WriteFile(shield->store().ForgetFile(), ""));
  // Applying the settings acts on the marker: it removes the file and saves the emptied list in
  // the same call, since the test reads the statistics with no save in between.
  shield->razAriraz(cfg);
  EXPECT_FALSE(platform::Exists(shield->store().ForgetFile()));
  auto after = platform::ReadFile(shield->store().StatsFile());
  ASSERT_TRUE(after);
  EXPECT_THAT(*after, HasSubstr("\"recent\":[]"));
  EXPECT_THAT(*after, HasSubstr("\"blockedTotal\":1")) << "the counts stay";
}

TEST_F(ShieldTest, TheMinerHookSeesEveryQueryFirst) {
  start();
  auto hook = std::make_shared<const DnsHook>([](Call& c, std::string& answer) -> std::optional<Outcome> {
    auto q = ParseQuestion(c.Query());
    if (!q) return Outcome::kNone;  // not DNS: no answer at all
    if (q->Name() != "pool.example") {
      // Text left behind with nullopt must not reach the client. If it did, its fourth byte 'o'
      // (0x6f) would read as code 15, not the refusal expected below.
      answer = "ignored";
      return std::nullopt;
    }
    answer = reply(c.Query(), kNoError, AsBytes(std::string("\x7f\x76\x65\x71", 4)), 30, *q);
    return Outcome::kAnswer;
  });
  shield->SetDnsHook(hook);
  ASSERT_NE(shield->dnsListen(true), "");
  std::string pool = ask("pool.example");
  EXPECT_EQ(pool.substr(pool.size() - 4), "\x7f\x76\x65\x71");
  EXPECT_EQ(rcode(ask("other.example")), kRefused) << "the filter is off: refused";
  // A timeout is the expected result, so the wait is kept short.
  auto junk = testing::AskUDP(*platform::AddrPort::Parse(shield->dnsAt()), "not dns at all", 300ms);
  EXPECT_FALSE(junk) << "no answer";
}

TEST_F(ShieldTest, FirstListsAreFetchedOnceAndTheRuleFollows) {
  veq::testing::HttpsServer server("mirror.test");
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(platform::MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  // Sends mirror.test to this machine, where the test server listens; its certificate authority is
  // trusted on the next line so that HTTPS succeeds.
  ASSERT_TRUE(platform::WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "127.0.0.1 mirror.test\n"));
  ASSERT_TRUE(platform::AddTrustedRootForTests(server.CAPem()));
  for (auto& c : catalog) c.Sources[0].URLs = {server.BaseURL() + "/" + c.ID};
  std::atomic<bool> release{false};
  server.Handle("GET", "/telemetry", [&](const veq::testing::HttpsServer::Request&) {
    // Keeps the first download open until the test has applied the settings a second time, which
    // is when a second fetch could wrongly start.
    Eventually([&] { return release.load(); }, 20000ms);
    return veq::testing::HttpsServer::Answer(200, "tracker.example.com\nads.example.net\n", "text/plain");
  });
  start();
  shield->razAriraz(cfg);
  EXPECT_EQ(health().detail, "not filtering: its block lists aren't downloaded yet");
  shield->razAriraz(cfg);  // while the first fetch runs
  release = true;
  // Nothing applies the settings after the download, so the end of the fetch itself must engage
  // the rule.
  ASSERT_TRUE(Eventually([&] { return ruleInPlace(); }, 20000ms));
  EXPECT_TRUE(logged("razariraz: test-telemetry: 2 names from mirror.test ()"));
  EXPECT_TRUE(logged("razariraz: 2 names blocked ([telemetry])"));
  EXPECT_EQ(server.Requests().size(), 1u) << "one fetch at a time";
}

}  // namespace
}  // namespace veq::razariraz
