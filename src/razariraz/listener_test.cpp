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

#include "platform/testing/matchers.h"
#include "platform/testing/netns.h"
#include "platform/testing/sockets.h"
#include "razariraz/resolver.h"
#include "razariraz/testing/dns.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
using testing::AskUDP;
using testing::Query;
using testing::Upstream;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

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
    EXPECT_THAT(ok, IsOk());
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
  ASSERT_THAT(c, IsOk());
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
    ASSERT_THAT(a, IsOk()) << i;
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
  srv.TcpPerSource = 200;  // every client comes from one address here
  ASSERT_TRUE(srv.Start());
  const int before = threadsNow();
  constexpr std::uint16_t kConns = 200;
  std::vector<testing::TcpClient> conns;
  for (std::uint16_t i = 0; i < kConns; ++i) {
    auto c = testing::TcpClient::Dial(srv.AddrPort());
    ASSERT_THAT(c, IsOk()) << i;
    ASSERT_TRUE(c->Send(Query("flood.example", kTypeA, i)));
    conns.push_back(std::move(*c));
  }
  EXPECT_LE(threadsNow(), before);  // every connection open, none answered yet for sure
  for (std::uint16_t i = 0; i < kConns; ++i) {
    auto a = conns[i].Read(30s);
    ASSERT_THAT(a, IsOk()) << i;
    EXPECT_EQ(idOf(*a), i);
  }
  std::lock_guard l(mu);
  ASSERT_EQ(asked.size(), kConns);
  for (const auto& [id, n] : asked) EXPECT_EQ(n, 1) << id;
}

// A listener whose handler answers at once, except "hold.example", which it keeps until Release.
struct Holding {
  Server srv;
  std::mutex mu;
  struct Held {
    Loop* loop;
    std::shared_ptr<Later> later;
    std::string query;
  };
  std::vector<Held> held;

  Holding() {
    srv.Addr = kAddr;
    srv.Threads = 1;
    srv.TcpIdle = 60s;
    srv.Handle = [this](Call& c, std::string& out) {
      auto q = ParseQuestion(c.Query());
      if (q && q->Name() == "hold.example") {
        auto later = c.Defer();
        if (!later) return Outcome::kNone;
        std::lock_guard l(mu);
        held.push_back({c.loop(), std::move(later), std::string(AsText(c.Query()))});
        return Outcome::kLater;
      }
      out = *refuseWith(c.Query(), kRefused);
      return Outcome::kAnswer;
    };
    auto ok = srv.Start();
    EXPECT_THAT(ok, IsOk());
  }
  ~Holding() {
    Release();
    srv.Stop();
  }
  std::size_t Waiting() {
    std::lock_guard l(mu);
    return held.size();
  }
  // Answers every held query on its loop, and waits until they are.
  void Release() {
    std::vector<Held> all;
    {
      std::lock_guard l(mu);
      all.swap(held);
    }
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    for (auto& h : all)
      h.loop->Post([h, done] {
        std::string answer = *refuseWith(AsBytes(h.query), kRefused);
        h.later->Answer(AsBytes(answer));
        ++*done;
      });
    EXPECT_TRUE(testing::Eventually([&] { return *done == all.size(); }));
  }
};

platform::IpAddr source(int n) { return *platform::IpAddr::Parse("127.0.0." + std::to_string(n)); }

// The client is still served: a query over it gets its answer.
bool answers(testing::TcpClient& c, std::uint16_t id) {
  if (!c.Send(Query("still.example", kTypeA, id))) return false;
  auto a = c.Read();
  return a && idOf(*a) == id;
}

// A new TCP client past a cap closes the oldest idle client in its way (never a busy one), or is
// turned away when every client in its way is busy; other sources keep theirs.
TEST(Listener, CapsTcpClientsPerSourceAndInAll) {
  Holding h;
  const auto at = h.srv.AddrPort();
  const std::size_t limit = platform::DescriptorLimit();
  const std::size_t inAll = limit ? std::min<std::size_t>(256, limit / 4) : 256;
  auto cap = h.srv.TcpCapHits();
  EXPECT_EQ(cap.PerSource, 32u);
  EXPECT_EQ(cap.InAll, inAll);
  ASSERT_GE(inAll, 100u) << "the descriptor limit is too low for this test";
  EXPECT_EQ(cap.Hits, 0u);

  // One source: a busy client and 31 idle ones fill its share; a 33rd closes the oldest idle one.
  auto busy = testing::TcpClient::DialFrom(at, source(10));
  ASSERT_THAT(busy, IsOk());
  ASSERT_TRUE(busy->Send(Query("hold.example", kTypeA, 1)));
  ASSERT_TRUE(testing::Eventually([&] { return h.Waiting() == 1; }));
  std::vector<testing::TcpClient> idle;
  for (int i = 0; i < 31; ++i) {
    auto c = testing::TcpClient::DialFrom(at, source(10));
    ASSERT_THAT(c, IsOk());
    idle.push_back(std::move(*c));
  }
  auto extra = testing::TcpClient::DialFrom(at, source(10));
  ASSERT_TRUE(extra);
  EXPECT_TRUE(idle[0].ClosedWithin(5s));
  EXPECT_TRUE(answers(*extra, 2));
  EXPECT_TRUE(answers(idle[1], 3));
  EXPECT_EQ(h.srv.TcpCapHits().Hits, 1u);
  h.Release();
  auto a = busy->Read();
  ASSERT_THAT(a, IsOk()) << "the busy client was closed";
  EXPECT_EQ(idOf(*a), 1);

  // A source whose clients are all busy turns the next one away and keeps its own.
  std::vector<testing::TcpClient> held;
  for (std::uint16_t i = 0; i < 32; ++i) {
    auto c = testing::TcpClient::DialFrom(at, source(11));
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->Send(Query("hold.example", kTypeA, 100 + i)));
    held.push_back(std::move(*c));
  }
  ASSERT_TRUE(testing::Eventually([&] { return h.Waiting() == 32; }));
  auto turned = testing::TcpClient::DialFrom(at, source(11));
  ASSERT_TRUE(turned);
  EXPECT_TRUE(turned->ClosedWithin(5s));
  EXPECT_EQ(h.srv.TcpCapHits().Hits, 2u);
  h.Release();
  for (std::uint16_t i = 0; i < 32; ++i) {
    auto r = held[i].Read();
    ASSERT_THAT(r, IsOk()) << i;
    EXPECT_EQ(idOf(*r), 100 + i);
  }

  // In all: fill up from other sources (under their own cap); one more closes the oldest idle
  // client of any source, the first source's third, whatever its source.
  std::size_t open = 64;
  std::vector<testing::TcpClient> rest;
  for (int src = 12; open < inAll; ++src)
    for (int i = 0; i < 31 && open < inAll; ++i, ++open) {
      auto c = testing::TcpClient::DialFrom(at, source(src));
      ASSERT_THAT(c, IsOk());
      rest.push_back(std::move(*c));
    }
  ASSERT_TRUE(answers(rest.back(), 4));  // every one accepted, none closed
  EXPECT_EQ(h.srv.TcpCapHits().Hits, 2u);
  auto last = testing::TcpClient::DialFrom(at, source(99));
  ASSERT_TRUE(last);
  EXPECT_TRUE(idle[2].ClosedWithin(5s));
  EXPECT_TRUE(answers(*last, 5));
  EXPECT_TRUE(answers(idle[3], 6));
  EXPECT_TRUE(answers(rest.front(), 7));
  EXPECT_EQ(h.srv.TcpCapHits().Hits, 3u);
}

