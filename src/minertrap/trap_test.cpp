// The fake pool: its line reader and text cleaning as tables, then over real sockets on
// loopback with ports the system picks.
#include "minertrap/trap.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "minertrap/pools.h"
#include "platform/testing/matchers.h"

namespace veq::minertrap {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::AddrPort;
using platform::Socket;
using ::veq::testing::IsOk;

// Upper bound on each wait below. The waits return as soon as what they wait for happens, so a
// passing test doesn't spend this time; it only ends a test that hangs.
constexpr auto kLimit = 60s;

// The defaults let a table row spell out only the fields it expects to be filled. A field left out
// is still compared, and must come back empty.
Login mk(std::string method, std::string wallet = "", std::string pass = "", std::string agent = "",
         std::vector<std::string> algo = {}, std::string rig = "") {
  Login l;
  l.Method = std::move(method);
  l.Wallet = std::move(wallet);
  l.Pass = std::move(pass);
  l.Agent = std::move(agent);
  l.Algo = std::move(algo);
  l.Rig = std::move(rig);
  return l;
}

// The id is compared as raw JSON text: a string keeps its quotes, an object keeps its inner
// spacing and the brace inside its string, and a null id is "null" while a missing one is nullopt.
// In the eth_submitLogin row the second parameter is the number 5, so Pass stays empty and "p" is
// not taken in its place. The too-long row is well-formed JSON, so only its length can reject it.
TEST(ParseMessage, Cases) {
  struct Case {
    std::string name, line;
    bool login;
    std::optional<std::string> id;
    Login want;
  } cases[] = {
      {"login",
       R"({"id":1,"method":"login","params":{"login":"4Abc","pass":"x","agent":"XMRig/6.21","algo":["rx/0","cn/r"],"rigid":"r1"}})",
       true, "1", mk("login", "4Abc", "x", "XMRig/6.21", {"rx/0", "cn/r"}, "r1")},
      {"login, params not an object", R"({"id":"a b","method":"login","params":[1]})", true, "\"a b\"", mk("login")},
      {"eth_submitLogin", R"({"id":{"n": [1,"}"]},"method":"eth_submitLogin","params":["0xW",5,"p"],"worker":"w"})",
       true, R"({"n": [1,"}"]})", mk("eth_submitLogin", "0xW", "", "", {}, "w")},
      {"authorize", R"({"method":"mining.authorize","params":["wal","pw"]})", true, std::nullopt,
       mk("mining.authorize", "wal", "pw")},
      {"subscribe, agent text", R"({"id":7,"method":"mining.subscribe","params":["cgminer/4"]})", true, "7",
       mk("mining.subscribe", "", "", "cgminer/4")},
      {"hello, agent member", R"({"id":null,"method":"mining.hello","params":{"agent":"A2"}})", true, "null",
       mk("mining.hello", "", "", "A2")},
      {"other mining method", R"({"id":3,"method":"mining.extranonce.subscribe","params":["x"]})", true, "3",
       mk("mining.extranonce.subscribe")},
      {"other method", R"({"id":1,"method":"getwork","params":[]})", false, std::nullopt, Login{}},
      {"not json", R"({"id":1,"method":"login")", false, std::nullopt, Login{}},
      {"an array", R"([1,2])", false, std::nullopt, Login{}},
      {"method a number", R"({"method":5})", false, std::nullopt, Login{}},
      {"too long", R"({"method":"login","params":{"login":")" + std::string(16400, 'a') + R"("}})", false,
       std::nullopt, Login{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseMessage(c.line);
    // ASSERT leaves the whole test, so a row that is wrongly accepted or refused also ends the
    // rows after it; the field checks below use EXPECT and carry on.
    ASSERT_EQ(got.has_value(), c.login);
    if (!got) continue;
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->L.Method, c.want.Method);
    EXPECT_EQ(got->L.Wallet, c.want.Wallet);
    EXPECT_EQ(got->L.Pass, c.want.Pass);
    EXPECT_EQ(got->L.Agent, c.want.Agent);
    EXPECT_EQ(got->L.Algo, c.want.Algo);
    EXPECT_EQ(got->L.Rig, c.want.Rig);
  }
}

