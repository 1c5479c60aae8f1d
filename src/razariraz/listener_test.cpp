// The listener through real sockets: transport rules, limits, stopping, and the self query.
#include "razariraz/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "razariraz/resolver.h"
#include "razariraz/testing/dns.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using testing::AskUDP;
using testing::Query;
using testing::Upstream;

const platform::IpAddr kAddr = *platform::IpAddr::Parse("127.118.101.113");

// Threads of this process now.
int threadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

std::uint16_t idOf(std::string_view msg) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(msg[0]) << 8) | static_cast<std::uint8_t>(msg[1]));
}

// A resolver forwarding to the given servers, behind a started listener.
struct Rig {
  std::shared_ptr<Resolver> r = NewResolver(kAddr);
  Server srv;
  explicit Rig(std::vector<platform::AddrPort> ups, std::function<void(Server&)> tune = {}) {
    r->SetOn(true);
    r->SetUpstreams(std::move(ups), {});
    srv.Addr = kAddr;
    srv.Threads = 2;
    srv.Handle = [r = r](Call& c, std::string& out) { return r->Handle(c, out); };
    if (tune) tune(srv);
    auto ok = srv.Start();
    EXPECT_TRUE(ok) << ok.error().message();
  }
};

TEST(Listener, ServesUdpAndTcpOnOnePort) {
  Upstream up({});
  Rig rig({up.At()});
  auto at = rig.srv.AddrPort();
  EXPECT_EQ(at.Addr, kAddr);
  EXPECT_NE(at.Port, 0);
  ASSERT_TRUE(AskUDP(at, Query("a.example")));
  auto c = testing::TcpClient::Dial(at);
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(c->Send(Query("b.example", kTypeA, 0x0202)));
  auto a = c->Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(idOf(*a), 0x0202);
  ASSERT_TRUE(rig.srv.Start());  // running: nothing changes
  EXPECT_EQ(rig.srv.AddrPort(), at);
  rig.srv.Stop();
  EXPECT_EQ(rig.srv.AddrPort(), platform::AddrPort{});
  rig.srv.Stop();  // stopped: nothing
  ASSERT_TRUE(rig.srv.Start());  // and again, with new sockets
  EXPECT_TRUE(AskUDP(rig.srv.AddrPort(), Query("c.example")));
}

TEST(Listener, TruncatesLargeUdpAnswersUnlessEdns) {
  Upstream big({.pad = 600});
  Rig rig({big.At()});
  auto plain = AskUDP(rig.srv.AddrPort(), Query("big.example", kTypeA, 0x0303));
  ASSERT_TRUE(plain);
  std::string q = Query("big.example", kTypeA, 0x0303);
  EXPECT_EQ(plain->size(), q.size());  // header and question only
  EXPECT_EQ(static_cast<std::uint8_t>((*plain)[2]) & 0x02, 0x02);  // TC
  auto edns = AskUDP(rig.srv.AddrPort(), Query("big.example", kTypeA, 0x0404, kClassIN, 1) + testing::OptRecord());
  ASSERT_TRUE(edns);
  EXPECT_GT(edns->size(), 600u);
  EXPECT_EQ(static_cast<std::uint8_t>((*edns)[2]) & 0x02, 0);
}

TEST(Listener, TruncatesLargeAnswersMadeAtOnceToo) {
  Server srv;
  srv.Addr = kAddr;
  srv.Threads = 1;
  srv.Handle = [](Call& c, std::string& out) {
    out = testing::Padded(testing::Answer(std::string(AsText(c.Query()))), 600);
    return Outcome::kAnswer;
  };
  ASSERT_TRUE(srv.Start());
  std::string q = Query("big.example", kTypeA, 0x0505);
  auto plain = AskUDP(srv.AddrPort(), q);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), q.size());
  auto edns = AskUDP(srv.AddrPort(), Query("big.example", kTypeA, 0x0606, kClassIN, 1) + testing::OptRecord());
  ASSERT_TRUE(edns);
  EXPECT_GT(edns->size(), 600u);
}

