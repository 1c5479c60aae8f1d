// The miner trap in the service over the registry model and a real pool on loopback: switching
// on and off, the DNS hook, the health line, and what becomes of a login.
#include "service/miner.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strings.h"
#include "minertrap/pools.h"
#include "minertrap/redirect.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "razariraz/engage.h"
#include "update/testing/release_site.h"

namespace veq::service {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using platform::AddrPort;

// One query handed to the hook.
class FakeCall final : public razariraz::Call {
 public:
  // Owns the query's bytes: Query() gives a view into q_, valid only while this call object lives.
  explicit FakeCall(std::string q) : q_(std::move(q)) {}
  razariraz::Bytes Query() const override { return {reinterpret_cast<const std::uint8_t*>(q_.data()), q_.size()}; }
  bool Tcp() const override { return false; }
  // No loop and no deferral are offered, so the hook under test has to decide at once from Query()
  // alone.
  razariraz::Loop* loop() override { return nullptr; }
  std::unique_ptr<razariraz::Later> Defer() override { return nullptr; }

 private:
  std::string q_;
};

// Builds a DNS question in wire form. The literals holding zero bytes are given with their
// lengths, since a plain C string would end at the first zero.
std::string question(std::string_view name, std::uint16_t type = 1) {
  std::string q("\x00\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (auto& l : str::Split(name, ".")) q += static_cast<char>(l.size()) + l;
  // The first zero ends the name; the second is the high byte of the type, whose low byte follows.
  // Only types below 256 can therefore be asked for.
  q += std::string("\x00\x00", 2);
  q += static_cast<char>(type);
  q += std::string("\x00\x01", 2);
  return q;
}

// Records what the trap does through its dependencies. The callbacks capture the fixture, so a
// test can change listenerAt, owner or pending after the trap is built and the next call sees it.
class MinerTest : public veq::testing::MachineRootFixture {
 protected:
  // The pool names are held outside the trap object, so they are emptied here lest one test's list
  // answer in the next.
  void TearDown() override {
    minertrap::SetPools({});
    MachineRootFixture::TearDown();
  }
  MinerDeps deps() {
    MinerDeps d;
    d.log = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
    };
    // Ignores the window: a key passes once and is then refused until the test clears `said`.
    // Repeated failures therefore show up as one line, however quickly set() is called again.
    d.once = [this](const std::string& key, std::chrono::nanoseconds) {
      std::lock_guard lock(mu);
      return said.insert(key).second;
    };
    // An empty listenerAt plays a listener that couldn't start. Both openings and closings are
    // recorded in `listens`.
    d.dnsListen = [this](bool start) {
      listens.push_back(start);
      return start ? listenerAt : std::string();
    };
    d.dnsWanted = [] { return false; };
    d.setHook = [this](std::shared_ptr<const razariraz::DnsHook> h) { hook = std::move(h); };
    d.owner = [this](const AddrPort&, const AddrPort&) { return owner; };
    d.image = [](std::uint32_t) { return std::string("C:\\Users\\a\\AppData\\miner.exe"); };
    d.userID = [](std::uint32_t) { return std::string("S-1-5-21-1-2-3-1001"); };
    d.handleAccess = [this](detect::Access a) { accesses.push_back(std::move(a)); };
    d.alert = [this](const std::string& kind, const std::string& tier, const std::string& title,
                     const std::string& summary, std::vector<alerts::BaitHit> hits) {
      alertsRaised.push_back({kind, tier, title, summary, std::move(hits)});
    };
    d.pendingTest = [this] { return pending; };
    d.selfPID = 4242;
    // Keeps the tests from refreshing the machine's real DNS client.
    d.refresh = [](bool) {};
    // Port 0 lets the system choose a free port, so tests don't collide with a port in use; the
    // pool then reports one open port.
    d.ports = {0};
    return d;
  }
  // The part before the last backslash is the folder, which has to exist before the file is
  // written.
  void writePools(std::string_view text) {
    auto file = minertrap::PoolsFile();
    ASSERT_TRUE(platform::MkdirAll(file.substr(0, file.rfind('\\'))));
    ASSERT_TRUE(platform::WriteFile(file, text));
  }
  // Gives the last report made, and checks on the way that it carries the trap's name.
  std::pair<bool, std::string> health(MinerTrap& m) {
    std::pair<bool, std::string> out;
    m.health([&](const std::string& name, bool ok, const std::string& detail) {
      EXPECT_EQ(name, "Miner trap");
      out = {ok, detail};
    });
    return out;
  }
  // Empties the log as it reads, so a later check sees only the lines written since.
  std::vector<std::string> takeLogs() {
    std::lock_guard lock(mu);
    return std::exchange(logs, {});
  }

  struct Raised {
    std::string kind, tier, title, summary;
    std::vector<alerts::BaitHit> hits;
  };
  // Guards logs and said, which the background fetch can reach while the test's own thread reads
  // them.
  std::mutex mu;
  std::vector<std::string> logs;
  std::set<std::string> said;
  std::string listenerAt;
  std::vector<bool> listens;
  std::shared_ptr<const razariraz::DnsHook> hook;
  Result<std::uint32_t> owner = 0u;
  std::vector<detect::Access> accesses;
  std::vector<Raised> alertsRaised;
  std::optional<engine::TestRequest> pending;
};

// Walks one trap through its states in order; each step relies on what the step before left in the
// registry, the list file and the trap.
TEST_F(MinerTest, OnAndOffWithTheListenerLateAndTheHealthLine) {
  MinerTrap m(deps());
  EXPECT_EQ(health(m), std::make_pair(false, std::string("the fake pool isn't running (see the service log)")));

  // No list and no listener: the pool runs without DNS, the error is said once.
  m.set(true);
  // The second call finds the same error and the same dead listener: the error's key is already
  // spent, and the running pool is kept.
  m.set(true);
  auto said = takeLogs();
  EXPECT_EQ(std::count_if(said.begin(), said.end(), [](const std::string& l) { return l.find("is missing") != std::string::npos; }), 1);
  EXPECT_THAT(said, Contains("miner trap: on: DNS at -, fake pool on 1 ports"));
  auto [ok, detail] = health(m);
  EXPECT_FALSE(ok);
  EXPECT_THAT(detail, HasSubstr("is missing"));
  EXPECT_THAT(detail, HasSubstr(" (the service fetches it again every hour; VEQ-Setup.exe brings it too)"));
  // The hook is set only when the listener gave an address.
  EXPECT_FALSE(hook);

  // With the list in place the load error is gone, so health() gets past it and reports the next
  // fault, the DNS.
  writePools("pool.example\nother.example\n");
  m.set(true);
  EXPECT_THAT(takeLogs(), Contains("miner trap: 2 pool names now lead to the fake pool"));
  // Both names share a single rule, so the expected count is 1, not 2.
  EXPECT_EQ(*minertrap::Installed(), 1u);
  EXPECT_EQ(health(m), std::make_pair(false, std::string("its DNS responder couldn't start on 127.118.101.113 port 53 "
                                                         "(something else holds it): pool names lead nowhere, but "
                                                         "nothing is caught")));

  // The listener comes up: the next reconciliation replaces the pool and fills the hook.
  listenerAt = "127.118.101.113:53";
  // The running pool reports "-" for its DNS and the listener now gives an address, so set()
  // replaces the pool instead of keeping it.
  m.set(true);
  ASSERT_TRUE(m.listening());
  EXPECT_EQ(m.listening()->dnsAt, listenerAt);
  ASSERT_TRUE(hook);
  EXPECT_EQ(health(m), std::make_pair(true, std::string("2 pool names lead to the fake pool (1 ports)")));

  std::string answer;
  // A name below a listed one counts as the pool's: "eu.pool.example" is caught through
  // "pool.example".
  FakeCall pool(question("eu.pool.example"));
  EXPECT_EQ((*hook)(pool, answer), razariraz::Outcome::kAnswer);
  EXPECT_EQ(answer.substr(answer.size() - 4), "\x7f\x76\x65\x71");
  FakeCall other(question("www.example"));
  // An empty result hands the query on to the filter, while kNone below means that nothing is sent
  // at all.
  EXPECT_EQ((*hook)(other, answer), std::nullopt);
  // Five bytes are too few for the twelve-byte DNS header, so this can't be read as a query.
  FakeCall garbage(std::string(5, 'x'));
  EXPECT_EQ((*hook)(garbage, answer), razariraz::Outcome::kNone);
  // Shows that the hook told the pool of the lookup: this line is written by the pool's OnQuery
  // callback.
  EXPECT_THAT(takeLogs(), Contains("miner trap: eu.pool.example was looked up (sent to the fake pool)"));

  // Removes the rule behind the trap's back; health() counts the installed rules afresh and so
  // notices.
  ASSERT_TRUE(platform::RegDeleteTree(fmt::format("{}\\{}", razariraz::kLocalRules, minertrap::RuleKeyName(1))));
  EXPECT_EQ(health(m), std::make_pair(false, std::string("the redirect isn't fully in place (0 of 1 rules)")));
  m.set(true);
  // Exactly one line: the rule is put back without restarting the pool, which would have logged
  // "on" again.
  EXPECT_THAT(takeLogs(), ElementsAre("miner trap: 2 pool names now lead to the fake pool"));
  EXPECT_TRUE(health(m).first);

  listens.clear();
  m.set(false);
  EXPECT_FALSE(hook);
  EXPECT_FALSE(m.listening());
  EXPECT_THAT(takeLogs(), ElementsAre("miner trap: off", "miner trap: removed 1 redirect rule(s) (<nil>)"));
  // Switching off closes the listener, as dnsWanted says no, and doesn't open it first.
  EXPECT_THAT(listens, ElementsAre(false));
  EXPECT_EQ(*minertrap::Installed(), 0u);
  // Switching off twice is silent: no pool is running and no rule is left to remove.
  m.set(false);
  EXPECT_THAT(takeLogs(), IsEmpty());
}

TEST_F(MinerTest, AMissingListAnswersFromTheInstalledRules) {
  listenerAt = "127.118.101.113:53";
  minertrap::SetPools({"pool.example", "x.example"});
  // Leaves a rule in the registry as an earlier run would. The names are then cleared from memory,
  // so the trap can get them only from that rule.
  ASSERT_FALSE(minertrap::Apply([](bool) {}).err);
  minertrap::SetPools({});
  MinerTrap m(deps());
  m.set(true);
  EXPECT_THAT(takeLogs(), Contains("miner trap: answering for the 2 pool names already in the redirect until the list is back"));
  EXPECT_EQ(minertrap::Pools(), (std::vector<std::string>{"pool.example", "x.example"}));
  // set() returns before applying when the list didn't load, so the rule is neither rewritten nor
  // removed.
  EXPECT_EQ(*minertrap::Installed(), 1u);  // left as they were
}

// A damaged list makes a release build fetch its own through the updater's verified download;
// only a list that is signed, matches its checksum and parses replaces the file.
TEST_F(MinerTest, ADamagedListIsFetchedVerifiedFromTheUpdateHost) {
  using namespace update::testing;
  const std::string good = "pool.example\nx.example\n";
  struct Case {
    std::string name;
    std::string served;  // what the host serves as the list; the signed checksum is of `good`
    bool unknownKey;
    std::string published;  // the list the release signs (and serves unless `served` is set)
    std::string logged;
    std::string file;  // the list file afterwards
  };
  // Lies on disk before each case. Finding it unchanged afterwards proves that a refused download
  // didn't touch the file.
  const std::string damaged = "not a pool\n";
  const std::vector<Case> cases = {
      {"verified", "", false, good, "miner trap: fetched the list of mining pools of v1.2.3 (signature and checksum verified)", good},
      {"flipped byte", "pool.exbmple\nx.example\n", false, good,
       "miner trap: fetching the list of mining pools of v1.2.3: miner-pools.txt: checksum mismatch, not installing", damaged},
      {"unknown key", "", true, good,
       "miner trap: fetching the list of mining pools of v1.2.3: release signature is INVALID: not installing", damaged},
      {"signed but not a list", "", false, "-bad-\n",
       "miner trap: fetching the list of mining pools of v1.2.3: line 1: \"-bad-\" isn't a mining pool's name", damaged},
  };
  Keys keys;
  WriteSettings(root(), keys);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    ASSERT_TRUE(site.ok()) << site.server().error();
    // The signature covers the published list. Serving other text afterwards makes the checksum
    // fail while the signature still holds; an unknown key makes the signature itself fail.
    site.PublishFiles("v1.2.3", {{"miner-pools.txt", c.published}}, c.unknownKey ? keys.Unknown : keys.Trusted[0]);
    if (!c.served.empty()) site.Serve("/releases/v1.2.3/miner-pools.txt", c.served);
    writePools(damaged);
    // Frees the fetch's once key. Without this only the first case would download anything, and
    // the others would wait in vain.
    said.clear();
    takeLogs();
    auto d = deps();
    // The default version is replaced by a release version, as loadPools fetches only for a
    // version the updater accepts.
    d.version = "v1.2.3";
    {
      MinerTrap m(std::move(d));
      m.set(true);
      // The prefix "miner trap: fetch" matches both "fetched" and "fetching", so success and
      // failure each end the wait. Either line is written after the download has returned, so the
      // file can be checked then.
      EXPECT_TRUE(veq::testing::WaitFor(
          [&] {
            std::lock_guard lock(mu);
            return std::ranges::any_of(logs, [](const std::string& l) { return l.starts_with("miner trap: fetch"); });
          },
          std::chrono::seconds(60)));
      m.set(false);
    }
    EXPECT_THAT(takeLogs(), Contains(c.logged));
    auto file = platform::ReadFile(minertrap::PoolsFile());
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, c.file);
  }
}

