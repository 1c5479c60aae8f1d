// Sockets shaped like Winsock: UDP and TCP on an address and port, batched datagrams, readiness
// waits and a poller for event loops. Failures carry Winsock error numbers (wsa::).
//
//   auto udp = platform::UdpBind(*platform::AddrPort::Parse("127.0.0.1:0"));
//   auto poller = platform::Poller::Create();
//   poller->Add(*udp, platform::Poller::kRead, &myState);
//
// Every socket is non-blocking; a call that would have to wait fails with wsa::kWouldBlock, and
// WaitReady or a Poller says when to try again. Linux: non-blocking sockets, epoll,
// recvmmsg/sendmmsg.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// Winsock error numbers the system tests for.
namespace wsa {
inline constexpr ErrorCode kInterrupted = 10004;         // WSAEINTR
inline constexpr ErrorCode kAccessDenied = 10013;        // WSAEACCES
inline constexpr ErrorCode kInvalidArgument = 10022;     // WSAEINVAL
inline constexpr ErrorCode kTooManySockets = 10024;      // WSAEMFILE
inline constexpr ErrorCode kWouldBlock = 10035;          // WSAEWOULDBLOCK
inline constexpr ErrorCode kInProgress = 10036;          // WSAEINPROGRESS
inline constexpr ErrorCode kNotSocket = 10038;           // WSAENOTSOCK
inline constexpr ErrorCode kMessageSize = 10040;         // WSAEMSGSIZE
inline constexpr ErrorCode kFamilyNotSupported = 10047;  // WSAEAFNOSUPPORT
inline constexpr ErrorCode kAddressInUse = 10048;        // WSAEADDRINUSE
inline constexpr ErrorCode kAddressNotAvailable = 10049; // WSAEADDRNOTAVAIL
inline constexpr ErrorCode kNetworkUnreachable = 10051;  // WSAENETUNREACH
inline constexpr ErrorCode kConnectionAborted = 10053;   // WSAECONNABORTED
inline constexpr ErrorCode kConnectionReset = 10054;     // WSAECONNRESET
inline constexpr ErrorCode kNoBufferSpace = 10055;       // WSAENOBUFS
inline constexpr ErrorCode kNotConnected = 10057;        // WSAENOTCONN
inline constexpr ErrorCode kShutdown = 10058;            // WSAESHUTDOWN
inline constexpr ErrorCode kTimedOut = 10060;            // WSAETIMEDOUT
inline constexpr ErrorCode kConnectionRefused = 10061;   // WSAECONNREFUSED
inline constexpr ErrorCode kHostUnreachable = 10065;     // WSAEHOSTUNREACH
inline constexpr ErrorCode kHostNotFound = 11001;        // WSAHOST_NOT_FOUND
inline constexpr ErrorCode kTryAgain = 11002;            // WSATRY_AGAIN
inline constexpr ErrorCode kNoData = 11004;              // WSANO_DATA
}  // namespace wsa

// An IPv4 or IPv6 address; an IPv6 address may name a zone (an interface name or number).
class IpAddr {
 public:
  IpAddr() = default;  // no address
  static IpAddr V4(const std::array<std::uint8_t, 4>& b);
  static IpAddr V6(const std::array<std::uint8_t, 16>& b, std::string zone = {});
  // "127.0.0.1", "::1", "fe80::1%eth0"; no brackets, no port.
  static std::optional<IpAddr> Parse(std::string_view text);

  bool Valid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  std::span<const std::uint8_t> Bytes() const { return {b_.data(), len_}; }
  const std::string& Zone() const { return zone_; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 form; any other address unchanged.
  IpAddr Unmap() const;
  bool IsUnspecified() const;  // 0.0.0.0 or ::
  // Dotted IPv4, or IPv6 with the longest run of zero groups written "::", then "%zone".
  std::string String() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  std::size_t len_ = 0;
  std::string zone_;
};

// An address and a port.
struct AddrPort {
  IpAddr Addr;
  std::uint16_t Port = 0;

  // "127.0.0.1:53", "[::1]:53", "[fe80::1%eth0]:53".
  static std::optional<AddrPort> Parse(std::string_view text);
  bool Valid() const { return Addr.Valid(); }
  // The same forms as Parse reads.
  std::string String() const;
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
};

// A socket address in the system's own form, cheap to copy: where a datagram came from and
// where its answer goes, without building an AddrPort per datagram.
struct SockAddr {
  alignas(8) std::array<std::uint8_t, 28> raw{};
  std::uint32_t len = 0;
};
SockAddr ToSockAddr(const AddrPort& ap);
AddrPort FromSockAddr(const SockAddr& sa);

class Socket {
 public:
  // The platform's own handle value, wide enough for a SOCKET; only the platform layer uses it.
  using Native = std::intptr_t;

  Socket() = default;
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  bool Valid() const { return native_ >= 0; }
  Native native() const { return native_; }
  void Close();
  // Where the socket is bound; where a connected socket leads.
  Result<AddrPort> LocalAddr() const;
  Result<AddrPort> RemoteAddr() const;

