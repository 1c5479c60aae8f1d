#include "razariraz/listener.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "base/no_destructor.h"
#include "base/workers.h"
#include "platform/cpu.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kBatch = 64;
constexpr std::size_t kUdpBuffer = 4096;
constexpr std::size_t kUdpLimit = 512;

// In-flight slots, shared by every loop of one serving run.
struct SlotPool {
  std::atomic<std::size_t> used{0};
  std::size_t limit = 256;
  bool TryTake() {
    std::size_t n = used.load(std::memory_order_relaxed);
    while (n < limit)
      if (used.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    return false;
  }
  void Give() { used.fetch_sub(1, std::memory_order_acq_rel); }
};

// The workers of every listener's loops. A loop that outlived Stop's wait (a handler that would
// not return) ends on its worker, keeping its serving run alive; the worker then serves later
// runs. The workers live for the process: a held loop may outlive every listener.
struct LoopWorkers {
  std::mutex startMu;  // one Start at a time counts the room and posts its loops
  Workers pool{{.threads = kLoopWorkers, .bound = kLoopWorkers, .name = "DNS listener loop", .log = {}}};
  std::atomic<Workers::Key> next{0};
};
LoopWorkers& loopWorkers() {
  static NoDestructor<LoopWorkers> w;
  return *w;
}

class Worker;

}  // namespace

struct Server::Serving {
  Handler handle;
  std::size_t tcpQueries = 32;
  std::chrono::milliseconds tcpIdle{10000};
  std::size_t tcpPerSource = 32, tcpClients = 256;
  std::atomic<std::uint64_t> tcpCapHits{0};
  std::atomic<std::chrono::steady_clock::rep> tcpCapLast{0};
  platform::AddrPort at;
  SlotPool slots;
  std::atomic<bool> stopping{false};
  std::vector<std::shared_ptr<Worker>> workers;

  std::mutex doneMu;
  std::condition_variable doneCv;
  std::size_t running = 0;

  Outcome invoke(Call& c, std::string& out) {
    // A crash of the handler loses only its query.
    try {
      return handle(c, out);
    } catch (...) {
      return Outcome::kNone;
    }
  }
};

namespace {

using Serving = Server::Serving;

class Conn;

class Worker : public std::enable_shared_from_this<Worker> {
 public:
  Worker(Serving* sv, std::unique_ptr<Loop> loop, platform::Socket udp)
      : sv_(sv), loop_(std::move(loop)), udp_(std::move(udp)), bufs_(kBatch * kUdpBuffer), outs_(kBatch),
        waitTick_(*loop_, [this] { wakeWaiters(); }), acceptRetry_(*loop_, [this] { resumeAccept(); }) {
    for (auto& o : outs_) o.reserve(kUdpLimit);
  }

  Status Begin(platform::Socket tcp) {
    if (auto ok = loop_->Watch(udp_, platform::Poller::kRead, &udpSide_); !ok) return ok;
    tcp_ = std::move(tcp);
    if (tcp_.Valid())
      if (auto ok = loop_->Watch(tcp_, platform::Poller::kRead, &acceptSide_); !ok) return ok;
    loop_->AtTurnEnd([this] { flush(); });
    return {};
  }

  void Run(const Serving& sv) {
    while (!sv.stopping.load(std::memory_order_acquire)) loop_->Turn(std::nullopt);
    shutdown();
  }

  Loop& loop() { return *loop_; }
  Serving& serving() { return *sv_; }
  void Wake() const { loop_->Wake(); }

  // A deferred UDP answer, sent with the turn's other output.
  void QueueUdp(const platform::SockAddr& peer, Bytes answer, bool edns) {
    if (!udp_.Valid()) return;
    if (answer.size() > kUdpLimit && !edns) outbox_.emplace_back(peer, truncate(answer));
    else outbox_.emplace_back(peer, std::string(AsText(answer)));
  }

