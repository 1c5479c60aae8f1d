/*
 * Builds DNS messages byte by byte and carries them over real sockets, both as a client and as a
 * scripted upstream. The upstream runs one thread for UDP and one for TCP; both record a query in
 * the list guarded by the mutex, wait out the scripted delay and send what respond() gives, where
 * an empty string means silence. Messages over TCP carry a two-byte length in front, high byte
 * first, on both sides. Waits have deadlines, and the server threads also watch their stop tokens,
 * so a test that gets no answer fails instead of hanging.
 */
#include "razariraz/testing/dns.h"

#include "base/runner.h"
#include "platform/testing/sockets.h"

namespace veq::razariraz::testing {

using namespace std::chrono_literals;

// Writes the 12-byte header, the name as labels with their lengths, then type and class.
// "a.example" becomes 1, 'a', 7, "example", 0; an empty name leaves just the closing 0. `arcount`
// sets only the count: the caller appends the records themselves.
std::string Query(std::string_view name, std::uint16_t type, std::uint16_t id, std::uint16_t klass,
                  std::uint16_t arcount) {
  std::string q = {static_cast<char>(id >> 8), static_cast<char>(id & 0xff), 0x01, 0, 0, 1, 0, 0, 0, 0,
                   static_cast<char>(arcount >> 8), static_cast<char>(arcount & 0xff)};
  while (!name.empty()) {
    auto dot = name.find('.');
    auto label = name.substr(0, dot);
    q.push_back(static_cast<char>(label.size()));
    q.append(label);
    name = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  }
  q.push_back(0);
  q.push_back(static_cast<char>(type >> 8));
  q.push_back(static_cast<char>(type & 0xff));
  q.push_back(static_cast<char>(klass >> 8));
  q.push_back(static_cast<char>(klass & 0xff));
  return q;
}

// The length is given because the bytes contain zeros, and a string made from the bare literal
// would end at the first.
std::string OptRecord() { return std::string("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11); }

// A query that cannot be parsed gives an empty string, which Upstream takes as no answer.
std::string Answer(std::string_view query, std::array<std::uint8_t, 4> a, int rcode) {
  auto q = ParseQuestion(AsBytes(query));
  if (!q) return {};
  std::string out = reply(AsBytes(query), rcode, rcode == kNoError ? Bytes(a.data(), 4) : Bytes{}, 300, *q);
  out[2] = static_cast<char>(out[2] | 0x04);  // authoritative, as a real server's answer may be
  return out;
}

std::string Padded(std::string a, std::size_t pad) {
  // The last header byte is the low byte of ARCOUNT, raised for the record added below. There is
  // no carry, so the answer must have fewer than 255 additional records, and it must hold a full
  // header.
  a[11] = static_cast<char>(a[11] + 1);
  a += std::string("\x00\x00\x10\x00\x01\x00\x00\x00\x3c", 9);
  // The record's length is written in two bytes, so `pad` can be at most 65535. A pad of 1500 is
  // written as 5, 220, and the message grows by 1511 bytes: 9 fixed, 2 of length and the padding.
  a.push_back(static_cast<char>(pad >> 8));
  a.push_back(static_cast<char>(pad & 0xff));
  a += std::string(pad, 'x');
  return a;
}

Result<std::string> AskUDP(const platform::AddrPort& to, std::string_view query, std::chrono::milliseconds limit) {
  // Fixed once before the loop, so repeated wake-ups without a datagram do not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto s = platform::UdpConnect(to);
  if (!s) return Fail(s.error());
  if (auto sent = platform::Send(*s, AsBytes(query)); !sent) return Fail(sent.error());
  std::string buf(65535, '\0');
  for (;;) {
    if (auto ok = platform::WaitReady(*s, false, deadline); !ok) return Fail(ok.error());
    auto n = platform::Recv(*s, std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()));
    if (!n) {
      if (Is(n.error(), platform::wsa::kWouldBlock)) continue;
      return Fail(n.error());
    }
    buf.resize(*n);
    return buf;
  }
}

Result<TcpClient> TcpClient::Dial(const platform::AddrPort& to) {
  auto s = platform::TcpConnect(to, 5000ms);
  if (!s) return Fail(s.error());
  return TcpClient(std::move(*s));
}

Result<TcpClient> TcpClient::DialFrom(const platform::AddrPort& to, const platform::IpAddr& from) {
  auto s = platform::testing::TcpConnectFrom(to, from);
  if (!s) return Fail(s.error());
  return TcpClient(std::move(*s));
}

Status TcpClient::Send(std::string_view msg) {
  std::string framed = {static_cast<char>(msg.size() >> 8), static_cast<char>(msg.size() & 0xff)};
  framed.append(msg);
  std::size_t at = 0;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (at < framed.size()) {
    if (auto ok = platform::WaitReady(s_, true, deadline); !ok) return ok;
    auto n = platform::Send(s_, AsBytes(std::string_view(framed).substr(at)));
    if (!n) {
      if (Is(n.error(), platform::wsa::kWouldBlock)) continue;
      return Fail(n.error());
    }
    // The socket may take only part of the message; `at` moves on by what it took, and the rest
    // goes out in the next round under the same deadline.
    at += *n;
  }
  return {};
}

// One receive may bring less than n bytes or more. What lies beyond n stays in buf_ for the next
// call, so messages that arrive together are still read one by one.
Result<std::string> TcpClient::readExact(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  std::uint8_t tmp[4096];
  while (buf_.size() < n) {
    if (auto ok = platform::WaitReady(s_, false, deadline); !ok) return Fail(ok.error());
    auto got = platform::Recv(s_, tmp);
    if (!got) {
      if (Is(got.error(), platform::wsa::kWouldBlock)) continue;
      return Fail(got.error());
    }
    if (*got == 0) return Fail("EOF", platform::wsa::kShutdown);
    buf_.append(reinterpret_cast<const char*>(tmp), *got);
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

Result<std::string> TcpClient::Read(std::chrono::milliseconds limit) {
  // One deadline covers both the length and the body. A prefix of 1, 44 means 1 * 256 + 44 = 300
  // bytes to follow.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto len = readExact(2, deadline);
  if (!len) return len;
  std::size_t n = (static_cast<std::uint8_t>((*len)[0]) << 8) | static_cast<std::uint8_t>((*len)[1]);
  return readExact(n, deadline);
}

// Data that still arrives is read and dropped, since the end of the connection shows only behind
// it. A reset counts as closed; running out of time does not.
bool TcpClient::ClosedWithin(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint8_t tmp[512];
  for (;;) {
    if (!platform::WaitReady(s_, false, deadline)) return false;
    auto got = platform::Recv(s_, tmp);
    if (!got) {
      if (Is(got.error(), platform::wsa::kWouldBlock)) continue;
      return true;  // reset
    }
    if (*got == 0) return true;
  }
}

Upstream::Upstream(Options o) : o_(o) {
  auto both = platform::BindUdpAndTcp(*platform::AddrPort::Parse(o_.at));
  // After a failed bind udp_ stays invalid and no thread starts, so a test should check ok()
  // first.
  if (!both) return;
  udp_ = std::move(both->Udp);
  tcp_ = std::move(both->Tcp);
  // Read back from the socket, because with port 0 the system has chosen the real one. It is set
  // before the threads start.
  at_ = *udp_.LocalAddr();
  udpThread_ = std::jthread([this](std::stop_token st) { serveUdp(st); });
  if (tcp_.Valid()) tcpThread_ = std::jthread([this](std::stop_token st) { serveTcp(st); });
}

Upstream::~Upstream() {
  // Both threads are told to stop before either is joined, so their last waits overlap instead of
  // adding up.
  udpThread_.request_stop();
  tcpThread_.request_stop();
  if (udpThread_.joinable()) udpThread_.join();
  if (tcpThread_.joinable()) tcpThread_.join();
}

std::vector<std::string> Upstream::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool Upstream::WaitSeen(std::size_t n, std::chrono::milliseconds limit) const {
  return Eventually([&] { return Seen().size() >= n; }, limit);
}

std::string Upstream::respond(std::string_view q) const {
  switch (o_.mode) {
    case Mode::kSilent: return {};
    case Mode::kRefused: return Answer(q, o_.a, kRefused);
    case Mode::kServFail: return Answer(q, o_.a, kServFail);
    case Mode::kWrongID: {
      std::string a = Answer(q, o_.a);
      // The XOR with a value other than 0 always changes the id's low byte: 0x34 becomes 0x61.
      a[1] = static_cast<char>(a[1] ^ 0x55);
      return a;
    }
    case Mode::kWrongQuestion: {
      auto parsed = ParseQuestion(AsBytes(q));
      // Keeps the id and the type of the query and changes the name, so a client can notice the
      // mismatch only by comparing the question.
      std::string other = Query("other.example", parsed ? parsed->Type : kTypeA,
                                static_cast<std::uint16_t>((static_cast<std::uint8_t>(q[0]) << 8) | static_cast<std::uint8_t>(q[1])));
      return Answer(other, o_.a);
    }
    case Mode::kAnswer: break;
  }
  std::string a = Answer(q, o_.a);
  return o_.pad > 0 ? Padded(std::move(a), o_.pad) : a;
}

void Upstream::serveUdp(std::stop_token st) {
  std::vector<std::uint8_t> buf(65535);
  while (!st.stop_requested()) {
    // The short wait lets the loop look at its stop token about every 50 ms even when no query
    // comes.
    if (!platform::WaitReady(udp_, false, std::chrono::steady_clock::now() + 50ms)) continue;
    platform::Datagram d{buf.data(), buf.size(), 0, {}, false};
    auto n = platform::RecvBatch(udp_, std::span(&d, 1));
    if (!n || *n == 0) continue;
    std::string q(reinterpret_cast<const char*>(d.data), d.len);
    {
      std::lock_guard lock(mu_);
      // Recorded before the delay and the answer, so WaitSeen also works for a silent upstream and
      // may return before the reply is sent.
      seen_.push_back(q);
    }
    if (o_.delay.count() > 0 && StopWithin(st, o_.delay)) return;
    std::string a = respond(q);
    if (a.empty()) continue;
    (void)platform::SendTo(udp_, AsBytes(a), d.peer);  // a lost answer is the test's to notice
  }
}

void Upstream::serveTcp(std::stop_token st) {
  while (!st.stop_requested()) {
    if (!platform::WaitReady(tcp_, false, std::chrono::steady_clock::now() + 50ms)) continue;
    auto a = platform::Accept(tcp_);
    if (!a || !*a) continue;
    platform::Socket conn = std::move((*a)->Conn);
    // Set once when the connection is accepted and not renewed by later messages. Connections are
    // served one at a time, so another client waits until this one ends.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    std::string in;
    std::uint8_t tmp[4096];
    while (!st.stop_requested()) {
      if (!platform::WaitReady(conn, false, deadline)) break;
      auto n = platform::Recv(conn, tmp);
      if (!n) {
        if (Is(n.error(), platform::wsa::kWouldBlock)) continue;
        break;
      }
      if (*n == 0) break;
      in.append(reinterpret_cast<const char*>(tmp), *n);
      if (in.size() < 2) continue;
      std::size_t len = (static_cast<std::uint8_t>(in[0]) << 8) | static_cast<std::uint8_t>(in[1]);
      if (in.size() < 2 + len) continue;
      std::string q = in.substr(2, len);
      in.erase(0, 2 + len);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(q);
      }
      if (o_.delay.count() > 0 && StopWithin(st, o_.delay)) return;
      std::string a = respond(q);
      // The connection stays open without an answer, so the client runs into its own limit and
      // does not see a close.
      if (a.empty()) continue;
      std::string framed = {static_cast<char>(a.size() >> 8), static_cast<char>(a.size() & 0xff)};
      framed += a;
      (void)platform::Send(conn, AsBytes(framed));  // small: fits the socket's buffer at once
    }
  }
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // Checked once more after the limit, so a condition that came true during the last sleep still
  // counts, and a limit of 0 still gets one check.
  return cond();
}

}  // namespace veq::razariraz::testing