TEST(Listener, The257thUdpQueryGetsServfailAtOnce) {
  Upstream silent({.mode = Upstream::Mode::kSilent});
  Rig rig({silent.At()});
  rig.r->GiveUpAfter = 60s;
  auto s = platform::UdpConnect(rig.srv.AddrPort());
  ASSERT_TRUE(s);
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(platform::Send(*s, AsBytes(Query("q" + std::to_string(i) + ".example"))));
  ASSERT_TRUE(silent.WaitSeen(256));  // every slot now holds a forward
  auto busy = AskUDP(rig.srv.AddrPort(), Query("one.more.example", kTypeA, 0x0257));
  ASSERT_TRUE(busy);
  auto q = ParseQuestion(AsBytes(Query("one.more.example", kTypeA, 0x0257)));
  EXPECT_EQ(*busy, reply(AsBytes(Query("one.more.example", kTypeA, 0x0257)), kServFail, {}, 0, *q));
  EXPECT_EQ(silent.Seen().size(), 256u);  // it was not forwarded
  rig.srv.Stop();  // with 256 forwards waiting on a silent server
}

TEST(Listener, ClosesTcpAfter32QueriesOrWhenIdle) {
  Rig rig({}, [](Server& s) { s.TcpIdle = 300ms; });
  rig.r->StoreSet([] {
    std::vector<std::uint64_t> h = {Hash("ads.example")};
    std::vector<ListReader> rd;
    rd.push_back(hashReader(h, 1));
    return std::make_shared<const Set>(merge(std::move(rd)));
  }());
  auto c = testing::TcpClient::Dial(rig.srv.AddrPort());
  ASSERT_TRUE(c);
  for (std::uint16_t i = 0; i < 33; ++i) ASSERT_TRUE(c->Send(Query("ads.example", kTypeA, i)));
  for (std::uint16_t i = 0; i < 32; ++i) {
    auto a = c->Read();
    ASSERT_TRUE(a) << i << ": " << a.error().message();
    EXPECT_EQ(idOf(*a), i);
  }
  EXPECT_FALSE(c->Read(2s));  // the 33rd gets no answer: the connection is closed

  auto idle = testing::TcpClient::Dial(rig.srv.AddrPort());
  ASSERT_TRUE(idle);
  EXPECT_TRUE(idle->ClosedWithin(5s));
}

TEST(Listener, SendsNothingBackToAnAnswer) {
  Rig rig({});
  auto s = platform::UdpConnect(rig.srv.AddrPort());
  ASSERT_TRUE(s);
  std::string answer = testing::Answer(Query("a.example", kTypeA, 0x0a0a));
  ASSERT_TRUE(platform::Send(*s, AsBytes(answer)));
  ASSERT_TRUE(platform::Send(*s, AsBytes(Query(SelfCheckName, kTypeA, 0x0b0b))));
  std::uint8_t buf[512];
  ASSERT_TRUE(platform::WaitReady(*s, false, std::chrono::steady_clock::now() + 5s));
  auto n = platform::Recv(*s, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(idOf(std::string_view(reinterpret_cast<char*>(buf), *n)), 0x0b0b);  // the first reply is the query's
}

TEST(Listener, AHandlerCrashLosesOnlyItsQuery) {
  Server srv;
  srv.Addr = kAddr;
  srv.Threads = 1;
  srv.Handle = [](Call& c, std::string& out) {
    auto q = ParseQuestion(c.Query());
    if (q && q->Name() == "crash.example") throw std::runtime_error("boom");
    out = *refuseWith(c.Query(), kRefused);
    return Outcome::kAnswer;
  };
  ASSERT_TRUE(srv.Start());
  EXPECT_FALSE(AskUDP(srv.AddrPort(), Query("crash.example"), 300ms));
  auto a = AskUDP(srv.AddrPort(), Query("fine.example"));
  ASSERT_TRUE(a);
  EXPECT_EQ(static_cast<std::uint8_t>((*a)[3]) & 0x0f, kRefused);
}

TEST(Listener, StopLeavesAStuckHandlerNothingDangling) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  auto log = std::make_shared<std::vector<std::string>>();
  {
    Server srv;
    srv.Addr = kAddr;
    srv.Threads = 1;
    srv.StopWait = 100ms;
    srv.Logf = [log](std::string_view s) { log->emplace_back(s); };
    srv.Handle = [&, log](Call& c, std::string& out) {
      {
        std::unique_lock l(mu);
        entered = true;
        cv.notify_all();
        cv.wait(l, [&] { return release; });
      }
      // Still working after the server is gone: what it touches must still be there.
      out = *refuseWith(c.Query(), kRefused);
      log->push_back("answered");
      return Outcome::kAnswer;
    };
    ASSERT_TRUE(srv.Start());
    auto s = platform::UdpConnect(srv.AddrPort());
    ASSERT_TRUE(s);
    ASSERT_TRUE(platform::Send(*s, AsBytes(Query("stuck.example"))));
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return entered; }));
  }  // Stop gives up waiting, and the server is destroyed
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(testing::Eventually([&] {
    std::lock_guard l(mu);
    return !log->empty();
  }));
}

