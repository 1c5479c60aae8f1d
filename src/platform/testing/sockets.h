// Sockets for tests and benchmarks: a connection from a chosen local address, a lowered
// descriptor limit, and helper processes that hold many idle connections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "platform/net.h"

namespace veq::platform::testing {

// A TCP connection to `to` from the address `from` (another loopback address is another source);
// non-blocking once connected.
Result<Socket> TcpConnectFrom(const AddrPort& to, const IpAddr& from);

// Lowers the process's soft descriptor limit while it lives.
class LowerDescriptorLimit {
 public:
  explicit LowerDescriptorLimit(std::size_t soft);
  ~LowerDescriptorLimit();
  LowerDescriptorLimit(const LowerDescriptorLimit&) = delete;
  LowerDescriptorLimit& operator=(const LowerDescriptorLimit&) = delete;

 private:
  std::uint64_t old_ = 0;
  bool set_ = false;
};

// A forked process that holds n idle TCP connections to 127.118.101.113, 25 from each loopback
// address 127.2.x.y counted from `first`. Made before the caller starts threads; Go gives it the
// port, Held waits until it holds them; destroying it ends the process.
class ConnectionHolder {
 public:
  ConnectionHolder(int first, int n);
  ~ConnectionHolder();
  ConnectionHolder(const ConnectionHolder&) = delete;
  ConnectionHolder& operator=(const ConnectionHolder&) = delete;
  void Go(std::uint16_t port);
  void Held();

 private:
  int pid_ = -1;
  int up_ = -1, down_ = -1;
};

}  // namespace veq::platform::testing