  void SlotFreed() {
    if (!waiters_.empty()) wakeWaiters();
  }
  void WaitForSlot(const std::shared_ptr<Conn>& c) {
    waiters_.push_back(c);
    // Slots free on other loops too; look again shortly even when none frees here.
    if (!waitTick_.Armed()) waitTick_.After(5ms);
  }
  void Forget(Conn* c);
  // The TCP clients waiting for their next query, oldest first; a connection keeps its place.
  using IdleList = std::list<Conn*>;
  IdleList::iterator Idle(Conn* c) { return idle_.insert(idle_.end(), c); }
  void Busy(IdleList::iterator at) { idle_.erase(at); }
  IdleList::iterator NotIdle() { return idle_.end(); }

 private:
  struct UdpSide final : Watcher {
    Worker* w;
    explicit UdpSide(Worker* w) : w(w) {}
    void OnReady(const platform::Poller::Event&) override { w->onUdp(); }
  };
  struct AcceptSide final : Watcher {
    Worker* w;
    explicit AcceptSide(Worker* w) : w(w) {}
    void OnReady(const platform::Poller::Event&) override { w->onAccept(); }
  };

  void onUdp();
  void onAccept();
  void resumeAccept() {
    if (tcp_.Valid()) (void)loop_->Change(tcp_, platform::Poller::kRead, &acceptSide_);  // closed meanwhile: nothing
  }
  void wakeWaiters();
  bool makeRoom(const std::string& source);
  bool closeOldestIdle(const std::string* source);
  void flush();
  void shutdown();

  Serving* sv_;
  std::unique_ptr<Loop> loop_;
  platform::Socket udp_;
  platform::Socket tcp_;
  UdpSide udpSide_{this};
  AcceptSide acceptSide_{this};
  std::vector<std::uint8_t> bufs_;
  std::vector<std::string> outs_;
  std::vector<std::pair<platform::SockAddr, std::string>> outbox_;
  std::map<Conn*, std::shared_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::size_t> sources_;  // open TCP clients by source address
  IdleList idle_;
  std::deque<std::weak_ptr<Conn>> waiters_;
  Timer waitTick_;
  Timer acceptRetry_;
};

class UdpLater final : public Later {
 public:
  UdpLater(std::shared_ptr<Worker> w, const platform::SockAddr& peer, bool edns)
      : w_(std::move(w)), peer_(peer), edns_(edns) {}
  ~UdpLater() override { release(); }
  void Answer(Bytes answer) override {
    if (done_) return;
    w_->QueueUdp(peer_, answer, edns_);
    release();
  }

 private:
  void release() {
    if (done_) return;
    done_ = true;
    w_->serving().slots.Give();
    w_->SlotFreed();
  }
  // A later answer lives on its loop, which ends every task before its thread lets go of the
  // serving run: the worker is all it needs to hold.
  std::shared_ptr<Worker> w_;
  platform::SockAddr peer_;
  bool edns_;
  bool done_ = false;
};

class UdpCall final : public Call {
 public:
  UdpCall(Worker& w, Bytes query, const platform::SockAddr& peer) : w_(w), query_(query), peer_(peer) {}
  Bytes Query() const override { return query_; }
  bool Tcp() const override { return false; }
  Loop* loop() override { return &w_.loop(); }
  std::unique_ptr<Later> Defer() override {
    Serving& sv = w_.serving();
    if (!sv.slots.TryTake()) return nullptr;
    return std::make_unique<UdpLater>(w_.shared_from_this(), peer_, hasEDNS(query_));
  }