  static Socket Adopt(Native native) { return Socket(native); }

 private:
  explicit Socket(Native native) : native_(native) {}
  static constexpr Native kNone = -1;
  Native native_ = kNone;
};

struct UdpOptions {
  // Several sockets of this process may bind the same address and port; the system spreads the
  // arriving datagrams over them (one socket per event-loop thread).
  bool Shared = false;
  std::size_t ReceiveBuffer = 0;  // bytes the system may queue for the socket; 0: its default
};

// A UDP socket bound to the address and port (port 0: the system picks one).
Result<Socket> UdpBind(const AddrPort& at, const UdpOptions& opts = {});
// A UDP socket connected to the peer, from a local port the system picks at random.
Result<Socket> UdpConnect(const AddrPort& peer);
// Connects a bound UDP socket to the peer: its datagrams go there, and only the peer's arrive.
Status UdpSetPeer(const Socket& s, const AddrPort& peer);
// A TCP socket listening on the address and port (port 0: the system picks one).
Result<Socket> TcpListen(const AddrPort& at, int backlog = 128);
// A UDP socket and a TCP listener on one address and port, as a DNS server serves both. With port
// 0 the system picks one free for both: a port it gives a UDP socket may still be held for TCP (by a
// connection of this machine waiting out its close), so another is tried. When no listener could
// be had, Tcp is left empty and TcpError says why; only the UDP socket failing is an error.
struct UdpAndTcp {
  Socket Udp;
  Socket Tcp;
  std::optional<Error> TcpError;
};
Result<UdpAndTcp> BindUdpAndTcp(const AddrPort& at, const UdpOptions& opts = {});
// Starts a TCP connection without waiting: the socket becomes writable when it has ended, and
// ConnectResult then tells how.
Result<Socket> TcpConnectStart(const AddrPort& peer);
Status ConnectResult(const Socket& s);
// A TCP connection, waiting up to the limit (wsa::kTimedOut past it).
Result<Socket> TcpConnect(const AddrPort& peer, std::chrono::milliseconds limit);

struct Accepted {
  Socket Conn;
  AddrPort Peer;
};
// The next waiting connection; none when nothing waits.
Result<std::optional<Accepted>> Accept(const Socket& listener);

// How many sockets and files the process may hold open at once; 0 when the system sets no limit.
std::size_t DescriptorLimit();

// Stream and connected-datagram I/O. Recv gives 0 at the end of a stream.
Result<std::size_t> Send(const Socket& s, std::span<const std::uint8_t> data);
Result<std::size_t> Recv(const Socket& s, std::span<std::uint8_t> buf);
Result<std::size_t> SendTo(const Socket& s, std::span<const std::uint8_t> data, const SockAddr& to);

// One datagram of a batch. On receive: `data`/`cap` is the buffer, and `len`, `peer` and
// `truncated` (it did not fit) are filled. On send: `data`/`len` and `peer`.
struct Datagram {
  std::uint8_t* data = nullptr;
  std::size_t cap = 0;
  std::size_t len = 0;
  SockAddr peer;
  bool truncated = false;
};
// Takes up to dgrams.size() waiting datagrams: how many (0 when none waits).
Result<std::size_t> RecvBatch(const Socket& s, std::span<Datagram> dgrams);
// Sends the datagrams in order: how many went out (a datagram the system refused is skipped).
Result<std::size_t> SendBatch(const Socket& s, std::span<const Datagram> dgrams);

// Waits until the socket can be read (or written) or the deadline passes (wsa::kTimedOut).
Status WaitReady(const Socket& s, bool write, std::chrono::steady_clock::time_point deadline);

// Readiness of many sockets for one event loop, woken early by Wake from any thread.
class Poller {
 public:
  enum Interest : std::uint32_t { kRead = 1, kWrite = 2 };
  struct Event {
    void* token = nullptr;
    bool readable = false;
    bool writable = false;
    bool failed = false;  // an error or a hang-up is pending
  };

  static Result<Poller> Create();
  Poller(Poller&& o) noexcept;
  Poller& operator=(Poller&& o) noexcept;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Watches the socket; its events come back with the token. `exclusive`: a socket watched by
  // several pollers wakes only one of them per event.
  Status Add(const Socket& s, std::uint32_t interest, void* token, bool exclusive = false);
  Status Modify(const Socket& s, std::uint32_t interest, void* token);
  Status Remove(const Socket& s);
  // Waits up to the timeout (none: no limit) for events, or until Wake: how many were filled.
  Result<std::size_t> Wait(std::span<Event> out, std::optional<std::chrono::milliseconds> timeout);
  void Wake() const;

 private:
  Poller(Socket::Native poll, Socket::Native wake) : poll_(poll), wake_(wake) {}
  Socket::Native poll_ = -1;
  Socket::Native wake_ = -1;
};

}  // namespace veq::platform
