// The fake mining pool: TCP listeners on the trap's address that take a miner's connection in
// plain text or TLS, read its JSON-RPC login (answering a subscription with a fixed reply) and
// hand it to the owner as a Catch; web requests get a 403 page. It remembers the pool names
// looked up in the last three minutes, and can answer DNS for pool names itself.
//
//   minertrap::Trap trap;
//   trap.Addr = minertrap::TrapAddr(); trap.Ports = {3333, 4444}; trap.ExternalDNS = "127.118.101.113:53";
//   trap.OnCatch = [](const minertrap::Catch& c) { ... };
//   if (auto st = trap.Start(); !st) ...;
//   trap.Stop();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "minertrap/redirect.h"
#include "platform/net.h"

namespace veq::minertrap {

// What a miner sent to log in.
struct Login {
  std::string Method;
  std::string Wallet;
  std::string Pass;
  std::string Agent;
  std::vector<std::string> Algo;
  std::string Rig;

  // Fills what this login lacks from the other one.
  void Merge(const Login& other);
};

// The pool a miner was after, and whether the miner named it itself (the TLS server name).
struct PoolGuess {
  std::string Name;
  bool Sure = false;
  bool operator==(const PoolGuess&) const = default;
};

// One login at the fake pool.
struct Catch {
  Time At;
  platform::AddrPort Client;
  platform::AddrPort Server;
  bool TLS = false;
  std::string SNI;
  Login L;
  std::vector<std::string> Names;  // pools looked up in the last 180 s, oldest first

  // The pool the miner was after: the TLS server name (sure), else the newest looked-up name.
  PoolGuess Pool() const;
};

// One JSON-RPC line read: the raw "id" text (none when absent) and the login; none when the line
// is not a login.
struct Message {
  std::optional<std::string> ID;
  Login L;
};
std::optional<Message> ParseMessage(std::string_view line);

// Text a miner controls made safe to store and log: no control or text-direction characters,
// bad UTF-8 as U+FFFD, cut with "…" past the limit in bytes.
std::string Clean(std::string_view text, std::size_t limit);

// The 30 ports the service's pool listens on.
inline constexpr std::uint16_t kPoolPorts[] = {80,    443,   1111,  2222,  3333,  3334,  4444,  5555,  6666,  7777,
                                               8080,  8443,  8888,  9000,  9999,  10001, 10128, 10343, 12222, 13333,
                                               14433, 14444, 15555, 17777, 19999, 20128, 20535, 33333, 45560, 45700};

class Trap {
 public:
  platform::IpAddr Addr;
  std::uint16_t DNSPort = 53;
  std::vector<std::uint16_t> Ports;
  std::function<void(const Catch&)> OnCatch;
  std::function<void(const Query&)> OnQuery;
  std::string ExternalDNS;  // not empty: no DNS of its own, this is where DNS is served
  std::function<void(const std::string&)> Logf;

  // How long a connection may take (tests shorten them).
  std::chrono::milliseconds FirstLine{600'000};
  std::chrono::milliseconds Handshake{30'000};
  std::chrono::milliseconds AfterSubscribe{15'000};
  std::chrono::milliseconds Drain{1'800'000};
  std::function<std::chrono::steady_clock::time_point()> Clock;  // unset: the steady clock

  Trap();
  ~Trap();  // Stop()
  Trap(const Trap&) = delete;
  Trap& operator=(const Trap&) = delete;

  // Opens the listeners and serves; fails only when nothing at all listens.
  Status Start();
  // Closes every listener and connection; a second call does nothing.
  void Stop();

  struct State {
    std::string dnsAt;
    std::vector<platform::AddrPort> poolAt;
    std::vector<std::string> failed;
  };
  State Listening() const;

  // Records a DNS question (from its own responder or the service's listener).
  void Heard(const Query& q);
  std::vector<std::string> RecentNames() const;

  struct Inner;

 private:
  std::shared_ptr<Inner> in_;
};

}  // namespace veq::minertrap