 private:
  Worker& w_;
  Bytes query_;
  const platform::SockAddr& peer_;
};

void Worker::onUdp() {
  platform::Datagram in[kBatch];
  platform::Datagram out[kBatch];
  // A few batches per turn, so that timers and other sockets are not starved.
  for (int round = 0; round < 8; ++round) {
    for (std::size_t i = 0; i < kBatch; ++i) in[i] = {bufs_.data() + i * kUdpBuffer, kUdpBuffer, 0, {}, false};
    auto got = platform::RecvBatch(udp_, in);
    if (!got || *got == 0) return;  // nothing waits, or a passing error (a reset report): read on next turn
    std::size_t nout = 0;
    for (std::size_t i = 0; i < *got; ++i) {
      if (in[i].truncated) continue;  // no query is that long
      Bytes query(in[i].data, in[i].len);
      UdpCall call(*this, query, in[i].peer);
      std::string& answer = outs_[nout];
      if (sv_->invoke(call, answer) != Outcome::kAnswer) continue;
      if (answer.size() > kUdpLimit && !hasEDNS(query)) answer = truncate(AsBytes(answer));
      out[nout] = {reinterpret_cast<std::uint8_t*>(answer.data()), answer.size(), answer.size(), in[i].peer, false};
      ++nout;
    }
    if (nout) (void)platform::SendBatch(udp_, std::span(out, nout));  // a lost datagram is the client's to ask again
    if (*got < kBatch) return;
  }
}

void Worker::flush() {
  if (outbox_.empty()) return;
  std::vector<platform::Datagram> out;
  out.reserve(outbox_.size());
  for (auto& [peer, bytes] : outbox_)
    out.push_back({reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size(), bytes.size(), peer, false});
  if (udp_.Valid()) (void)platform::SendBatch(udp_, out);  // as above: UDP answers are best effort
  outbox_.clear();
}

// One TCP connection: up to TcpQueries queries, one at a time, each bounded by TcpIdle.
class Conn final : public Watcher, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Worker& w, platform::Socket s, std::string source)
      : w_(w), s_(std::move(s)), deadline_(w.loop(), [this] { Close(); }), source_(std::move(source)),
        idleAt_(w.NotIdle()) {}
  ~Conn() { giveSlot(); }

  void Start() {
    deadline_.After(w_.serving().tcpIdle);
    idle(true);
    if (!w_.loop().Watch(s_, platform::Poller::kRead, this)) Close();
  }
  const std::string& Source() const { return source_; }

  void OnReady(const platform::Poller::Event& e) override {
    if (state_ == kClosed) return;
    if (state_ == kWriting && e.writable) return flushOut();
    if (state_ == kReading && (e.readable || e.failed)) return readMore();
    if (e.failed) Close();
  }

  // The handler's later answer; none closes the connection.
  void Answered(std::optional<Bytes> answer) {
    if (state_ != kHandling) return;
    if (!answer) return Close();
    write(*answer);
  }

  void GotSlot() {
    slotHeld_ = true;
    handle();
  }
  bool WaitingSlot() const { return state_ == kWaitingSlot; }
  bool TakeSlot() {
    if (!slotHeld_) return false;
    slotHeld_ = false;
    return true;
  }
  Worker& worker() { return w_; }
  Bytes Query() const { return AsBytes(query_); }

  void Close() {
    if (state_ == kClosed) return;
    state_ = kClosed;
    idle(false);
    deadline_.Cancel();
    w_.loop().Unwatch(s_);
    s_.Close();
    giveSlot();
    auto self = shared_from_this();
    w_.loop().Retire(self);  // events for it may still be in this turn's batch
    w_.Forget(this);
  }

 private:
  enum State { kReading, kWaitingSlot, kHandling, kWriting, kClosed };

  // Reading: the client's turn to ask.
  void idle(bool on) {
    if (on == (idleAt_ != w_.NotIdle())) return;
    if (on) {
      idleAt_ = w_.Idle(this);
    } else {
      w_.Busy(idleAt_);
      idleAt_ = w_.NotIdle();
    }
  }

  void giveSlot() {
    if (!slotHeld_) return;
    slotHeld_ = false;
    w_.serving().slots.Give();
    w_.SlotFreed();
  }

  void readMore() {
    auto buf = w_.loop().Scratch();
    for (;;) {
      auto n = platform::Recv(s_, buf);
      if (!n) {
        if (Is(n.error(), platform::wsa::kWouldBlock)) break;
        return Close();
      }
      if (*n == 0) return Close();  // the client is done
      in_.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (in_.size() >= 2 + 65535) break;
    }
    next();
  }

  // The next query when its bytes are all here.
  void next() {
    if (in_.size() < 2) return;
    std::size_t len = (static_cast<std::uint8_t>(in_[0]) << 8) | static_cast<std::uint8_t>(in_[1]);
    if (in_.size() < 2 + len) return;
    query_.assign(in_, 2, len);
    in_.erase(0, 2 + len);
    state_ = kWaitingSlot;
    idle(false);
    (void)w_.loop().Change(s_, 0, this);  // nothing more is read until this query is answered
    if (w_.serving().slots.TryTake()) {
      GotSlot();
    } else {
      w_.WaitForSlot(shared_from_this());
    }
  }

  void handle();

  void write(Bytes answer) {
    out_.clear();
    out_.push_back(static_cast<char>(answer.size() >> 8));
    out_.push_back(static_cast<char>(answer.size() & 0xff));
    out_.append(AsText(answer));
    outAt_ = 0;
    state_ = kWriting;
    flushOut();
  }

  void flushOut() {
    while (outAt_ < out_.size()) {
      auto n = platform::Send(s_, AsBytes(std::string_view(out_).substr(outAt_)));
      if (!n) {
        if (Is(n.error(), platform::wsa::kWouldBlock)) {
          (void)w_.loop().Change(s_, platform::Poller::kWrite, this);  // a failure shows as a hang-up
          return;
        }
        return Close();
      }
      outAt_ += *n;
    }
    if (++served_ >= w_.serving().tcpQueries) return Close();
    state_ = kReading;
    idle(true);
    deadline_.After(w_.serving().tcpIdle);
    (void)w_.loop().Change(s_, platform::Poller::kRead, this);
    next();
  }

  Worker& w_;
  platform::Socket s_;
  Timer deadline_;
  State state_ = kReading;
  std::string in_;
  std::string query_;
  std::string out_;
  std::size_t outAt_ = 0;
  std::size_t served_ = 0;
  bool slotHeld_ = false;
  std::string source_;
  Worker::IdleList::iterator idleAt_;
};

