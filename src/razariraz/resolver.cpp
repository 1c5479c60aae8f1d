/*
 * Decides for each query whether to answer it here, block it or forward it. Handle parses the
 * query, deals with the special names and the block decision, and hands the rest to a Forward,
 * which asks the servers on the query's loop and answers later. Over UDP the servers are raced
 * with a stagger, over TCP they are tried in turn; either way the Forward ends once, in finish.
 * Settings live in a View that setters change under a lock and that query threads read through a
 * per-thread copy. Servers that stayed silent while a later one answered are marked slow and asked
 * last for a while.
 */
#include "razariraz/resolver.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/random.h"
#include "razariraz/catalog.h"

namespace veq::razariraz {
namespace {

using namespace std::chrono_literals;
constexpr auto kSlowFor = 10min;
// The limit for one TCP connect, so that a dead server leaves time for the next.
constexpr auto kConnectLimit = 2s;

// Starts at 1, so that the owner 0 of an empty view cache matches no resolver.
std::atomic<std::uint64_t> nextResolverID{1};

// A fresh query id from the system's cryptographic source, through a small per-thread buffer.
std::uint16_t freshID() {
  thread_local std::string buf;
  thread_local std::size_t at = 0;
  // True on a thread's first call, when buf is still empty, and again after 256 ids of 2 bytes
  // have used up the 512. Being per thread, the buffer needs no lock.
  if (at + 2 > buf.size()) {
    buf = platform::RandomBytes(512);
    at = 0;
  }
  auto id = static_cast<std::uint16_t>((static_cast<std::uint8_t>(buf[at]) << 8) | static_cast<std::uint8_t>(buf[at + 1]));
  at += 2;
  return id;
}

void setID(std::string& msg, std::uint16_t id) {
  msg[0] = static_cast<char>(id >> 8);
  msg[1] = static_cast<char>(id & 0xff);
}

std::string keyOf(const platform::AddrPort& ap) { return ap.String(); }

}  // namespace

// One forwarded query: its exchanges with the servers, its timers and its later answer, all on
// the query's loop. It owns what it uses (the resolver included) and ends itself.
class Forward final : public Task {
 public:
  // Copies the query and its question, so the caller's buffer may go once the constructor returns.
  // The servers must not be empty, as Start asks the first without a check. The connect limit
  // names servers_[asked_ - 1], the one being tried, since TCP has one attempt open at a time.
  Forward(std::shared_ptr<Resolver> r, Loop& loop, std::unique_ptr<Later> later, Bytes query, const Question& q,
          std::vector<platform::AddrPort> servers, bool tcp)
      : r_(std::move(r)), loop_(loop), later_(std::move(later)), query_(AsText(query)), q_(q),
        servers_(std::move(servers)), tcp_(tcp), hedge_(loop, [this] { onHedge(); }),
        giveUp_(loop, [this] { fail(lastErr_.value_or(Error("i/o timeout", platform::wsa::kTimedOut))); }),
        connectLimit_(loop, [this] { tcpFailed(Error(fmt::format("dial tcp {}: i/o timeout", servers_[asked_ - 1].String()),
                                                      platform::wsa::kTimedOut)); }) {}

  // Tracks itself and sizes ex_ before asking, because a send that fails at once can run through
  // to finish, which untracks and closes. The object outlives that until the end of the turn, so
  // done_ can still be read after askNext.
  void Start() {
    started_ = loop_.Now();
    loop_.Track(this);
    giveUp_.After(r_->GiveUpAfter);
    ex_.resize(servers_.size());
    if (tcp_) return tcpAsk();
    askNext();
    if (!done_ && asked_ < servers_.size()) hedge_.After(r_->NextAfter);
  }

  // Goes the way of any failure: the client gets SERVFAIL and the task untracks itself.
  void Abandon() override { fail(Error("the listener stopped", codes::kCancelled)); }

