// Test helpers for the DNS filter: query bytes, clients, and a scripted stand-in upstream on a
// loopback port.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/net.h"
#include "razariraz/message.h"

namespace veq::razariraz::testing {

// A query: id, flags (RD by default), one question, and `extra` additional-record bytes counted
// in ARCOUNT when `arcount` is set.
std::string Query(std::string_view name, std::uint16_t type = kTypeA, std::uint16_t id = 0x1234,
                  std::uint16_t klass = kClassIN, std::uint16_t arcount = 0);
// An OPT record for a query's additional section.
std::string OptRecord();
// An answer to a query with one A record of the address (4 bytes), or `rcode` and no record.
std::string Answer(std::string_view query, std::array<std::uint8_t, 4> a = {192, 0, 2, 1}, int rcode = kNoError);

// The answer with one more additional record of `pad` bytes (a TXT in the root).
std::string Padded(std::string answer, std::size_t pad);

// One UDP exchange from a fresh socket: the first datagram back, or an error (the deadline).
Result<std::string> AskUDP(const platform::AddrPort& to, std::string_view query,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
// A TCP connection sending length-prefixed messages and reading them back.
class TcpClient {
 public:
  static Result<TcpClient> Dial(const platform::AddrPort& to);
  // The same from a chosen local address (another loopback address is another source).
  static Result<TcpClient> DialFrom(const platform::AddrPort& to, const platform::IpAddr& from);
  Status Send(std::string_view msg);
  // The next message; an error when the connection ended or the limit passed.
  Result<std::string> Read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
  // True when the server closed the connection within the limit.
  bool ClosedWithin(std::chrono::milliseconds limit);

 private:
  explicit TcpClient(platform::Socket s) : s_(std::move(s)) {}
  Result<std::string> readExact(std::size_t n, std::chrono::steady_clock::time_point deadline);
  platform::Socket s_;
  std::string buf_;
};

// A stand-in upstream on 127.0.0.1, UDP and TCP on one port, answering as its script says.
class Upstream {
 public:
  enum class Mode { kAnswer, kSilent, kRefused, kServFail, kWrongID, kWrongQuestion };
  struct Options {
    Mode mode = Mode::kAnswer;
    std::chrono::milliseconds delay{0};  // before each answer
    std::array<std::uint8_t, 4> a{192, 0, 2, 1};
    std::size_t pad = 0;  // extra bytes of an additional record, for large answers
    std::string at = "127.0.0.1:0";  // where it listens (port 0: one the system picks)
  };
  explicit Upstream(Options o);
  bool ok() const { return udp_.Valid(); }
  ~Upstream();

  platform::AddrPort At() const { return at_; }
  // The queries it received, in order, as received (ids included).
  std::vector<std::string> Seen() const;
  // Waits until it has received n queries.
  bool WaitSeen(std::size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

 private:
  std::string respond(std::string_view q) const;
  void serveUdp(std::stop_token st);
  void serveTcp(std::stop_token st);

  Options o_;
  platform::Socket udp_, tcp_;
  platform::AddrPort at_;
  mutable std::mutex mu_;
  std::vector<std::string> seen_;
  std::jthread udpThread_, tcpThread_;
};

// Waits for the condition, polling, until the limit: true when it held.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace veq::razariraz::testing