class TcpLater final : public Later {
 public:
  explicit TcpLater(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~TcpLater() override {
    if (!done_) finish(std::nullopt);
  }
  void Answer(Bytes answer) override {
    if (!done_) finish(answer);
  }

 private:
  void finish(std::optional<Bytes> answer) {
    done_ = true;
    c_->worker().serving().slots.Give();
    c_->worker().SlotFreed();
    c_->Answered(answer);
  }
  std::shared_ptr<Conn> c_;
  bool done_ = false;
};

class TcpCall final : public Call {
 public:
  explicit TcpCall(Conn& c) : c_(c) {}
  Bytes Query() const override { return c_.Query(); }
  bool Tcp() const override { return true; }
  Loop* loop() override { return &c_.worker().loop(); }
  std::unique_ptr<Later> Defer() override {
    // The connection took its slot before the handler ran; the later answer carries it on.
    if (!c_.TakeSlot()) return nullptr;
    return std::make_unique<TcpLater>(c_.shared_from_this());
  }

 private:
  Conn& c_;
};

void Conn::handle() {
  state_ = kHandling;
  auto self = shared_from_this();  // the handler may close the connection under us
  TcpCall call(*this);
  std::string answer;
  Outcome o = w_.serving().invoke(call, answer);
  if (o == Outcome::kLater || state_ != kHandling) return;
  giveSlot();
  if (o == Outcome::kNone) return Close();
  write(AsBytes(answer));
}

void Worker::wakeWaiters() {
  while (!waiters_.empty()) {
    auto c = waiters_.front().lock();
    if (!c || !c->WaitingSlot()) {
      waiters_.pop_front();
      continue;
    }
    if (!sv_->slots.TryTake()) break;
    waiters_.pop_front();
    c->GotSlot();
  }
  if (!waiters_.empty() && !waitTick_.Armed()) waitTick_.After(5ms);
}

void Worker::onAccept() {
  for (;;) {
    auto a = platform::Accept(tcp_);
    if (!a) {
      if (sv_->stopping.load()) return;
      // Out of sockets, say: stop listening a moment instead of spinning on the error.
      (void)loop_->Change(tcp_, 0, &acceptSide_);
      acceptRetry_.After(20ms);
      return;
    }
    if (!*a) return;
    std::string source = (*a)->Peer.Addr.Unmap().String();
    if (!makeRoom(source)) continue;  // every client in the way is busy: this one goes
    auto c = std::make_shared<Conn>(*this, std::move((*a)->Conn), std::move(source));
    conns_.emplace(c.get(), c);
    ++sources_[c->Source()];
    c->Start();
  }
}

bool Worker::makeRoom(const std::string& source) {
  auto from = sources_.find(source);
  const bool perSource = from != sources_.end() && from->second >= sv_->tcpPerSource;
  if (!perSource && conns_.size() < sv_->tcpClients) return true;
  // Counted before anything closes: whoever sees the close finds it counted.
  sv_->tcpCapHits.fetch_add(1, std::memory_order_relaxed);
  sv_->tcpCapLast.store(Loop::Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  if (perSource && !closeOldestIdle(&source)) return false;
  return conns_.size() < sv_->tcpClients || closeOldestIdle(nullptr);
}

bool Worker::closeOldestIdle(const std::string* source) {
  for (Conn* c : idle_) {
    if (source && c->Source() != *source) continue;
    c->Close();
    return true;
  }
  return false;
}

void Worker::Forget(Conn* c) {
  if (auto it = sources_.find(c->Source()); it != sources_.end() && --it->second == 0) sources_.erase(it);
  conns_.erase(c);
}

void Worker::shutdown() {
  loop_->Unwatch(udp_);
  loop_->Unwatch(tcp_);
  udp_.Close();
  tcp_.Close();
  loop_->AbandonAll();  // forwards end; their answers have nowhere to go
  while (!conns_.empty()) conns_.begin()->second->Close();
  waiters_.clear();
  outbox_.clear();
  waitTick_.Cancel();
  acceptRetry_.Cancel();
  loop_->Turn(std::chrono::milliseconds(0));  // lets go of what the closes retired
}

}  // namespace

Server::~Server() { Stop(); }

Status Server::Start() {
  std::lock_guard lock(mu_);
  if (serving_) return {};
  if (!Handle) return Fail("DNS listener: no handler", codes::kInvalidParameter);
  std::size_t n = Threads ? Threads : platform::CoresGiven();
  platform::UdpOptions uopts{.Shared = n > 1, .ReceiveBuffer = 4 << 20};
  auto first = platform::BindUdpAndTcp({Addr, Port}, uopts);
  if (!first) return Fail(first.error());
  auto bound = first->Udp.LocalAddr();
  if (!bound) return Fail(bound.error());
  std::vector<platform::Socket> udps;
  udps.push_back(std::move(first->Udp));
  for (std::size_t i = 1; i < n; ++i) {
    auto s = platform::UdpBind({Addr, bound->Port}, uopts);
    if (!s) return Fail(s.error());
    udps.push_back(std::move(*s));
  }
  platform::Socket tcp = std::move(first->Tcp);
  if (first->TcpError && Logf) Logf(fmt::format("razariraz: no DNS over TCP ({}); UDP only", *first->TcpError));

  auto sv = std::make_shared<Serving>();
  sv->handle = Handle;
  sv->tcpQueries = TcpQueries;
  sv->tcpIdle = TcpIdle;
  sv->tcpPerSource = std::max<std::size_t>(TcpPerSource, 1);
  sv->tcpClients = std::max<std::size_t>(TcpClients, 1);
  if (std::size_t limit = platform::DescriptorLimit(); limit > 0)
    sv->tcpClients = std::max<std::size_t>(std::min(sv->tcpClients, limit / 4), 1);
  sv->slots.limit = Slots;
  sv->at = {Addr, bound->Port};
  for (std::size_t i = 0; i < n; ++i) {
    auto loop = Loop::Create(i);
    if (!loop) return Fail(loop.error());
    auto w = std::make_shared<Worker>(sv.get(), std::move(*loop), std::move(udps[i]));
    if (auto ok = w->Begin(i == 0 ? std::move(tcp) : platform::Socket()); !ok) return Fail(ok.error());
    sv->workers.push_back(std::move(w));
  }
  auto& loops = loopWorkers();
  std::lock_guard posting(loops.startMu);
  const std::size_t taken = loops.pool.Running() + loops.pool.Waiting();
  if (taken + n > kLoopWorkers)
    return Fail(fmt::format("DNS listener: no room for {} more event loops ({} of {} under way, some held by their "
                            "handlers since a stop)",
                            n, taken, kLoopWorkers),
                codes::kBusy);
  sv->running = n;
  for (std::size_t i = 0; i < n; ++i) {
    // Each loop owns the serving run: a loop held up past Stop's wait still has all it uses.
    auto posted = loops.pool.Post(loops.next++, [keep = sv, w = sv->workers[i].get()](std::stop_token) {
      w->Run(*keep);
      std::lock_guard l(keep->doneMu);
      if (--keep->running == 0) keep->doneCv.notify_all();
    });
    if (posted != Workers::Posted::kQueued) {  // with the room counted above, only when no worker can start
      sv->stopping.store(true, std::memory_order_release);
      for (auto& w : sv->workers) w->Wake();
      std::lock_guard l(sv->doneMu);
      sv->running -= n - i;
      return Fail("DNS listener: no worker could be started for its event loops", codes::kBusy);
    }
  }
  serving_ = std::move(sv);
  return {};
}

void Server::Stop() {
  std::shared_ptr<Serving> sv;
  {
    std::lock_guard lock(mu_);
    if (!serving_) return;
    sv = std::move(serving_);
  }
  sv->stopping.store(true, std::memory_order_release);
  for (auto& w : sv->workers) w->Wake();
  std::unique_lock l(sv->doneMu);
  // A loop still held after this ends on its worker, with the serving run it keeps.
  (void)sv->doneCv.wait_for(l, StopWait, [&] { return sv->running == 0; });
}

platform::AddrPort Server::AddrPort() const {
  std::lock_guard lock(mu_);
  return serving_ ? serving_->at : platform::AddrPort{};
}

Server::TcpCap Server::TcpCapHits() const {
  std::lock_guard lock(mu_);
  if (!serving_) return {};
  TcpCap c{serving_->tcpPerSource, serving_->tcpClients, serving_->tcpCapHits.load(std::memory_order_relaxed), {}};
  c.Last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(serving_->tcpCapLast.load(std::memory_order_relaxed)));
  return c;
}