 private:
  // The exchange with one server, i being its index in servers_. The phase, the output with its
  // position and the collected input serve TCP only; a UDP exchange needs just the socket, the id
  // and the state.
  struct Ex final : Watcher {
    enum State { kAsking, kFailed };
    enum Phase { kConnecting, kWriting, kReading };
    Forward* f = nullptr;
    std::size_t i = 0;
    platform::Socket s;
    std::uint16_t id = 0;
    State state = kAsking;
    Phase phase = kConnecting;
    std::string out;
    std::size_t outAt = 0;
    std::string in;
    void OnReady(const platform::Poller::Event& e) override {
      // The batch being handled may still hold an event for a socket that was closed earlier in
      // the same turn.
      if (f->done_ || state != kAsking) return;
      if (f->tcp_) f->onTcp(*this, e);
      else f->onUdp(*this);
    }
  };

  std::string withID(std::uint16_t id) const {
    // Works on a copy: query_ keeps the client's own id, which succeed puts back.
    std::string m = query_;
    setID(m, id);
    return m;
  }

  Ex& open(std::size_t i) {
    ex_[i] = std::make_unique<Ex>();
    Ex& e = *ex_[i];
    e.f = this;
    e.i = i;
    e.id = freshID();
    return e;
  }

  void closeEx(Ex& e) {
    // Unwatched before it is closed, while the socket can still be named to the poller.
    loop_.Unwatch(e.s);
    e.s.Close();
  }

  // ---- UDP: the staggered race ----

  void askNext() {
    // Counted before anything can fail, because udpFailed compares failed_ with asked_ and must
    // find this server included.
    std::size_t i = asked_++;
    Ex& e = open(i);
    auto s = platform::UdpConnect(servers_[i]);
    if (!s) return udpFailed(e, s.error());
    e.s = std::move(*s);
    std::string m = withID(e.id);
    if (auto sent = platform::Send(e.s, AsBytes(m)); !sent) return udpFailed(e, sent.error());
    if (auto ok = loop_.Watch(e.s, platform::Poller::kRead, &e); !ok) return udpFailed(e, ok.error());
  }

  // Adds one server per interval while the earlier ones go on listening: with three silent servers
  // the first is asked at 0, the second after NextAfter and the third after twice that.
  void onHedge() {
    if (done_ || asked_ >= servers_.size()) return;
    askNext();
    if (!done_ && asked_ < servers_.size()) hedge_.After(r_->NextAfter);
  }

  // Reads until the socket would block, so a stray datagram neither ends the exchange nor hides
  // the right one behind it. The bytes lie in the loop's shared buffer and count only until the
  // next read; succeed copies them.
  void onUdp(Ex& e) {
    auto buf = loop_.Scratch();
    for (;;) {
      auto n = platform::Recv(e.s, buf);
      if (!n) {
        if (Is(n.error(), platform::wsa::kWouldBlock)) return;
        return udpFailed(e, n.error());  // a refusal from the server's host, say
      }
      Bytes got(buf.data(), *n);
      // Stray datagrams (another id, not an answer, another question) are not ours.
      if (*n < 12 || got[0] != (e.id >> 8) || got[1] != (e.id & 0xff) || !(got[2] & 0x80) || !sameQuestion(got, q_))
        continue;
      // SERVFAIL and REFUSED count as a failure, which leaves the race to the other servers. Other
      // codes win, NXDOMAIN included, since that is a real answer.
      int rcode = got[3] & 0x0f;
      if (rcode == kServFail || rcode == kRefused)
        return udpFailed(e, Error(fmt::format("{} couldn't answer", servers_[e.i].String())));
      return win(e, got);
    }
  }

  void udpFailed(Ex& e, Error err) {
    e.state = Ex::kFailed;
    closeEx(e);
    lastErr_ = err;
    ++failed_;
    // Answers the client as soon as the last server has failed, without waiting for giveUp_.
    if (failed_ == servers_.size()) return fail(std::move(err));
    // Everyone asked so far failed: the next one is asked now rather than at the next stagger.
    if (failed_ == asked_ && asked_ < servers_.size()) {
      // With three servers and the first failing at once, failed_ and asked_ are both 1 and the
      // second is asked here. If the first is merely silent and the second fails, they are 1 and
      // 2, and the third waits for the timer.
      askNext();
      if (!done_ && asked_ < servers_.size()) hedge_.After(r_->NextAfter);
    }
  }