// The limit counts kept bytes and the ellipsis comes on top: 250 letters at limit 200 give 200
// letters plus 3 bytes. A character that begins below the limit is kept whole, so at limit 3 "ab"
// plus a two-byte character keeps 4 bytes before the ellipsis. Control and direction characters
// vanish, while broken UTF-8 leaves a replacement character.
TEST(Clean, Cases) {
  // Some literals in the rows are split, as in "\xA6" "b", because a hex escape takes in every hex
  // digit that follows and would swallow the b.
  struct Case {
    std::string name, in;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {"cut", std::string(250, 'w'), 200, std::string(200, 'w') + "\xE2\x80\xA6"},
      {"at the limit", std::string(200, 'w'), 200, std::string(200, 'w')},
      {"newline and tab", "a\nb\tc\r", 200, "abc"},
      {"right-to-left override", "gpj\xE2\x80\xAE.exe", 200, "gpj.exe"},
      {"isolates and C1", "a\xE2\x81\xA6" "b\xC2\x85" "c\x7F", 200, "abc"},
      {"bad UTF-8", "a\xFF" "b\xC3", 200, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"multi-byte past the limit", "ab\xC3\xA9\xC3\xA9", 3, "ab\xC3\xA9\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Clean(c.in, c.limit), c.want);
  }
}

TEST(RecentNames, NoDuplicatesAtMost32AndAged) {
  auto t0 = std::chrono::steady_clock::now();
  auto now = t0;
  Trap trap;
  // The clock reads the local variable by reference, so the test moves time by changing now. The
  // trap is never started here: Heard and RecentNames work without listeners.
  trap.Clock = [&] { return now; };
  std::vector<Query> asked;
  trap.OnQuery = [&](const Query& q) { asked.push_back(q); };
  trap.Heard({"a.pool.example", 1, "pool.example"});
  trap.Heard({"www.example", 1, ""});
  trap.Heard({"b.pool.example", 1, "pool.example"});
  trap.Heard({"a.pool.example", 1, "pool.example"});
  // Asking again for a.pool.example moves it to the newest place instead of adding a second entry.
  // The question with an empty last field is not remembered, yet OnQuery below still sees all
  // four.
  EXPECT_THAT(trap.RecentNames(), ElementsAre("b.pool.example", "a.pool.example"));
  EXPECT_EQ(asked.size(), 4u);
  for (int i = 0; i < 40; ++i) trap.Heard({fmt::format("n{}.pool.example", i), 1, "pool.example"});
  auto names = trap.RecentNames();
  ASSERT_EQ(names.size(), 32u);
  // Names n0 to n39 are 40 entries and 32 are kept, so the oldest left is n8 (40 - 32); a and b
  // were pushed out before it.
  EXPECT_EQ(names.front(), "n8.pool.example");
  now += 179s;
  trap.Heard({"late.pool.example", 1, "pool.example"});
  // The n names are now exactly 180 s old and must be gone, so the window excludes its own end.
  // The late name is 1 s old and stays.
  now += 1s;
  EXPECT_THAT(trap.RecentNames(), ElementsAre("late.pool.example"));
}

// A miner's end of a plain connection.
struct Client {
  Socket s;
  static Client Dial(const AddrPort& at) {
    auto s = platform::TcpConnect(at, kLimit);
    EXPECT_THAT(s, IsOk());
    return {s ? std::move(*s) : Socket()};
  }
  // The socket doesn't block, so a send may take part of the data or none; the loop drops what
  // went out and waits for room. One deadline covers the whole text. The assertions return from
  // this helper only, not from the calling test.
  void Send(std::string_view d) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    while (!d.empty()) {
      auto n = platform::Send(s, {reinterpret_cast<const std::uint8_t*>(d.data()), d.size()});
      if (n) {
        d.remove_prefix(*n);
      } else if (Is(n.error(), platform::wsa::kWouldBlock)) {
        ASSERT_TRUE(platform::WaitReady(s, true, deadline));
      } else {
        FAIL() << n.error().message();
      }
    }
  }
  // Whether the pool closed the connection (before a minute passed).
  bool Closed() {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::array<std::uint8_t, 256> buf;
    while (true) {
      auto n = platform::Recv(s, buf);
      // Zero bytes read means the other end closed in order. Data that arrives before that is
      // discarded, since only the close matters here.
      if (n && *n == 0) return true;
      if (n) continue;
      if (!Is(n.error(), platform::wsa::kWouldBlock)) return true;  // reset
      // A wait that reports not ready is not enough to give up; the loop tries again until the
      // deadline has really passed.
      if (!platform::WaitReady(s, false, deadline) && std::chrono::steady_clock::now() >= deadline) return false;
    }
  }
  // Everything until the pool closes, or up to `until` when given.
  std::string Read(std::string_view until = {}) {
    auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::string out;
    std::array<std::uint8_t, 4096> buf;
    // An empty `until` has to be tested first: find would match it at position 0 and end the loop
    // before anything is read. With a marker, the result may run past it if more bytes came in the
    // same read.
    while (until.empty() || out.find(until) == std::string::npos) {
      auto n = platform::Recv(s, buf);
      if (n && *n == 0) break;
      if (n) {
        out.append(reinterpret_cast<const char*>(buf.data()), *n);
      } else if (!Is(n.error(), platform::wsa::kWouldBlock) || !platform::WaitReady(s, false, deadline)) {
        break;
      }
    }
    return out;
  }
};