Status Reach(std::string_view address, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto to = platform::AddrPort::Parse(address);
  if (!to) return Fail(fmt::format("dial udp {}: not an address and port", address), platform::wsa::kInvalidArgument);
  auto s = platform::UdpConnect(*to);
  if (!s) return Fail(s.error().Wrap(fmt::format("dial udp {}", address)));
  std::string q = {static_cast<char>(kReachID >> 8), static_cast<char>(kReachID & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  std::string_view name = SelfCheckName;
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  for (char c : {0, 0, 1, 0, 1}) q.push_back(c);
  if (auto sent = platform::Send(*s, AsBytes(q)); !sent)
    return Fail(sent.error().Wrap(fmt::format("ask {}", to->String())));
  std::uint8_t buf[512];
  for (;;) {
    if (auto ready = platform::WaitReady(*s, false, deadline); !ready)
      return Fail(ready.error().WithMessage(fmt::format("read udp {}: i/o timeout", to->String())));
    auto n = platform::Recv(*s, buf);
    if (!n) {
      if (Is(n.error(), platform::wsa::kWouldBlock)) continue;
      return Fail(n.error().Wrap(fmt::format("read udp {}", to->String())));
    }
    if (*n >= 12 && buf[0] == (kReachID >> 8) && buf[1] == (kReachID & 0xff) && (buf[2] & 0x80)) return {};
  }
}

}  // namespace veq::razariraz