  void win(Ex& winner, Bytes answer) {
    // Those before the winner that neither answered nor failed stayed silent.
    std::vector<platform::AddrPort> silent;
    // Looks only at servers asked before the winner, as later ones had less time to answer. If
    // server 0 failed, 1 is silent and 2 wins, only 1 is marked.
    for (std::size_t j = 0; j < winner.i; ++j)
      if (ex_[j] && ex_[j]->state == Ex::kAsking) silent.push_back(servers_[j]);
    if (!silent.empty()) r_->markSlow(silent);
    succeed(answer);
  }

  // ---- TCP: one server after another ----

  void tcpAsk() {
    std::size_t i = asked_++;
    Ex& e = open(i);
    auto s = platform::TcpConnectStart(servers_[i]);
    if (!s) return tcpFailed(s.error());
    e.s = std::move(*s);
    e.phase = Ex::kConnecting;
    // Never beyond the time left for the whole query: with a GiveUpAfter of 5 s and 4 s gone, the
    // connect gets 1 s, not 2.
    auto limit = std::min<Loop::Clock::duration>(kConnectLimit, r_->GiveUpAfter - (loop_.Now() - started_));
    connectLimit_.After(limit);
    // A connecting socket turns writable when the connect is done.
    if (auto ok = loop_.Watch(e.s, platform::Poller::kWrite, &e); !ok) return tcpFailed(ok.error());
  }

  // Moves one connection through connecting, writing and reading. Connecting runs straight on into
  // writing within one event; reading waits for an event of its own, after the interest has been
  // changed.
  void onTcp(Ex& e, const platform::Poller::Event& ev) {
    if (e.phase == Ex::kConnecting) {
      if (auto ok = platform::ConnectResult(e.s); !ok) return tcpFailed(ok.error());
      connectLimit_.Cancel();
      std::string m = withID(e.id);
      e.out.clear();
      // DNS over TCP puts a two-byte length before the message, high byte first: 300 bytes give
      // 0x01 0x2C.
      e.out.push_back(static_cast<char>(m.size() >> 8));
      e.out.push_back(static_cast<char>(m.size() & 0xff));
      e.out += m;
      e.phase = Ex::kWriting;
    }
    if (e.phase == Ex::kWriting) {
      while (e.outAt < e.out.size()) {
        auto n = platform::Send(e.s, AsBytes(std::string_view(e.out).substr(e.outAt)));
        if (!n) {
          // outAt keeps the place, and the next writable event sends the rest.
          if (Is(n.error(), platform::wsa::kWouldBlock)) return;
          return tcpFailed(n.error());
        }
        e.outAt += *n;
      }
      e.phase = Ex::kReading;
      if (auto ok = loop_.Change(e.s, platform::Poller::kRead, &e); !ok) return tcpFailed(ok.error());
      return;
    }
    // A failed event goes on to Recv, which then yields the error to report.
    if (!ev.readable && !ev.failed) return;
    auto buf = loop_.Scratch();
    for (;;) {
      auto n = platform::Recv(e.s, buf);
      if (!n) {
        if (Is(n.error(), platform::wsa::kWouldBlock)) break;
        return tcpFailed(n.error());
      }
      if (*n == 0) return tcpFailed(Error(fmt::format("read tcp {}: EOF", servers_[e.i].String())));
      e.in.append(reinterpret_cast<const char*>(buf.data()), *n);
      if (e.in.size() >= 2) {
        std::size_t len = (static_cast<std::uint8_t>(e.in[0]) << 8) | static_cast<std::uint8_t>(e.in[1]);
        // An answer may arrive in pieces, so nothing is judged before the 2 length bytes and the
        // len bytes they announce are there.
        if (e.in.size() >= 2 + len) {
          Bytes got = AsBytes(std::string_view(e.in).substr(2, len));
          // Unlike over UDP a mismatch fails the server: the connection carried this one query.
          // The length is tested first, so that the id bytes exist; sameQuestion checks the QR
          // bit.
          if (len <= 11 || got[0] != (e.id >> 8) || got[1] != (e.id & 0xff) || !sameQuestion(got, q_))
            return tcpFailed(Error(fmt::format("{} sent an answer to something else", servers_[e.i].String())));
          return succeed(got);  // over TCP every rcode is passed on as given
        }
      }
    }
  }