// SetUp only fills in the settings, so a test can change them before it calls start(). The hooks
// run while the test body does, which is why catches and logs are touched under mu and each
// addition wakes cv.
class TrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    trap.Addr = TrapAddr();
    // Port 0 lets the system choose a free port; start() then reads the real one back. The "-"
    // below is merely a non-empty text, which keeps the trap from opening its own DNS.
    trap.Ports = {0};
    trap.ExternalDNS = "-";
    trap.OnCatch = [this](const Catch& c) {
      std::lock_guard lock(mu);
      catches.push_back(c);
      cv.notify_all();
    };
    trap.Logf = [this](const std::string& l) {
      std::lock_guard lock(mu);
      logs.push_back(l);
      cv.notify_all();
    };
  }
  void start() {
    auto st = trap.Start();
    ASSERT_THAT(st, IsOk());
    // Start can succeed with no pool port open when DNS is external, so at(0) is what stops a test
    // here, by throwing, if the listener is missing.
    at = trap.Listening().poolAt.at(0);
  }
  // Returns a copy of the oldest catch and leaves it in the list, so a second call gives the same
  // one until the list is cleared. The predicate also covers a catch that arrived before the wait
  // began.
  Catch waitCatch() {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, kLimit, [&] { return !catches.empty(); }));
    return catches.empty() ? Catch{} : catches.front();
  }
  // Counts what is there now without waiting, so call it once the connection is known to be
  // finished, as after a Read that ran to the close.
  std::size_t caught() {
    std::lock_guard lock(mu);
    return catches.size();
  }
  Trap trap;
  AddrPort at;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Catch> catches;
  std::vector<std::string> logs;
};