TEST_F(MinerTest, APoolWithNoPortOpenIsNotOk) {
  // Holds a port on the trap's own address for the whole test. Port 0 picks a free one, and its
  // real number is then given to the trap as its only port.
  auto taken = platform::TcpListen({minertrap::TrapAddr(), 0});
  ASSERT_TRUE(taken);
  listenerAt = "127.118.101.113:53";
  writePools("pool.example\n");
  auto d = deps();
  d.ports = {taken->LocalAddr()->Port};
  MinerTrap m(std::move(d));
  m.set(true);
  // The pool still counts as started with no port open, so health() has to look at the open ports
  // and not just at whether a pool exists.
  ASSERT_TRUE(m.listening());
  EXPECT_EQ(health(m), std::make_pair(false, std::string("the fake pool couldn't open any of its ports (see the "
                                                         "service log): nothing can be caught")));
}

// Sends the same login through onMiner under different owners and checks whether it ends as an
// engine event, an alert or a log line alone.
TEST_F(MinerTest, WhatBecomesOfALogin) {
  minertrap::Catch c;
  c.At = Time::FromUnix(1'700'000'000);
  c.Client = *AddrPort::Parse("127.0.0.1:50000");
  c.Server = *AddrPort::Parse("127.118.101.113:3333");
  c.L.Method = "login";
  c.L.Wallet = "4Wallet";
  c.L.Agent = "XMRig/6";
  c.L.Rig = "rig1";
  c.Names = {"pool.example"};
  struct Case {
    std::string name;
    Result<std::uint32_t> owner;
    bool miningTest;
    std::string wallet;
    std::size_t accesses, alerts;
    std::string summaryEnd, log;
  } cases[] = {
      {"owner found", 77u, false, "4Wallet", 1, 0, "", "pid 77"},
      {"the service itself", 4242u, false, "4Wallet", 0, 0, "", "pid 4242"},
      {"gone, a miner test pending", 0u, true, "4Wallet", 0, 0, "",
       "miner trap: test: the login wasn't pinned on a program (<nil>)"},
      {"gone, with a wallet", Result<std::uint32_t>(Fail("no such connection")), false, "4Wallet", 0, 1,
       "A miner is running on this PC. The wallet it mines for: 4Wallet.", ""},
      {"gone, no wallet", 0u, false, "", 0, 1, "A miner is running on this PC.", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new trap for each case starts without a last alert. With a shared one, the alert of "gone,
    // with a wallet" would hold back that of "gone, no wallet".
    MinerTrap m(deps());
    owner = k.owner;
    pending.reset();
    // A pending request that sends onMiner into its miner-test branch.
    if (k.miningTest) pending = engine::TestRequest{1, "n", {}, false, true};
    accesses.clear();
    alertsRaised.clear();
    takeLogs();
    auto one = c;
    one.L.Wallet = k.wallet;
    m.onMiner(one);
    auto said = takeLogs();
    ASSERT_FALSE(said.empty());
    // The login line comes first whatever follows, even for the service's own process.
    EXPECT_THAT(said[0], HasSubstr("miner trap: 127.0.0.1:50000 logged in to mine"));
    EXPECT_THAT(said[0], HasSubstr("pool \"pool.example\", port 3333, tls false"));
    if (!k.log.empty()) {
      EXPECT_THAT(str::Join(said, "\n"), HasSubstr(k.log));
    }
    // Asserted, not just expected, because the checks below index the first element.
    ASSERT_EQ(accesses.size(), k.accesses);
    ASSERT_EQ(alertsRaised.size(), k.alerts);
    if (k.accesses) {
      const auto& a = accesses[0];
      EXPECT_EQ(a.Op, detect::Op::Mine);
      EXPECT_EQ(a.PID, 77u);
      EXPECT_EQ(a.Image, "C:\\Users\\a\\AppData\\miner.exe");
      EXPECT_EQ(a.UserID, "S-1-5-21-1-2-3-1001");
      ASSERT_TRUE(a.Mine);
      EXPECT_EQ(a.Mine->Pool, "pool.example");
      // The pool was named only by the catch's Names, which gives a name but not a sure one.
      EXPECT_FALSE(a.Mine->PoolSure);
      EXPECT_EQ(a.Mine->Port, 3333);
      EXPECT_EQ(a.Mine->Wallet, "4Wallet");
      EXPECT_EQ(a.Mine->Agent, "XMRig/6");
    }
    if (k.alerts) {
      const auto& r = alertsRaised[0];
      EXPECT_EQ(r.kind, "miner");
      EXPECT_EQ(r.tier, "critical");
      EXPECT_EQ(r.title, "A crypto miner is running on this PC");
      // The ending shows whether the wallet sentence was added: with an empty wallet the text
      // stops after "on this PC."
      EXPECT_TRUE(r.summary.ends_with(k.summaryEnd)) << r.summary;
      ASSERT_EQ(r.hits.size(), 1u);
      EXPECT_EQ(r.hits[0].ID, "miners");
      EXPECT_EQ(r.hits[0].Name, "Mining pool (VEQ's fake one on this PC)");
      EXPECT_EQ(r.hits[0].Access, "mine");
      EXPECT_THAT(r.hits[0].Path, HasSubstr("pool.example"));
    }
  }
}

// A flood of logins that can't be pinned on a program raises one alert; those that follow within
// ten minutes are held back and counted into the next one.
TEST_F(MinerTest, TheTrapsOwnAlertsAreCoalesced) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  auto d = deps();
  // Captures `now` by reference, so moving it forward moves the trap's clock without waiting.
  d.clock = [&] { return now; };
  MinerTrap m(std::move(d));
  minertrap::Catch c;
  c.Client = *AddrPort::Parse("127.0.0.1:50000");
  c.Server = *AddrPort::Parse("127.118.101.113:3333");
  c.L.Method = "login";
  c.L.Wallet = "attacker text";
  owner = Result<std::uint32_t>(Fail("no such connection"));
  // The first login raises the alert and the other 49 are held back.
  for (int i = 0; i < 50; ++i) m.onMiner(c);
  ASSERT_EQ(alertsRaised.size(), 1u);
  EXPECT_TRUE(alertsRaised[0].summary.ends_with("The wallet it mines for: attacker text.")) << alertsRaised[0].summary;
  // One nanosecond short of ten minutes is still too soon, so this login becomes the 50th held
  // back.
  now += std::chrono::minutes(10) - std::chrono::nanoseconds(1);
  m.onMiner(c);
  EXPECT_EQ(alertsRaised.size(), 1u);
  // Now exactly ten minutes have passed, which is no longer less than the limit. The alert goes
  // out and reports the 50 held back, not counting the login that raised it.
  now += std::chrono::nanoseconds(1);
  m.onMiner(c);
  ASSERT_EQ(alertsRaised.size(), 2u);
  EXPECT_THAT(alertsRaised[1].summary, HasSubstr(" VEQ saw 50 more such login(s) since its last alert about one."));
}

}  // namespace
}  // namespace veq::service
