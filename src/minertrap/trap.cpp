/*
 * Plays a mining pool on the trap's address, with a DNS server beside it unless an external one is
 * named, and reports the miners that try to log in. One accept thread answers DNS over UDP itself
 * and hands each TCP connection that gets a slot to a task of its own. A pool connection is read
 * as TLS or plain text by its first byte, and its first messages become the Catch for OnCatch.
 * Heard remembers looked-up pool names, which later catches carry. Start binds before the accept
 * thread runs; Stop ends that thread, then the tasks, then closes the listening sockets.
 */
#include "minertrap/trap.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/runner.h"
#include "base/strings.h"
#include "minertrap/pools.h"

namespace veq::minertrap {
namespace {

using namespace std::chrono_literals;
using platform::AddrPort;
using platform::Socket;
using steady = std::chrono::steady_clock;

constexpr std::size_t kSlots = 128;
// Connections whose slot was given to another still end on their own tasks: room for them.
constexpr std::size_t kLeaving = 32;
constexpr std::size_t kMaxLine = 16384;
constexpr std::size_t kDrainBytes = 1 << 20;
constexpr auto kRecent = 180s;
constexpr std::size_t kRecentMax = 32;
constexpr auto kDnsTcpEach = 10s;
constexpr int kDnsTcpMessages = 16;
constexpr auto kWaitSlice = 100ms;
// Listener tokens are index + 1 and stay small, so the highest value is free for the UDP socket.
// Token 0 belongs to no socket and is skipped by the accept loop.
constexpr std::uintptr_t kUdpToken = ~std::uintptr_t{0};

// Follows the opening brace and the id, so it begins with a comma and closes the object: for id 1
// the line starts {"id":1,"result":.
constexpr std::string_view kSubscribeTail =
    R"(,"result":[[["mining.notify","d10a0a0a0a0a0a0a"]],"0a0a0a0a",4],"error":null})";
constexpr std::string_view kWebBody =
    "This is a crypto-mining pool's address. Vequell's miner trap is on, so on this PC it leads to a fake pool.\n"
    "If you mine on purpose, turn the trap off: open a terminal as administrator and run  veq miners off\n";
constexpr std::string_view kWebStarts[] = {"GET ",     "POST ",    "HEAD ",   "PUT ",
                                           "OPTIONS ", "CONNECT ", "DELETE ", "PATCH "};

// One connection's socket with a deadline that the serving steps move.
struct Conn {
  const Socket& s;
  std::stop_token stop;
  steady::time_point deadline;
  const std::atomic<bool>* leave = nullptr;  // set once its slot went to another connection

  bool leaving() const { return leave && leave->load(); }

  // Tries first, waits when nothing is there, then tries again. The eviction flag is looked at
  // before each try, so a connection that lost its slot ends even while data keeps coming.
  Result<std::size_t> read(std::uint8_t* p, std::size_t n) {
    while (true) {
      if (leaving()) return Fail("its slot was given to another connection", platform::wsa::kTimedOut);
      auto r = platform::Recv(s, {p, n});
      if (r || !Is(r.error(), platform::wsa::kWouldBlock)) return r;
      if (!wait(false)) return Fail("timed out", platform::wsa::kTimedOut);
    }
  }
  Status write(std::string_view data) {
    while (!data.empty()) {
      if (leaving()) return Fail("its slot was given to another connection", platform::wsa::kTimedOut);
      auto r = platform::Send(s, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
      if (r) {
        data.remove_prefix(*r);
        continue;
      }
      if (!Is(r.error(), platform::wsa::kWouldBlock)) return Fail(r.error());
      if (!wait(true)) return Fail("timed out", platform::wsa::kTimedOut);
    }
    return {};
  }
  // False once the deadline passed or the trap stops.
  bool wait(bool forWrite) {
    // Waits at most 100 ms at a time, because neither a stop request nor a lost slot wakes the
    // socket wait. The callers loop, so a long deadline becomes many short slices with these
    // checks between them.
    auto now = steady::now();
    if (stop.stop_requested() || leaving() || now >= deadline) return false;
    (void)platform::WaitReady(s, forWrite, std::min(deadline, now + kWaitSlice));
    return true;
  }
};

using Source = std::function<Result<std::size_t>(std::uint8_t*, std::size_t)>;

// A buffered reader of 4096 bytes over a source.
class Reader {
 public:
  explicit Reader(Source src) : src_(std::move(src)) {}

