// The DNS filter runs with the service: the start applies the settings, the health pass reports
// it, and the stop takes the rule away and keeps the day's statistics.
#include <gtest/gtest.h>

#include <algorithm>

#include "config/config.h"
#include "config/state.h"
#include "paths/paths.h"
#include "platform/fs.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"
#include "razariraz/shield.h"
#include "razariraz/testing/dns.h"
#include "service/service.h"

namespace veq::service {
namespace {

using namespace std::chrono_literals;
using ::veq::testing::IsOk;

// Runs a whole Server on a catalogue and a DNS system owned by the fixture. The options hand out
// raw pointers to both, so they must outlive the Server, which each test therefore keeps as a
// local.
class ShieldHostTest : public testing::MachineRootFixture {
 protected:
  void SetUp() override {
    MachineRootFixture::SetUp();
    // The real category ids, with one small source each.
    for (const auto& c : razariraz::Categories()) {
      razariraz::Category copy = c;
      copy.Sources.clear();
      razariraz::Source s;
      // seed() stores its list under this same "test-" plus category id, for example
      // "test-telemetry"; the two must stay alike for the filter to find the list.
      s.ID = "test-" + c.ID;
      s.URLs = {"https://mirror.test:1/" + c.ID};
      s.MinEntries = 1;
      s.MaxEntries = 1000;
      copy.Sources.push_back(s);
      catalog.push_back(copy);
    }
    // One adapter with index 1 is reported, and the best-interface answer is also 1, so the two
    // agree on which adapter is in use.
    razariraz::SystemDns::Options d;
    d.probe = [](std::string_view, std::chrono::milliseconds) -> Status { return {}; };
    d.refresh = [](bool) {};
    d.adapters = [](std::uint16_t, std::uint32_t, std::vector<platform::IpAdapterAddresses>* out, std::uint32_t*) {
      platform::IpAdapterAddresses a;
      a.IfIndex = 1;
      a.DnsServerAddresses = {platform::SocketAddress::Of(*platform::IpAddr::Parse("192.0.2.53"))};
      *out = {a};
      return 0u;
    };
    d.bestInterface = [](const platform::IpAddr&) -> Result<std::uint32_t> { return 1u; };
    dns = std::make_unique<razariraz::SystemDns>(d);
  }

  Options options() {
    Options o;
    o.Version = "v9";
    o.tuneShield = [this](razariraz::ShieldOptions& so) {
      // Port 0 lets the system pick a free port, so the test has to ask dnsAt() for the real
      // address.
      so.Port = 0;
      so.Threads = 1;
      so.Dns = dns.get();
      so.Lists.Catalog = &catalog;
      // Each name resolves to the trap address, with no real lookup.
      so.Lookup = [](std::string_view, std::chrono::milliseconds) -> Result<std::vector<platform::IpAddr>> {
        return std::vector<platform::IpAddr>{*platform::IpAddr::Parse(razariraz::kTrapAddress)};
      };
    };
    return o;
  }

  // A stored list of the category's source, fresh in the index so that nothing is fetched.
  void seed(const std::string& category, const std::vector<std::string>& names) {
    razariraz::Store::Options so;
    so.Catalog = &catalog;
    razariraz::Store store(so);
    std::vector<std::uint64_t> hashes;
    for (const auto& n : names) hashes.push_back(razariraz::Hash(n));
    // Hash order differs from name order, so the sort has to follow the hashing.
    std::sort(hashes.begin(), hashes.end());
    ASSERT_TRUE(store.SaveList("test-" + category, hashes));
    razariraz::SourceState st;
    st.Count = static_cast<std::int64_t>(hashes.size());
    st.Fetched = st.LastTry = Now();
    ASSERT_TRUE(store.SaveIndex({{"test-" + category, st}}));
  }

  // Loads the saved state anew on each call, so it can be polled; a state that can't be loaded
  // counts as an item not there yet.
  std::optional<config::HealthItem> healthItem(const std::string& name) {
    auto st = config::LoadState();
    if (!st) return std::nullopt;
    for (const auto& h : st->Health)
      if (h.Name == name) return h;
    return std::nullopt;
  }
  std::string logText() {
    auto t = platform::ReadFile(paths::LogFile());
    return t ? *t : "";
  }

  std::vector<razariraz::Category> catalog;
  std::unique_ptr<razariraz::SystemDns> dns;
};

TEST_F(ShieldHostTest, TheFilterStartsAndStopsWithTheService) {
  seed("telemetry", {"tracker.example.com"});
  auto cfg = config::Default();
  cfg.RazAriraz.On = true;
  cfg.RazAriraz.Categories = {"telemetry"};
  // The settings and the seeded list are stored before the Server is made, so that its start finds
  // them.
  ASSERT_TRUE(config::SaveConfig(cfg));
  Server srv(false, options());
  std::stop_source ctx;
  Status result;
  // run() lasts until the stop, so it gets its own thread; `result` is written there and may be
  // read only after the join.
  std::jthread runner([&] { result = srv.run(ctx.get_token(), nullptr); });
  ASSERT_TRUE(srv.waitReady(60s));

  EXPECT_TRUE(dns->Engaged().present) << logText();
  auto at = platform::AddrPort::Parse(srv.roles().shield.dnsAt());
  ASSERT_TRUE(at) << logText();
  // The list holds tracker.example.com, and the question is for a name beneath it, so this also
  // checks that a listed name covers its subdomains.
  auto blocked = razariraz::testing::AskUDP(*at, razariraz::testing::Query("ads.tracker.example.com"));
  ASSERT_THAT(blocked, IsOk());
  // The address is read from the reply's last four bytes; the size check first keeps size() - 4
  // from wrapping on a short reply.
  ASSERT_GE(blocked->size(), 16u);
  EXPECT_EQ(blocked->substr(blocked->size() - 4), std::string(4, '\0')) << "0.0.0.0";
  // The health item comes from a later pass, not from the start itself, so being ready is not
  // enough and it is waited for.
  ASSERT_TRUE(testing::WaitFor([&] { return healthItem("RazAriraz").has_value(); }, 60s)) << logText();
  auto item = *healthItem("RazAriraz");
  EXPECT_TRUE(item.OK) << item.Detail;
  EXPECT_TRUE(item.Detail.starts_with("1 names blocked; ")) << item.Detail;

  ctx.request_stop();
  runner.join();
  ASSERT_THAT(result, IsOk());
  EXPECT_FALSE(dns->Engaged().present) << "the stop takes the rule away";
  EXPECT_EQ(srv.roles().shield.dnsAt(), "") << "and closes the listener";
  // The single blocked question above is what makes the stored total 1.
  auto stats = platform::ReadFile(srv.roles().shield.store().StatsFile());
  ASSERT_TRUE(stats);
  EXPECT_NE(stats->find("\"blockedTotal\":1"), std::string::npos) << *stats;
  // An unreadable log gives "", which would pass the second check by itself; the first check shows
  // that there was text to search.
  auto log = logText();
  EXPECT_NE(log.find("razariraz: switched out as the service stops (<nil>)"), std::string::npos) << log;
  EXPECT_EQ(log.find("the phone alerts' servers can't be kept open"), std::string::npos)
      << "the phone senders name their servers: " << log;
}

}  // namespace
}  // namespace veq::service