// A flood of connections is served by the listener's loops: no thread more, each query once.
TEST(Listener, AFloodOfConnectionsRunsOnItsLoopsAlone) {
  std::mutex mu;
  std::map<std::uint16_t, int> asked;
  Server srv;
  srv.Addr = kAddr;
  srv.Threads = 2;
  srv.Handle = [&](Call& c, std::string& out) {
    {
      std::lock_guard l(mu);
      ++asked[idOf(AsText(c.Query()))];
    }
    out = *refuseWith(c.Query(), kRefused);
    return Outcome::kAnswer;
  };
  ASSERT_TRUE(srv.Start());
  const int before = threadsNow();
  constexpr std::uint16_t kConns = 200;
  std::vector<testing::TcpClient> conns;
  for (std::uint16_t i = 0; i < kConns; ++i) {
    auto c = testing::TcpClient::Dial(srv.AddrPort());
    ASSERT_TRUE(c) << i << ": " << c.error().message();
    ASSERT_TRUE(c->Send(Query("flood.example", kTypeA, i)));
    conns.push_back(std::move(*c));
  }
  EXPECT_LE(threadsNow(), before);  // every connection open, none answered yet for sure
  for (std::uint16_t i = 0; i < kConns; ++i) {
    auto a = conns[i].Read(30s);
    ASSERT_TRUE(a) << i << ": " << a.error().message();
    EXPECT_EQ(idOf(*a), i);
  }
  std::lock_guard l(mu);
  ASSERT_EQ(asked.size(), kConns);
  for (const auto& [id, n] : asked) EXPECT_EQ(n, 1) << id;
}

// The loops of all listeners share a bounded set of workers: a listener that finds no room for
// its loops is refused and told why, and starts once room is back.
TEST(Listener, AStartPastTheLoopWorkersIsRefused) {
  auto make = [](std::size_t threads) {
    auto s = std::make_unique<Server>();
    s->Addr = kAddr;
    s->Threads = threads;
    s->Handle = [](Call& c, std::string& out) {
      out = *refuseWith(c.Query(), kRefused);
      return Outcome::kAnswer;
    };
    return s;
  };
  auto all = make(kLoopWorkers);
  // Loops of earlier cases that a stuck handler held may still be ending.
  ASSERT_TRUE(testing::Eventually([&] { return bool(all->Start()); }, 30s));
  auto one = make(1);
  auto refused = one->Start();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), codes::kBusy)) << refused.error().message();
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("no room for 1 more event loops"));
  EXPECT_TRUE(AskUDP(all->AddrPort(), Query("a.example")));
  all->Stop();
  ASSERT_TRUE(one->Start());
  EXPECT_TRUE(AskUDP(one->AddrPort(), Query("b.example")));
}

TEST(Reach, SucceedsAgainstTheListenerAndFailsOnSilence) {
  Rig rig({});
  EXPECT_TRUE(Reach(rig.srv.AddrPort().String(), 2s));
  auto quiet = platform::UdpBind(*platform::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(quiet);
  auto err = Reach(quiet->LocalAddr()->String(), 200ms);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Is(err.error(), platform::wsa::kTimedOut)) << err.error().message();
  EXPECT_FALSE(Reach("not an address", 200ms));
}

TEST(Listener, StartFailsWhenUdpIsTaken) {
  auto taken = platform::UdpBind({kAddr, 0});
  ASSERT_TRUE(taken);
  Server srv;
  srv.Addr = kAddr;
  srv.Port = taken->LocalAddr()->Port;
  srv.Threads = 1;
  srv.Handle = [](Call&, std::string&) { return Outcome::kNone; };
  auto ok = srv.Start();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(Is(ok.error(), platform::wsa::kAddressInUse)) << ok.error().message();
  EXPECT_EQ(srv.AddrPort(), platform::AddrPort{});
}

}  // namespace
}  // namespace veq::razariraz