  void tcpFailed(Error err) {
    // The attempt in progress is the last one asked, as servers are tried singly.
    Ex& e = *ex_[asked_ - 1];
    e.state = Ex::kFailed;
    // Must come before tcpAsk, which arms the same timer for the next server.
    connectLimit_.Cancel();
    closeEx(e);
    lastErr_ = err;
    if (asked_ < servers_.size()) return tcpAsk();
    fail(std::move(err));
  }

  // ---- the end ----

  void succeed(Bytes answer) {
    // Copied before finish closes the exchanges. The checks before this call leave at least 12
    // bytes, so the two id bytes exist.
    std::string out(AsText(answer));
    out[0] = query_[0];  // the client's own id
    out[1] = query_[1];
    finish(true, out);
  }

  // The error itself is not passed on; the client sees SERVFAIL with its own question.
  void fail(Error) { finish(false, reply(AsBytes(query_), kServFail, {}, 0, q_)); }

  void finish(bool ok, const std::string& answer) {
    // The first result counts. This also keeps the object from being handed to Retire twice, which
    // would free it twice.
    if (done_) return;
    done_ = true;
    hedge_.Cancel();
    giveUp_.Cancel();
    connectLimit_.Cancel();
    for (auto& e : ex_)
      if (e) closeEx(*e);
    r_->stats.Forwarded(loop_.Now() - started_, ok);
    later_->Answer(AsBytes(answer));
    later_.reset();
    loop_.Untrack(this);
    // Takes over the object that Handle made with new. It can't be freed here, since callers up
    // the stack, such as Start, onHedge and udpFailed, still read done_.
    loop_.Retire(std::shared_ptr<Forward>(this));  // freed at the end of the turn
  }