// However many clients come, the listener holds at most a quarter of the descriptors the process
// may open; the oldest idle ones go first.
TEST(Listener, TcpClientsLeaveMostDescriptorsToTheService) {
  platform::testing::LowerDescriptorLimit lowered(200);
  Holding h;  // started under the lower limit
  const auto at = h.srv.AddrPort();
  EXPECT_EQ(h.srv.TcpCapHits().InAll, 50u);
  std::vector<testing::TcpClient> cs;
  for (int i = 0; i < 60; ++i) {  // two sources of 30: under the cap of each
    auto c = testing::TcpClient::DialFrom(at, source(20 + i / 30));
    ASSERT_THAT(c, IsOk()) << i;
    cs.push_back(std::move(*c));
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(cs[i].ClosedWithin(5s)) << i;
  for (std::uint16_t i = 10; i < 60; ++i) EXPECT_TRUE(answers(cs[i], i)) << i;
  EXPECT_EQ(h.srv.TcpCapHits().Hits, 10u);
  EXPECT_TRUE(AskUDP(at, Query("udp.example")));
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
  ASSERT_THAT(refused, HasCode(codes::kBusy));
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
  ASSERT_THAT(err, HasCode(platform::wsa::kTimedOut));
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
  ASSERT_THAT(ok, HasCode(platform::wsa::kAddressInUse));
  EXPECT_EQ(srv.AddrPort(), platform::AddrPort{});
}

// A port the system gives for UDP may be held for TCP by a connection waiting out its close (on a
// busy machine, thousands are): a listener on a port of its choosing still serves both. Shown where
// the system has four ports to give and three are held for TCP.
TEST(Listener, APortOfTheSystemsChoosingServesTcpToo) {
  auto ns = veq::testing::NetNamespace::Enter();
  if (!ns) GTEST_SKIP() << ns.error().message();
  auto portsToGive = [](std::string_view range) {
    std::ofstream f("/proc/sys/net/ipv4/ip_local_port_range");
    f << range << '\n';
    f.close();
    return bool(f);
  };
  if (!portsToGive("40000 40003")) GTEST_SKIP() << "the namespace's port range cannot be set here";
  std::vector<platform::Socket> held;
  for (std::uint16_t port : {40000, 40001, 40002}) {
    auto l = platform::TcpListen({kAddr, port});
    ASSERT_THAT(l, IsOk());
    held.push_back(std::move(*l));
  }
  for (int round = 0; round < 8; ++round) {
    Server srv;
    srv.Addr = kAddr;
    srv.Threads = 1;
    srv.Handle = [](Call&, std::string&) { return Outcome::kNone; };
    ASSERT_TRUE(portsToGive("40000 40003"));
    ASSERT_THAT(srv.Start(), IsOk());
    EXPECT_EQ(srv.AddrPort().Port, 40003);
    ASSERT_TRUE(portsToGive("41000 42000"));  // for the client's own end
    EXPECT_THAT(testing::TcpClient::Dial(srv.AddrPort()), IsOk());
  }
  // A port asked for by number is taken as it is: UDP alone when TCP is held there.
  std::vector<std::string> logged;
  Server fixed;
  fixed.Addr = kAddr;
  fixed.Port = 40001;
  fixed.Threads = 1;
  fixed.Handle = [](Call&, std::string&) { return Outcome::kNone; };
  fixed.Logf = [&logged](std::string_view l) { logged.emplace_back(l); };
  ASSERT_THAT(fixed.Start(), IsOk());
  EXPECT_EQ(fixed.AddrPort().Port, 40001);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_THAT(logged[0], ::testing::HasSubstr("UDP only"));
}

}  // namespace
}  // namespace veq::razariraz