  // Makes sure at least one unread byte is buffered. The end and a failure both give false; the
  // buffer is then empty, and the next call asks the source again.
  bool fill() {
    if (pos_ < buf_.size()) return true;
    buf_.resize(4096);
    pos_ = 0;
    auto r = src_(reinterpret_cast<std::uint8_t*>(buf_.data()), buf_.size());
    if (!r || *r == 0) {
      buf_.clear();
      return false;
    }
    buf_.resize(*r);
    return true;
  }
  std::optional<std::uint8_t> peek() {
    if (!fill()) return std::nullopt;
    return static_cast<std::uint8_t>(buf_[pos_]);
  }
  // Some bytes, from the buffer first: 0 at the end, -1 on failure.
  long readSome(std::uint8_t* p, std::size_t n) {
    // With an empty buffer the source is read straight into the caller's memory. Buffered bytes
    // come alone even if they are fewer than n, so a caller that needs an exact count has to loop,
    // as dnsTcp does.
    if (pos_ >= buf_.size()) {
      auto r = src_(p, n);
      if (!r) return -1;
      return static_cast<long>(*r);
    }
    std::size_t k = std::min(n, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, k, p);
    pos_ += k;
    return static_cast<long>(k);
  }
  // Up to and including the next newline; the flag is false at the end of the input, past the
  // deadline, or (with nothing returned) for a line over 16384 bytes.
  std::pair<std::string, bool> line() {
    std::string out;
    while (true) {
      if (!fill()) return {out, false};
      auto nl = buf_.find('\n', pos_);
      std::size_t take = (nl == std::string::npos ? buf_.size() : nl + 1) - pos_;
      out.append(buf_, pos_, take);
      pos_ += take;
      if (out.size() > kMaxLine) return {"", false};
      if (nl != std::string::npos) return {out, true};
    }
  }
  // Reads and drops up to n bytes.
  void drain(std::size_t n) {
    std::size_t dropped = 0;
    while (dropped < n && fill()) {
      std::size_t k = std::min(n - dropped, buf_.size() - pos_);
      pos_ += k;
      dropped += k;
    }
  }