TEST_F(TrapTest, AWebRequestGetsThe403AndNoCatch) {
  start();
  auto c = Client::Dial(at);
  c.Send("GET / HTTP/1.1\r\nHost: pool.example\r\n\r\n");
  constexpr std::string_view body =
      "This is a crypto-mining pool's address. Vequell's miner trap is on, so on this PC it leads to a fake pool.\n"
      "If you mine on purpose, turn the trap off: open a terminal as administrator and run  veq miners off\n";
  EXPECT_EQ(c.Read(), fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                   body.size(), body));
  // The expected header above takes its length from this same literal, so the number here pins the
  // page's size independently.
  EXPECT_EQ(body.size(), 207u);
  EXPECT_EQ(caught(), 0u);
  std::lock_guard lock(mu);
  // The quoted name is empty because no pool name was looked up; the request's Host header doesn't
  // fill it. The check needs the line to be logged before the connection closes.
  EXPECT_THAT(logs, ElementsAre(fmt::format(
                        "miner trap: a web request for \"\" on port {} (not a miner): GET / HTTP/1.1", at.Port)));
}

TEST_F(TrapTest, ALoginIsCaughtAndNothingIsWrittenBack) {
  start();
  trap.Heard({"eu.pool.example", 1, "pool.example"});
  auto c = Client::Dial(at);
  c.Send(R"({"id":1,"method":"login","params":{"login":"4Wallet","pass":"x","agent":"XMRig/6.21","algo":["rx/0"]}})"
         "\n");
  auto got = waitCatch();
  EXPECT_EQ(got.L.Method, "login");
  EXPECT_EQ(got.L.Wallet, "4Wallet");
  EXPECT_EQ(got.L.Agent, "XMRig/6.21");
  EXPECT_THAT(got.L.Algo, ElementsAre("rx/0"));
  EXPECT_FALSE(got.TLS);
  EXPECT_EQ(got.Server.Port, at.Port);
  // A plain connection carries no server name, so the pool comes from the name heard before
  // connecting, and is not sure.
  EXPECT_EQ(got.Pool(), (PoolGuess{"eu.pool.example", false}));
  if (auto local = c.s.LocalAddr()) {
    EXPECT_EQ(got.Client, *local);
  }
  // Read without a marker runs until the close, so the trap is stopped first; an empty result then
  // shows that nothing was sent in reply.
  trap.Stop();
  EXPECT_EQ(c.Read(), "");
}

TEST_F(TrapTest, SubscribeIsAnsweredThenMergedWithTheAuthorize) {
  start();
  auto c = Client::Dial(at);
  c.Send(R"({"id":7,"method":"mining.subscribe","params":["cgminer/4.11"]})" "\n");
  EXPECT_EQ(c.Read("\n"),
            R"({"id":7,"result":[[["mining.notify","d10a0a0a0a0a0a0a"]],"0a0a0a0a",4],"error":null})" "\n");
  c.Send(R"({"id":8,"method":"mining.authorize","params":["bc1wallet","pw"],"worker":"rig7"})" "\n");
  // The first catch is already the merged one: method, wallet, password and rig come from the
  // authorize, the agent from the subscription, which raised no catch of its own.
  auto got = waitCatch();
  EXPECT_EQ(got.L.Method, "mining.authorize");
  EXPECT_EQ(got.L.Agent, "cgminer/4.11");
  EXPECT_EQ(got.L.Wallet, "bc1wallet");
  EXPECT_EQ(got.L.Pass, "pw");
  EXPECT_EQ(got.L.Rig, "rig7");
  trap.Stop();
  EXPECT_EQ(c.Read(), "");  // only the one reply
}

TEST_F(TrapTest, SubscribeThenSilenceStillCatches) {
  // Shortened from 15 s, since the test sits through this whole wait before the catch comes.
  trap.AfterSubscribe = 200ms;
  start();
  auto c = Client::Dial(at);
  c.Send(R"({"method":"mining.subscribe","params":["miner/1"]})" "\n");
  EXPECT_EQ(c.Read("\n"),
            R"({"id":null,"result":[[["mining.notify","d10a0a0a0a0a0a0a"]],"0a0a0a0a",4],"error":null})" "\n");
  auto got = waitCatch();
  EXPECT_EQ(got.L.Method, "mining.subscribe");
  EXPECT_EQ(got.L.Agent, "miner/1");
  EXPECT_EQ(got.L.Wallet, "");
}