  std::shared_ptr<Resolver> r_;
  Loop& loop_;
  std::unique_ptr<Later> later_;
  std::string query_;
  Question q_;
  std::vector<platform::AddrPort> servers_;
  bool tcp_;
  std::vector<std::unique_ptr<Ex>> ex_;
  // Both the number of servers asked and the index of the next one; failed_ below is counted for
  // UDP alone.
  std::size_t asked_ = 0;
  std::size_t failed_ = 0;
  Timer hedge_;
  Timer giveUp_;
  Timer connectLimit_;
  Loop::Clock::time_point started_;
  std::optional<Error> lastErr_;
  bool done_ = false;
};

Resolver::Resolver(Options opts)
    : stats(opts.clock), Self(opts.self), clock_(std::move(opts.clock)), guard_(opts.guard ? opts.guard : &Guard()),
      id_(nextResolverID.fetch_add(1)) {
  // Empty lists rather than null pointers, because decide and LoadUpstreams dereference them
  // unchecked.
  view_.allow = std::make_shared<const std::vector<std::string>>();
  view_.upstreams = std::make_shared<const Upstreams>();
}

std::shared_ptr<Resolver> NewResolver(const platform::IpAddr& self) {
  Resolver::Options o;
  o.self = self;
  // Has to live in a shared_ptr, as Handle calls shared_from_this to keep the resolver for a
  // Forward.
  return std::make_shared<Resolver>(std::move(o));
}

const Resolver::View& Resolver::view() const {
  struct Cache {
    std::uint64_t owner = 0;
    std::uint64_t version = 0;
    View v;
  };
  thread_local Cache c;
  // The usual path is one atomic load and no lock. The owner is compared too, since a thread may
  // serve several resolvers with this one cache. The reference returned holds until the thread's
  // next call, which may overwrite it.
  if (c.owner != id_ || c.version != version_.load(std::memory_order_acquire)) {
    std::lock_guard lock(viewMu_);
    c.v = view_;
    // Relaxed is enough: publish raises the version under the same lock, so the view and its
    // number belong together.
    c.version = version_.load(std::memory_order_relaxed);
    c.owner = id_;
  }
  return c.v;
}

void Resolver::publish(const std::function<void(View&)>& change) {
  std::lock_guard lock(viewMu_);
  change(view_);
  // Raised after the change and inside the lock; a thread that sees the new number then copies the
  // new view.
  version_.fetch_add(1, std::memory_order_release);
}

void Resolver::StoreSet(std::shared_ptr<const Set> set) {
  publish([&](View& v) { v.set = std::move(set); });
}

std::shared_ptr<const Set> Resolver::LoadSet() const {
  std::lock_guard lock(viewMu_);
  return view_.set;
}

void Resolver::SetAllow(std::vector<std::string> sites) {
  auto copy = std::make_shared<const std::vector<std::string>>(std::move(sites));
  publish([&](View& v) { v.allow = std::move(copy); });
}

void Resolver::SetUpstreams(std::vector<platform::AddrPort> def, std::vector<DomainServers> byDomain) {
  platform::IpAddr self = Self.Unmap();
  // Keeps the order given, which is the order of asking, and drops servers that are invalid,
  // unspecified or repeated.
  auto filter = [&](const std::vector<platform::AddrPort>& in) {
    std::vector<platform::AddrPort> out;
    for (const auto& s : in) {
      if (!s.Valid() || s.Addr.IsUnspecified()) continue;
      // Forwarding to the listener itself would loop.
      if (self.Valid() && s.Addr.Unmap().Bytes().size() == self.Bytes().size() &&
          std::equal(self.Bytes().begin(), self.Bytes().end(), s.Addr.Unmap().Bytes().begin()))
        continue;
      if (std::find(out.begin(), out.end(), s) != out.end()) continue;
      out.push_back(s);
    }
    return out;
  };
  auto u = std::make_shared<Upstreams>();
  u->Default = filter(def);
  for (auto& d : byDomain) {
    auto servers = filter(d.Servers);
    // An entry left without servers is dropped, so its names fall back to another matching suffix
    // or the default servers.
    if (!servers.empty()) u->ByDomain.push_back({std::move(d.Suffix), std::move(servers)});
  }
  // Setting the same servers again keeps the slow marks; a real change clears them.
  if (!LoadUpstreams().Equal(*u)) {
    std::lock_guard lock(slowMu_);
    slow_.clear();
  }
  publish([&](View& v) { v.upstreams = std::move(u); });
}

Upstreams Resolver::LoadUpstreams() const {
  std::lock_guard lock(viewMu_);
  return *view_.upstreams;
}

std::map<std::string, std::chrono::steady_clock::time_point> Resolver::SlowMarks() const {
  std::lock_guard lock(slowMu_);
  return slow_;
}

// The first rule that applies wins: off, paused, allowed, protected, listed. With fast the guard
// is asked after the lookup instead of before it, which changes the reason given for unlisted
// names but not whether a name is blocked.
Decision Resolver::decide(std::string_view name, const View& v, bool fast) const {
  Decision d;
  if (!On()) {
    d.reason = "off";
    return d;
  }
  // 0 means not paused; otherwise it is the Unix second at which the pause ends. With 1000 the
  // filter is paused at 999 and works again at 1000.
  if (std::int64_t p = paused_.load(std::memory_order_acquire); p != 0 && clock_.now().Unix() < p) {
    d.reason = "paused";
    return d;
  }
  for (const auto& a : *v.allow) {
    if (Under(name, a)) {
      d.listed = a;
      d.reason = "allowed";
      return d;
    }
  }
  // On the query path the guard is asked only about listed names: what it protects is never
  // blocked either way, and most names are not listed.
  if (!fast) {
    if (auto p = guard_->Protected(name)) {
      d.listed = std::move(*p);
      d.reason = "protected";
      return d;
    }
  }
  Set::Hit hit = razariraz::Lookup(v.set.get(), name);
  if (hit.mask == 0) return d;
  if (fast) {
    if (auto p = guard_->Protected(name)) {
      d.listed = std::move(*p);
      d.reason = "protected";
      return d;
    }
  }
  d.blocked = true;
  d.category = CategoryOfBit(hit.mask);
  d.listed = hit.listed;
  return d;
}

// Asks the guard first, so that a protected name is reported as such even when no list has it.
Decision Resolver::Decide(std::string_view name) const { return decide(name, view(), false); }

std::vector<platform::AddrPort> Resolver::forParts(std::string_view name, const Upstreams& u) const {
  const DomainServers* best = nullptr;
  // The longest matching suffix wins; of two with equal length, the first stays.
  for (const auto& d : u.ByDomain)
    if (Under(name, d.Suffix) && (!best || d.Suffix.size() > best->Suffix.size())) best = &d;
  std::vector<platform::AddrPort> dom = best ? best->Servers : std::vector<platform::AddrPort>{};
  std::vector<platform::AddrPort> def;
  for (const auto& s : u.Default)
    if (std::find(dom.begin(), dom.end(), s) == dom.end() && std::find(def.begin(), def.end(), s) == def.end())
      def.push_back(s);
  // The two groups are ordered apart, so even a slow server of the domain is asked before the
  // default ones.
  auto out = bySlowness(std::move(dom));
  for (auto& s : bySlowness(std::move(def))) out.push_back(std::move(s));
  return out;
}

// Moves slow servers behind the others and keeps the order within both groups: A, B, C with B
// marked gives A, C, B. None is left out, so if all are slow the order is unchanged. Marks that
// have run out are removed on the way.
std::vector<platform::AddrPort> Resolver::bySlowness(std::vector<platform::AddrPort> servers) const {
  std::lock_guard lock(slowMu_);
  if (slow_.empty()) return servers;
  auto now = std::chrono::steady_clock::now();
  std::vector<platform::AddrPort> front, back;
  for (auto& s : servers) {
    auto it = slow_.find(keyOf(s));
    if (it != slow_.end() && it->second > now) {
      back.push_back(std::move(s));
      continue;
    }
    if (it != slow_.end()) slow_.erase(it);
    front.push_back(std::move(s));
  }
  for (auto& s : back) front.push_back(std::move(s));
  return front;
}

void Resolver::markSlow(const std::vector<platform::AddrPort>& servers) const {
  std::lock_guard lock(slowMu_);
  auto until = std::chrono::steady_clock::now() + kSlowFor;
  // A server marked again starts its ten minutes anew.
  for (const auto& s : servers) slow_[keyOf(s)] = until;
}

Outcome Resolver::Handle(Call& call, std::string& answer) {
  Bytes msg = call.Query();
  auto q = ParseQuestion(msg);
  if (!q) {
    auto r = refuseWith(msg, kFormErr);
    if (!r) return Outcome::kNone;
    answer = std::move(*r);
    return Outcome::kAnswer;
  }
  // Other classes skip the names and the filter and are forwarded.
  if (q->Class == kClassIN) {
    std::string_view name = q->Name();
    // Comes before any look at On() or the lists, so this name is answered here even with the
    // filter off.
    if (name == SelfCheckName) {
      Bytes data;
      if ((q->Type == kTypeA || q->Type == kTypeANY) && Self.Valid()) data = Self.Bytes();
      reply(answer, msg, kNoError, data, 5, *q);
      return Outcome::kAnswer;
    }
    if (name == DoHCanaryName && On()) {
      reply(answer, msg, kNXDomain, {}, 60, *q);
      return Outcome::kAnswer;
    }
    Decision d = decide(name, view(), true);
    if (d.blocked) {
      stats.Block(name, d.listed, d.category);
      // Blocked A and AAAA queries get an all-zero address; other types leave data empty, and
      // reply then sends NOERROR with the SOA record.
      static constexpr std::uint8_t zeros[16] = {};
      Bytes data;
      if (q->Type == kTypeA) data = Bytes(zeros, 4);
      else if (q->Type == kTypeAAAA) data = Bytes(zeros, 16);
      reply(answer, msg, kNoError, data, 60, *q);
      return Outcome::kAnswer;
    }
  }

  // Holds its own reference to the list, which therefore stays valid if the settings change
  // meanwhile.
  std::shared_ptr<const Upstreams> ups = view().upstreams;
  auto servers = forParts(q->Name(), *ups);
  Loop* loop = call.loop();
  if (servers.empty() || !loop) {
    stats.Forwarded(std::chrono::nanoseconds(0), false);  // no DNS server to ask
    reply(answer, msg, kServFail, {}, 0, *q);
    return Outcome::kAnswer;
  }
  // Deferred only once there is a server and a loop, so the refusals above can still answer
  // directly.
  auto later = call.Defer();
  if (!later) {  // every slot taken: the listener is too busy
    reply(answer, msg, kServFail, {}, 0, *q);
    return Outcome::kAnswer;
  }
  auto* f = new Forward(shared_from_this(), *loop, std::move(later), msg, *q, std::move(servers), call.Tcp());
  f->Start();  // it ends itself; it may have answered already
  return Outcome::kLater;
}

}  // namespace veq::razariraz