 private:
  Source src_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// The TLS side of a connection: reads pass through the plain reader, so the peeked byte is part
// of the handshake.
struct TlsIo {
  Reader* in;
  Conn* out;
  std::string sni;
};

// Conn::write sends everything or fails, so n and -1 are the only results. The retry flags stay
// clear because the waiting already happened in Conn: for OpenSSL a failure here is final and not
// a reason to try later.
int bioWrite(BIO* b, const char* p, int n) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!io->out->write({p, static_cast<std::size_t>(n)})) return -1;
  return n;
}
int bioRead(BIO* b, char* p, int n) {
  auto* io = static_cast<TlsIo*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  auto got = io->in->readSome(reinterpret_cast<std::uint8_t*>(p), static_cast<std::size_t>(n));
  return static_cast<int>(got);
}
// OpenSSL flushes during the handshake and gives up if that doesn't report success; there is
// nothing to flush, as writes go straight to the socket.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* connMethod() {
  static BIO_METHOD* m = [] {
    auto* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veq miner connection");
    BIO_meth_set_write(meth, bioWrite);
    BIO_meth_set_read(meth, bioRead);
    BIO_meth_set_ctrl(meth, bioCtrl);
    BIO_meth_set_create(meth, bioCreate);
    return meth;
  }();
  return m;
}

// The server name of the client hello.
int onHello(SSL* ssl, int*, void*) {
  auto* io = static_cast<TlsIo*>(SSL_get_app_data(ssl));
  const unsigned char* p = nullptr;
  std::size_t len = 0;
  // The extension holds a list length (2 bytes), a type (0 is a host name), a name length (2
  // bytes) and the name. For "pool.example" the lengths are 15 and 12 and the whole is 17 bytes,
  // so 15 + 2 and 5 + 12 both fit. Lengths that don't fit leave `sni` empty, and the handshake
  // goes on.
  if (io && SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5) {
    std::size_t list = (std::size_t(p[0]) << 8) | p[1];
    std::size_t name = (std::size_t(p[3]) << 8) | p[4];
    if (list + 2 <= len && p[2] == 0 && 5 + name <= len) io->sni.assign(reinterpret_cast<const char*>(p + 5), name);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

std::string sslError() {
  auto code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "the connection ended or timed out";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// A new P-256 key and a certificate it signs for itself, valid for five years from yesterday.
Result<SSL_CTX*> selfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return Fail("can't make the pool's key: " + sslError());
  std::uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1)
    return Fail("can't make the pool's serial number: " + sslError());
  serial &= (std::uint64_t{1} << 62) - 1;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  // 43800 hours are 1825 days, or five years of 365, counted from now and not from notBefore. The
  // 157680000 seconds still fit the 32-bit long of Windows.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 43800L * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("pool"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (!ext) return Fail("can't make the pool's certificate: " + sslError());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return Fail("can't sign the pool's certificate: " + sslError());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) return Fail("can't make a TLS context: " + sslError());
  // Old miners speak TLS 1.0, which the system's default level refuses; this context alone allows it.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  SSL_CTX_set_client_hello_cb(ctx, onHello, nullptr);
  if (SSL_CTX_use_certificate(ctx, cert.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    SSL_CTX_free(ctx);
    return Fail("can't load the pool's certificate: " + sslError());
  }
  return ctx;
}

std::string failedList(const std::vector<std::string>& f) { return "[" + str::Join(f, " ") + "]"; }

}  // namespace

// The trap's state behind a shared pointer, which the accept thread holds too. `mu` guards the
// slots, the recent names, the two flags and what Listening reports. `listeners` and `poller` are
// set before the accept thread starts and are read there without the lock. `t` stays valid for the
// threads because ~Trap runs Stop, which waits for them.
struct Trap::Inner {
  Trap& t;
  mutable std::mutex mu;
  bool stopped = false;
  bool started = false;
  struct Listener {
    Socket sock;
    bool dns = false;  // DNS over TCP, else the pool
  };
  std::vector<Listener> listeners;
  Socket udp;
  std::optional<platform::Poller> poller;
  std::jthread acceptor;
  std::unique_ptr<GuardedRunner> conns;
  // The connections holding a slot, oldest first; a miner that logged in is marked so.
  struct Slot {
    // Counts up from 1 and isn't reused, so a late release or loggedIn for an evicted connection
    // finds no entry and can't hit its successor.
    std::uint64_t id = 0;
    bool loggedIn = false;
    std::shared_ptr<std::atomic<bool>> leave;
  };
  std::vector<Slot> slots;
  std::uint64_t lastSlot = 0;
  std::vector<std::pair<std::string, steady::time_point>> recent;
  std::string dnsAt;
  std::vector<AddrPort> poolAt;
  std::vector<std::string> failed;

  std::once_flag certOnce;
  SSL_CTX* ctx = nullptr;
  std::optional<Error> certErr;

  explicit Inner(Trap& t) : t(t) {}
  ~Inner() {
    if (ctx) SSL_CTX_free(ctx);
  }

  steady::time_point now() const { return t.Clock ? t.Clock() : steady::now(); }
  void log(const std::string& line) const {
    if (t.Logf) t.Logf(line);
  }

  Result<SSL_CTX*> certificate() {
    // Runs on the first TLS connection, and others that arrive meanwhile wait for it. A failure is
    // kept as well, so each later call returns the same error instead of trying again.
    std::call_once(certOnce, [this] {
      auto c = selfSigned();
      if (c) {
        ctx = *c;
      } else {
        certErr = c.error();
      }
    });
    if (certErr) return Fail(*certErr);
    return ctx;
  }

  void acceptLoop(std::stop_token stop);
  void take(std::size_t index);
  std::uint64_t hold(std::shared_ptr<std::atomic<bool>> leave);
  void loggedIn(std::uint64_t id);
  void release(std::uint64_t id);
  void answerUdp();
  void serve(const Socket& s, std::stop_token stop, std::uint64_t slot, const std::atomic<bool>& leave);
  // The TLS handshake of a connection whose first byte opens one, within its time; null (and the
  // log says why) when it didn't finish. The catch gets the name the client asked for.
  std::unique_ptr<SSL, decltype(&SSL_free)> handshake(Conn& c, TlsIo& io, Catch& got);
  void dnsTcp(const Socket& s, std::stop_token stop, const std::atomic<bool>& leave);
};

Trap::Trap() : in_(std::make_shared<Inner>(*this)) {}
Trap::~Trap() { Stop(); }

Status Trap::Start() {
  auto& in = *in_;
  {
    std::lock_guard lock(in.mu);
    if (in.started) return {};
    in.started = true;
  }
  // Has to exist before the accept thread, which hands connections to it without a check.
  in.conns = std::make_unique<GuardedRunner>(GuardedRunner::Options{
      .limit = kSlots + kLeaving, .log = [this](std::string_view l) { in_->log(fmt::format("miner trap: {}", l)); }});
  auto poller = platform::Poller::Create();
  if (!poller) return Fail(poller.error().Wrap("miner trap"));
  in.poller.emplace(std::move(*poller));
  std::string host = Addr.String();
  std::vector<Inner::Listener> listeners;
  std::vector<AddrPort> poolAt;
  std::vector<std::string> failed;
  std::string dnsAt;
  // An external server takes the place of both DNS sockets and is only reported as the DNS
  // address. Otherwise the bind has to succeed, and the TCP socket joins the listeners if it came
  // back valid.
  if (!ExternalDNS.empty()) {
    dnsAt = ExternalDNS;
  } else if (auto dns = platform::BindUdpAndTcp({Addr, DNSPort}); !dns) {
    failed.push_back(fmt::format("DNS (udp {}): {}", DNSPort, dns.error().message()));
  } else {
    auto at = dns->Udp.LocalAddr();
    in.udp = std::move(dns->Udp);
    if (at) dnsAt = at->String();
    if (dns->Tcp.Valid()) listeners.push_back({std::move(dns->Tcp), true});
  }
  // A port that can't be bound doesn't stop the others; it goes into `failed`, and having no
  // address at all for either DNS or the pool is what makes Start give up.
  for (auto port : Ports) {
    auto l = platform::TcpListen({Addr, port});
    if (!l) {
      failed.push_back(fmt::format("port {}: {}", port, l.error().message()));
      continue;
    }
    if (auto at = l->LocalAddr()) poolAt.push_back(*at);
    listeners.push_back({std::move(*l), false});
  }
  // The token is the position plus 1, and take gets that position back as an index, so the vector
  // must keep its order from here on; moving it into `in.listeners` does.
  for (std::size_t i = 0; i < listeners.size(); ++i)
    (void)in.poller->Add(listeners[i].sock, platform::Poller::kRead, reinterpret_cast<void*>(i + 1));
  if (in.udp.Valid()) (void)in.poller->Add(in.udp, platform::Poller::kRead, reinterpret_cast<void*>(kUdpToken));
  {
    std::lock_guard lock(in.mu);
    in.listeners = std::move(listeners);
    in.dnsAt = dnsAt;
    in.poolAt = poolAt;
    in.failed = failed;
  }
  if (dnsAt.empty() && poolAt.empty()) {
    Stop();
    return Failf("nothing could listen on {}: {}", host, failedList(failed));
  }
  in.acceptor = std::jthread([in = in_](std::stop_token stop) { in->acceptLoop(stop); });
  return {};
}

void Trap::Inner::acceptLoop(std::stop_token stop) {
  std::array<platform::Poller::Event, 32> events;
  while (!stop.stop_requested()) {
    // Waits without a time limit, so Stop has to wake the poller after it asks for the stop. On an
    // error the 50 ms pause keeps the loop from spinning.
    auto n = poller->Wait(events, std::nullopt);
    if (!n) {
      if (StopWithin(stop, 50ms)) return;
      continue;
    }
    for (std::size_t i = 0; i < *n && !stop.stop_requested(); ++i) {
      auto token = reinterpret_cast<std::uintptr_t>(events[i].token);
      if (token == kUdpToken) {
        answerUdp();
      } else if (token != 0) {
        take(token - 1);
      }
    }
  }
}

// Takes every connection waiting on a listener; with no slot to be had, one is closed unread.
void Trap::Inner::take(std::size_t index) {
  const auto& l = listeners[index];
  while (true) {
    auto a = platform::Accept(l.sock);
    if (!a || !*a) return;
    auto conn = std::make_shared<Socket>(std::move((*a)->Conn));
    // Shared by the slot and the task: hold sets it through the slot, and the task still reads it
    // after that slot was erased.
    auto leave = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t slot = hold(leave);
    if (slot == 0) {
      conn->Close();
      continue;
    }
    bool dns = l.dns;
    std::string name = fmt::format("serving {}", (*a)->Peer.String());
    // The capture keeps the socket alive for the task, which closes it before giving the slot
    // back. `this` stays valid because Stop destroys `conns`, which waits for the tasks.
    bool went = conns->Go(name, [this, conn, dns, slot, leave](std::stop_token stop) {
      if (dns) {
        dnsTcp(*conn, stop, *leave);
      } else {
        serve(*conn, stop, slot, *leave);
      }
      conn->Close();
      release(slot);
    });
    if (!went) {
      release(slot);
      conn->Close();
    }
  }
}

// A slot for a new connection (0: none). With all of them held, the oldest connection that hasn't
// logged in gives its slot back: idle connections never keep a miner out.
std::uint64_t Trap::Inner::hold(std::shared_ptr<std::atomic<bool>> leave) {
  std::lock_guard lock(mu);
  if (slots.size() >= kSlots) {
    auto idle = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.loggedIn; });
    // The vector is in order of arrival, so find_if meets the oldest first. DNS connections are
    // never marked as logged in and can be taken too.
    if (idle == slots.end()) return 0;
    idle->leave->store(true);
    slots.erase(idle);
  }
  slots.push_back({++lastSlot, false, std::move(leave)});
  return lastSlot;
}