TEST_F(TrapTest, ALongLineOrNonsenseEndsWithoutACatch) {
  start();
  {
    auto c = Client::Dial(at);
    c.Send(std::string(20000, 'x') + "\n");
    // Waiting for the close here finishes the first connection before the second starts.
    EXPECT_EQ(c.Read(), "");
  }
  {
    auto c = Client::Dial(at);
    c.Send("{\"method\":\"getwork\"}\n");
    EXPECT_EQ(c.Read(), "");
  }
  EXPECT_EQ(caught(), 0u);
  std::lock_guard lock(mu);
  ASSERT_EQ(logs.size(), 1u);  // the long line is dropped silently
  // The 20 bytes are the line without its newline, and its quotes are escaped in the log.
  EXPECT_THAT(logs[0], HasSubstr("sent something that isn't a miner's login (20 bytes, starts "
                                 "\"{\\\"method\\\":\\\"getwork\\\"}\")"));
}

// The server name is the miner's own text: it is stored, and so logged, cleaned.
TEST_F(TrapTest, TlsWithAServerNameGivesASurePool) {
  start();
  // In the second row the direction override, the escape character and the DEL are dropped, but
  // "[2J" is ordinary printable text and stays.
  struct Case {
    std::string sent, kept;
  } cases[] = {
      {"xmr.pool.example", "xmr.pool.example"},
      {"xmr.pool\xE2\x80\xAE.example\x1B[2J\x7F", "xmr.pool.example[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    BIO* bio = BIO_new_ssl_connect(ctx.get());
    // Frees the whole chain, including the SSL object, which is only borrowed through the pointer
    // below and must not be freed separately.
    std::unique_ptr<BIO, decltype(&BIO_free_all)> hold(bio, BIO_free_all);
    SSL* ssl = nullptr;
    BIO_get_ssl(bio, &ssl);
    // The server name travels in the first handshake message, so it has to be set before
    // connecting.
    ASSERT_EQ(SSL_set_tlsext_host_name(ssl, c.sent.c_str()), 1);
    BIO_set_conn_hostname(bio, at.String().c_str());
    ASSERT_EQ(BIO_do_connect(bio), 1);
    ASSERT_EQ(BIO_do_handshake(bio), 1);
    std::string line = R"({"id":1,"method":"login","params":{"login":"4W"}})" "\n";
    ASSERT_EQ(BIO_write(bio, line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
    (void)BIO_flush(bio);  // the write went out whole (checked above); the catch below shows the rest
    auto got = waitCatch();
    EXPECT_TRUE(got.TLS);
    EXPECT_EQ(got.SNI, c.kept);
    EXPECT_EQ(got.L.Wallet, "4W");
    EXPECT_EQ(got.Pool(), (PoolGuess{c.kept, true}));
    std::lock_guard lock(mu);
    // waitCatch returns the front of the list, so without this the second row would be checked
    // against the first row's catch.
    catches.clear();
  }
}

// With all 128 slots held, a miner still gets one: the oldest connection that never logged in gives
// its slot back and is closed, never one whose miner logged in.
TEST_F(TrapTest, AnIdleConnectionGivesItsSlotBackToAMiner) {
  start();
  auto first = Client::Dial(at);
  first.Send(R"({"id":1,"method":"login","params":{"login":"first"}})" "\n");
  // The first login must be caught before the slots fill up, so that its connection already counts
  // as logged in when one has to be given back.
  EXPECT_EQ(waitCatch().L.Wallet, "first");
  std::vector<Client> idle;
  // 127 silent connections and the first miner make 128; the second miner is the 129th. The vector
  // keeps their sockets open, so none frees its slot by itself.
  for (int i = 0; i < 127; ++i) idle.push_back(Client::Dial(at));
  auto second = Client::Dial(at);
  second.Send(R"({"id":1,"method":"login","params":{"login":"second"}})" "\n");
  {
    std::unique_lock lock(mu);
    // waitCatch would return at once with the first miner's catch, so this waits for the second
    // entry.
    ASSERT_TRUE(cv.wait_for(lock, kLimit, [&] { return catches.size() == 2; }));
    EXPECT_EQ(catches[1].L.Wallet, "second");
  }
  EXPECT_TRUE(idle[0].Closed());
}

TEST_F(TrapTest, StartFailsOnlyWhenNothingListens) {
  // These two sockets stay open to the end of the test, so both ports are taken during each Start
  // below.
  auto takenTcp = platform::TcpListen({TrapAddr(), 0});
  auto takenUdp = platform::UdpBind({TrapAddr(), 0});
  ASSERT_TRUE(takenTcp && takenUdp);
  auto tcpPort = takenTcp->LocalAddr()->Port;
  auto udpPort = takenUdp->LocalAddr()->Port;
  trap.Ports = {tcpPort};
  trap.ExternalDNS = "";
  trap.DNSPort = udpPort;
  // Called directly because start() asserts success. The DNS port and the only pool port both
  // fail, which gives the two entries in the message and in failed.
  auto st = trap.Start();
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::MatchesRegex(fmt::format(R"(nothing could listen on 127\.118\.101\.113: \[DNS \(udp {}\): .+ port {}: .+\])",
                                                  udpPort, tcpPort)));
  EXPECT_EQ(trap.Listening().failed.size(), 2u);

  Trap outside;
  outside.Addr = TrapAddr();
  outside.Ports = {tcpPort};
  outside.ExternalDNS = "-";
  // The same taken port, but with DNS served elsewhere: Start succeeds although no pool listener
  // opened.
  ASSERT_TRUE(outside.Start());
  auto state = outside.Listening();
  EXPECT_EQ(state.dnsAt, "-");
  EXPECT_TRUE(state.poolAt.empty());
}

TEST_F(TrapTest, ItsOwnDnsAnswersPoolNames) {
  // The pool list lives outside the trap, so it is emptied again at the end for the tests that
  // follow.
  SetPools({"pool.example"});
  std::vector<Query> asked;
  std::mutex qmu;
  trap.OnQuery = [&](const Query& q) {
    std::lock_guard lock(qmu);
    asked.push_back(q);
  };
  trap.ExternalDNS = "";
  trap.DNSPort = 0;
  start();
  auto dnsAt = AddrPort::Parse(trap.Listening().dnsAt);
  ASSERT_TRUE(dnsAt);
  auto udp = platform::UdpConnect(*dnsAt);
  ASSERT_TRUE(udp);
  // A 12-byte header with id 0x1234 and one question, 17 bytes of name and 4 of type A and class
  // IN make 33. The length is given because the text holds zero bytes, at which a plain conversion
  // would stop.
  std::string q("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x02" "eu\x04pool\x07" "example\x00\x00\x01\x00\x01", 33);
  ASSERT_TRUE(platform::Send(*udp, {reinterpret_cast<const std::uint8_t*>(q.data()), q.size()}));
  ASSERT_TRUE(platform::WaitReady(*udp, false, std::chrono::steady_clock::now() + kLimit));
  std::array<std::uint8_t, 512> buf;
  auto n = platform::Recv(*udp, buf);
  ASSERT_TRUE(n);
  // The answer adds one record: 2 bytes of name pointer, 2 type, 2 class, 4 lifetime, 2 length and
  // 4 address, 16 in all. The address comes last, and 7f 76 65 71 is 127.118.101.113.
  ASSERT_EQ(*n, q.size() + 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + *n - 4, 4), "\x7f\x76\x65\x71");
  EXPECT_THAT(trap.RecentNames(), ElementsAre("eu.pool.example"));
  SetPools({});
}

}  // namespace
}  // namespace veq::minertrap