void Trap::Inner::loggedIn(std::uint64_t id) {
  std::lock_guard lock(mu);
  for (auto& s : slots)
    if (s.id == id) s.loggedIn = true;
}

void Trap::Inner::release(std::uint64_t id) {
  std::lock_guard lock(mu);
  std::erase_if(slots, [id](const Slot& s) { return s.id == id; });
}

// Reads until nothing is waiting, one datagram at a time through the same buffer. What Answer
// refuses gets no reply and the loop goes on, so one bad packet doesn't hold up the next.
void Trap::Inner::answerUdp() {
  std::array<std::uint8_t, 1500> buf;
  while (true) {
    platform::Datagram d;
    d.data = buf.data();
    d.cap = buf.size();
    auto n = platform::RecvBatch(udp, {&d, 1});
    if (!n || *n == 0) return;
    auto a = Answer({reinterpret_cast<const char*>(buf.data()), d.len}, t.Addr);
    if (!a) continue;
    t.Heard(a->Q);
    (void)platform::SendTo(udp, {reinterpret_cast<const std::uint8_t*>(a->Reply.data()), a->Reply.size()}, d.peer);
  }
}

void Trap::Inner::dnsTcp(const Socket& s, std::stop_token stop, const std::atomic<bool>& leave) {
  Conn c{s, stop, now(), &leave};
  Reader in([&c](std::uint8_t* p, std::size_t n) { return c.read(p, n); });
  for (int i = 0; i < kDnsTcpMessages; ++i) {
    c.deadline = steady::now() + kDnsTcpEach;
    std::array<std::uint8_t, 2> len{};
    auto full = [&](std::uint8_t* p, std::size_t n) {
      for (std::size_t got = 0; got < n;) {
        long r = in.readSome(p + got, n - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
      }
      return true;
    };
    // DNS over TCP puts a 2-byte length in front of each message: 00 1E announces 30 bytes. A zero
    // length leaves an empty message, which Answer refuses, and that ends the connection.
    if (!full(len.data(), 2)) return;
    std::string msg((std::size_t(len[0]) << 8) | len[1], '\0');
    if (!full(reinterpret_cast<std::uint8_t*>(msg.data()), msg.size())) return;
    auto a = Answer(msg, t.Addr);
    if (!a) return;
    t.Heard(a->Q);
    std::string out;
    out += static_cast<char>(a->Reply.size() >> 8);
    out += static_cast<char>(a->Reply.size() & 0xff);
    out += a->Reply;
    if (!c.write(out)) return;
  }
}

std::unique_ptr<SSL, decltype(&SSL_free)> Trap::Inner::handshake(Conn& c, TlsIo& io, Catch& got) {
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  const std::uint16_t port = got.Server.Port;
  // The handshake has its own time, which on the first TLS connection includes making the
  // certificate; after success the client gets a fresh FirstLine for its login.
  c.deadline = steady::now() + t.Handshake;
  auto ctx = certificate();
  if (!ctx) {
    log(fmt::format("miner trap: TLS from {} on port {} didn't finish: {}", got.Client.String(), port,
                    ctx.error().message()));
    return ssl;
  }
  ssl.reset(SSL_new(*ctx));
  BIO* bio = ssl ? BIO_new(connMethod()) : nullptr;
  if (!bio) {
    ssl.reset();
    return ssl;
  }
  BIO_set_data(bio, &io);
  // One BIO serves both directions, and the SSL object takes over its single reference: freeing
  // `ssl` frees the BIO too.
  SSL_set_bio(ssl.get(), bio, bio);
  SSL_set_app_data(ssl.get(), &io);
  if (SSL_accept(ssl.get()) != 1) {
    log(fmt::format("miner trap: TLS from {} on port {} didn't finish: {}", got.Client.String(), port, sslError()));
    ssl.reset();
    return ssl;
  }
  got.TLS = true;
  got.SNI = Clean(io.sni, 255);
  c.deadline = steady::now() + t.FirstLine;
  return ssl;
}

void Trap::Inner::serve(const Socket& s, std::stop_token stop, std::uint64_t slot, const std::atomic<bool>& leave) {
  Catch got;
  if (auto r = s.RemoteAddr()) got.Client = *r;
  if (auto l = s.LocalAddr()) got.Server = *l;
  std::uint16_t port = got.Server.Port;
  // The deadline is for the whole first line and not for each read, so sending single bytes slowly
  // doesn't extend it.
  Conn c{s, stop, steady::now() + t.FirstLine, &leave};
  Reader plain([&c](std::uint8_t* p, std::size_t n) { return c.read(p, n); });
  auto first = plain.peek();
  if (!first) return;

  Reader* in = &plain;
  std::function<Status(std::string_view)> write = [&c](std::string_view d) { return c.write(d); };
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
  TlsIo io{&plain, &c, {}};
  std::optional<Reader> secure;
  // 0x16 is the TLS record type of a handshake. Peeking leaves the byte in `plain`, from which the
  // TLS side then reads the complete hello.
  if (*first == 0x16) {
    ssl = handshake(c, io, got);
    if (!ssl) return;
    SSL* raw = ssl.get();
    secure.emplace([raw](std::uint8_t* p, std::size_t n) -> Result<std::size_t> {
      int r = SSL_read(raw, p, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
      if (r > 0) return static_cast<std::size_t>(r);
      // A proper TLS close is the end of the input (0), all else a failure. The error queue
      // belongs to the thread, so it is cleared to keep this error out of a later report.
      if (SSL_get_error(raw, r) == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      ERR_clear_error();
      return Fail("TLS read failed");
    });
    in = &*secure;
    write = [raw](std::string_view d) -> Status {
      if (SSL_write(raw, d.data(), static_cast<int>(d.size())) <= 0) {
        ERR_clear_error();
        return Fail("TLS write failed");
      }
      return {};
    };
  }

  auto [raw, ok] = in->line();
  if (!ok && raw.empty()) return;
  std::string_view line = str::TrimSpace(raw);
  for (auto w : kWebStarts) {
    if (!line.starts_with(w)) continue;
    (void)write(fmt::format("HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
                            "{}\r\nConnection: close\r\n\r\n{}",
                            kWebBody.size(), kWebBody));
    log(fmt::format("miner trap: a web request for {} on port {} (not a miner): {}", Quote(got.SNI), port,
                    Clean(line, 120)));
    return;
  }
  auto m = ParseMessage(line);
  if (!m) {
    log(fmt::format("miner trap: {} on port {} sent something that isn't a miner's login ({} bytes, starts {})",
                    got.Client.String(), port, line.size(), Quote(Clean(line.substr(0, 40), 60))));
    return;
  }
  got.L = std::move(m->L);
  // A subscribe without a wallet is answered to keep the miner talking, and up to 4 more lines are
  // merged in until a wallet appears. AfterSubscribe covers all of them together; if none brings a
  // wallet, the catch is still reported with what is known.
  if (got.L.Wallet.empty() && (got.L.Method == "mining.subscribe" || got.L.Method == "mining.hello")) {
    (void)write(fmt::format("{{\"id\":{}{}\n", m->ID.value_or("null"), kSubscribeTail));
    c.deadline = steady::now() + t.AfterSubscribe;
    for (int i = 0; i < 4 && got.L.Wallet.empty(); ++i) {
      auto [next, more] = in->line();
      if (auto n = ParseMessage(str::TrimSpace(next))) got.L.Merge(n->L);
      if (!more) break;
    }
  }
  // From here on hold can't evict the connection; until now it could, even after its subscribe was
  // answered.
  loggedIn(slot);
  got.At = Time::FromSys(std::chrono::system_clock::now());
  got.Names = t.RecentNames();
  if (t.OnCatch) t.OnCatch(got);
  c.deadline = steady::now() + t.Drain;
  in->drain(kDrainBytes);
}

// The first call does the work and a further one returns at once. The accept thread has to end
// before the runner is destroyed, or it could hand a connection to a runner that is gone.
void Trap::Stop() {
  auto& in = *in_;
  {
    std::lock_guard lock(in.mu);
    if (in.stopped) return;
    in.stopped = true;
    in.dnsAt.clear();
    in.poolAt.clear();
  }
  // The accept task reads the listeners: it ends before they are taken and closed.
  if (in.acceptor.joinable()) {
    in.acceptor.request_stop();
    if (in.poller) in.poller->Wake();
    in.acceptor.join();
  }
  // Asks every connection's task to stop and waits for them; each closes its connection.
  in.conns.reset();
  std::vector<Inner::Listener> listeners;
  Socket udp;
  {
    std::lock_guard lock(in.mu);
    listeners = std::move(in.listeners);
    in.listeners.clear();
    udp = std::move(in.udp);
  }
  for (auto& l : listeners) l.sock.Close();
  udp.Close();
}

Trap::State Trap::Listening() const {
  std::lock_guard lock(in_->mu);
  return {in_->dnsAt, in_->poolAt, in_->failed};
}

// OnQuery hears of each answered question, pool or not, and runs before the lock is taken, so it
// may call RecentNames without blocking itself.
void Trap::Heard(const Query& q) {
  if (OnQuery) OnQuery(q);
  if (q.Pool.empty()) return;
  auto now = in_->now();
  std::lock_guard lock(in_->mu);
  auto& r = in_->recent;
  // Drops what is 180 seconds old and an earlier entry of the same name, so a repeated lookup
  // moves the name to the end. The oldest therefore stand in front, where the cut below takes
  // them: with 33 entries, the first one goes.
  std::erase_if(r, [&](const auto& e) { return now - e.second >= kRecent || e.first == q.Name; });
  r.emplace_back(q.Name, now);
  if (r.size() > kRecentMax) r.erase(r.begin(), r.end() - kRecentMax);
}

std::vector<std::string> Trap::RecentNames() const {
  auto now = in_->now();
  std::lock_guard lock(in_->mu);
  std::vector<std::string> out;
  for (const auto& [name, at] : in_->recent)
    if (now - at < kRecent) out.push_back(name);
  return out;
}

}  // namespace veq::minertrap
