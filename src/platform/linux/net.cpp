// Sockets over non-blocking Linux sockets, epoll and recvmmsg/sendmmsg; errno becomes a Winsock
// error number.
#include "platform/net.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace veq::platform {
namespace {

// Wraps Linux socket calls so that callers get Result or Status values whose errors carry Winsock
// numbers. An AddrPort goes through toSock into raw sockaddr bytes, open makes the descriptor, and
// the bind, listen and connect functions then prepare it before handing out the owning Socket.
// Those sockets are non-blocking, so a caller pairs them with WaitReady for a single socket or
// with a Poller for many. A Poller owns an epoll descriptor and an eventfd registered with a null
// token, which lets Wake end a Wait. An errno value not listed in the mapping becomes
// kInvalidArgument.
ErrorCode wsaFromErrno(int err) {
  switch (err) {
    case EINTR: return wsa::kInterrupted;
    case EACCES:
    case EPERM: return wsa::kAccessDenied;
    case EINVAL: return wsa::kInvalidArgument;
    case EMFILE:
    case ENFILE: return wsa::kTooManySockets;
    case EAGAIN: return wsa::kWouldBlock;
    case EINPROGRESS: return wsa::kInProgress;
    case EBADF:
    case ENOTSOCK: return wsa::kNotSocket;
    case EMSGSIZE: return wsa::kMessageSize;
    case EAFNOSUPPORT: return wsa::kFamilyNotSupported;
    case EADDRINUSE: return wsa::kAddressInUse;
    case EADDRNOTAVAIL: return wsa::kAddressNotAvailable;
    case ENETUNREACH: return wsa::kNetworkUnreachable;
    case ECONNABORTED: return wsa::kConnectionAborted;
    case ECONNRESET: return wsa::kConnectionReset;
    case ENOBUFS:
    case ENOMEM: return wsa::kNoBufferSpace;
    case ENOTCONN: return wsa::kNotConnected;
    case EPIPE: return wsa::kShutdown;
    case ETIMEDOUT: return wsa::kTimedOut;
    case ECONNREFUSED: return wsa::kConnectionRefused;
    case EHOSTUNREACH: return wsa::kHostUnreachable;
    default: return wsa::kInvalidArgument;
  }
}

Error netError(std::string_view op, std::string_view what, int err = errno) {
  if (what.empty()) return Error(fmt::format("{}: {}", op, std::strerror(err)), wsaFromErrno(err));
  return Error(fmt::format("{} {}: {}", op, what, std::strerror(err)), wsaFromErrno(err));
}

int fd(const Socket& s) { return static_cast<int>(s.native()); }

// Whatever is not IPv6 counts as IPv4, so callers run toSock first to turn away an address that is
// not Valid().
int familyOf(const AddrPort& ap) { return ap.Addr.Is6() ? AF_INET6 : AF_INET; }

Result<SockAddr> toSock(const AddrPort& ap) {
  if (!ap.Valid()) return Fail("no address", wsa::kInvalidArgument);
  return ToSockAddr(ap);
}

// A non-blocking socket of the address's family.
Result<Socket> open(const AddrPort& ap, int type, std::string_view op) {
  // Both flags are set as the socket is made, so no other thread can fork and exec in between and
  // leak the descriptor into a child.
  int s = socket(familyOf(ap), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail(netError(op, ap.String()));
  return Socket::Adopt(s);
}

}  // namespace

// The struct is built in its own type and then copied as bytes into raw, with len telling how many
// of them count. The port goes in network order: 53 is stored as the bytes 00 35. An address of
// neither family leaves sa as it was constructed.
SockAddr ToSockAddr(const AddrPort& ap) {
  SockAddr sa;
  static_assert(sizeof(sockaddr_in6) <= sizeof(sa.raw));
  if (ap.Addr.Is4()) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(ap.Port);
    std::memcpy(&in.sin_addr, ap.Addr.Bytes().data(), 4);
    std::memcpy(sa.raw.data(), &in, sizeof in);
    sa.len = sizeof in;
  } else if (ap.Addr.Is6()) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(ap.Port);
    std::memcpy(&in.sin6_addr, ap.Addr.Bytes().data(), 16);
    // The zone is tried as an interface name first and as a decimal index second. "3" with no
    // interface of that name gives scope 3; an unknown "eth9" stops the number parse at its first
    // letter, so the scope stays 0.
    if (const auto& z = ap.Addr.Zone(); !z.empty()) {
      unsigned id = if_nametoindex(z.c_str());
      if (id == 0) {
        char* end = nullptr;
        unsigned long n = std::strtoul(z.c_str(), &end, 10);
        if (end && *end == 0) id = static_cast<unsigned>(n);
      }
      in.sin6_scope_id = id;
    }
    std::memcpy(sa.raw.data(), &in, sizeof in);
    sa.len = sizeof in;
  }
  return sa;
}

// The family is read first, and len must cover the whole struct of that family before it is
// copied. A short or unknown address comes back as an empty AddrPort, not as an error.
AddrPort FromSockAddr(const SockAddr& sa) {
  sa_family_t fam{};
  std::memcpy(&fam, sa.raw.data(), sizeof fam);
  if (fam == AF_INET && sa.len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa.raw.data(), sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return {IpAddr::V4(b), ntohs(in.sin_port)};
  }
  if (fam == AF_INET6 && sa.len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in;
    std::memcpy(&in, sa.raw.data(), sizeof in);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in.sin6_addr, 16);
    std::string zone;
    if (in.sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      // An interface that has gone has no name any more, so its index is written as a number, a
      // form ToSockAddr can read back.
      zone = if_indextoname(in.sin6_scope_id, name) ? name : std::to_string(in.sin6_scope_id);
    }
    return {IpAddr::V6(b, zone), ntohs(in.sin6_port)};
  }
  return {};
}

// The source gives up its descriptor here; otherwise both destructors would close the same number.
Socket::Socket(Socket&& o) noexcept : native_(o.native_) { o.native_ = kNone; }
Socket& Socket::operator=(Socket&& o) noexcept {
  // Without this test a self-assignment would close the very descriptor it is meant to keep.
  if (this != &o) {
    Close();
    native_ = o.native_;
    o.native_ = kNone;
  }
  return *this;
}
Socket::~Socket() { Close(); }

void Socket::Close() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
  // Clearing the field keeps a later Close or the destructor from closing a number the system may
  // since have given to another descriptor.
  native_ = kNone;
}

namespace {
Result<AddrPort> nameOf(const Socket& s, bool peer) {
  SockAddr sa;
  // len goes in as the room available and comes back as the size of the address, which
  // FromSockAddr then checks.
  socklen_t len = sizeof sa.raw;
  auto* p = reinterpret_cast<sockaddr*>(sa.raw.data());
  int rc = peer ? getpeername(fd(s), p, &len) : getsockname(fd(s), p, &len);
  if (rc != 0) return Fail(netError(peer ? "getpeername" : "getsockname", ""));
  sa.len = len;
  return FromSockAddr(sa);
}
}  // namespace

Result<AddrPort> Socket::LocalAddr() const { return nameOf(*this, false); }
Result<AddrPort> Socket::RemoteAddr() const { return nameOf(*this, true); }

// Options are set between open and bind because SO_REUSEPORT must be in place when the address is
// claimed. On an early return the local Socket closes the descriptor.
Result<Socket> UdpBind(const AddrPort& at, const UdpOptions& opts) {
  auto sa = toSock(at);
  if (!sa) return Fail(sa.error());
  auto s = open(at, SOCK_DGRAM, "listen udp");
  if (!s) return s;
  int one = 1;
  // Every socket that shares the address has to set this option before its own bind, or the later
  // bind fails with kAddressInUse.
  if (opts.Shared && setsockopt(fd(*s), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0)
    return Fail(netError("listen udp", at.String()));
  // The buffer size is a wish: if both calls fail, the socket is still bound with the system's
  // default.
  if (opts.ReceiveBuffer > 0) {
    int size = static_cast<int>(opts.ReceiveBuffer);
    // Past the system's cap only a privileged caller may go; the plain option is the fallback.
    if (setsockopt(fd(*s), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      (void)setsockopt(fd(*s), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (bind(fd(*s), reinterpret_cast<const sockaddr*>(sa->raw.data()), sa->len) != 0)
    return Fail(netError("listen udp", at.String()));
  return s;
}

// Connecting a UDP socket sends nothing. It fixes the peer, so Send and Recv need no address,
// datagrams from elsewhere are filtered out, and an ICMP refusal shows up as an error on a later
// call.
Result<Socket> UdpConnect(const AddrPort& peer) {
  auto sa = toSock(peer);
  if (!sa) return Fail(sa.error());
  auto s = open(peer, SOCK_DGRAM, "dial udp");
  if (!s) return s;
  if (connect(fd(*s), reinterpret_cast<const sockaddr*>(sa->raw.data()), sa->len) != 0)
    return Fail(netError("dial udp", peer.String()));
  return s;
}

// Does the connect step of UdpConnect on a socket that already exists; a new peer replaces the
// earlier one.
Status UdpSetPeer(const Socket& s, const AddrPort& peer) {
  auto sa = toSock(peer);
  if (!sa) return Fail(sa.error());
  if (connect(fd(s), reinterpret_cast<const sockaddr*>(sa->raw.data()), sa->len) != 0)
    return Fail(netError("dial udp", peer.String()));
  return {};
}

Result<Socket> TcpListen(const AddrPort& at, int backlog) {
  auto sa = toSock(at);
  if (!sa) return Fail(sa.error());
  auto s = open(at, SOCK_STREAM, "listen tcp");
  if (!s) return s;
  int one = 1;
  (void)setsockopt(fd(*s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // rebinding after a restart
  // listen runs only if bind succeeded, so errno belongs to whichever of the two failed.
  if (bind(fd(*s), reinterpret_cast<const sockaddr*>(sa->raw.data()), sa->len) != 0 || listen(fd(*s), backlog) != 0)
    return Fail(netError("listen tcp", at.String()));
  return s;
}

Result<Socket> TcpConnectStart(const AddrPort& peer) {
  auto sa = toSock(peer);
  if (!sa) return Fail(sa.error());
  auto s = open(peer, SOCK_STREAM, "dial tcp");
  if (!s) return s;
  // EINPROGRESS is the normal outcome of a non-blocking connect and counts as started. The caller
  // waits until the socket is writable and then asks ConnectResult how it ended.
  if (connect(fd(*s), reinterpret_cast<const sockaddr*>(sa->raw.data()), sa->len) != 0 && errno != EINPROGRESS)
    return Fail(netError("dial tcp", peer.String()));
  return s;
}

// Call this once the socket is writable: before that, no error only means none has happened yet.
// Reading SO_ERROR also clears it, so a second call would not report the same failure again.
Status ConnectResult(const Socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Fail(netError("dial tcp", ""));
  if (err != 0) {
    auto peer = s.RemoteAddr();
    // The failure is in err, not errno, so it is passed explicitly. A socket that never connected
    // usually has no peer name, and then the message goes without one.
    return Fail(netError("dial tcp", peer ? peer->String() : "", err));
  }
  return {};
}

Result<Socket> TcpConnect(const AddrPort& peer, std::chrono::milliseconds limit) {
  // The deadline is fixed before the connect starts, so that step counts towards the limit too.
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto s = TcpConnectStart(peer);
  if (!s) return s;
  if (auto ok = WaitReady(*s, true, deadline); !ok)
    return Fail(ok.error().WithMessage(fmt::format("dial tcp {}: {}", peer.String(), "i/o timeout")));
  int err = 0;
  socklen_t len = sizeof err;
  // A socket also turns writable when its connect fails, so readiness alone proves nothing. err is
  // non-zero when the connect failed; if it is zero here, getsockopt itself failed and errno has
  // the reason.
  if (getsockopt(fd(*s), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
    return Fail(netError("dial tcp", peer.String(), err ? err : errno));
  return s;
}

// Three outcomes: a connection with its peer address, an empty optional when there is nothing to
// take right now, or an error.
Result<std::optional<Accepted>> Accept(const Socket& listener) {
  SockAddr sa;
  socklen_t len = sizeof sa.raw;
  // On Linux an accepted socket doesn't inherit the listener's non-blocking flag, so it is asked
  // for again.
  int c = accept4(fd(listener), reinterpret_cast<sockaddr*>(sa.raw.data()), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::optional<Accepted>{};
    return Fail(netError("accept", ""));
  }
  sa.len = len;
  return std::optional<Accepted>{Accepted{Socket::Adopt(c), FromSockAddr(sa)}};
}

// Returns the soft limit, the one the system enforces. 0 means unknown or unlimited, so a caller
// must not take it as "no descriptors".
std::size_t DescriptorLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::size_t>(rl.rlim_cur);
}

Result<std::size_t> Send(const Socket& s, std::span<const std::uint8_t> data) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed stream into EPIPE, reported as kShutdown, where the
    // default SIGPIPE would end the process. A full send buffer comes back as kWouldBlock, and a
    // stream may take fewer bytes than offered.
    ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(netError("write", ""));
  }
}

Result<std::size_t> Recv(const Socket& s, std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::recv(fd(s), buf.data(), buf.size(), 0);
    // For a non-empty buffer, zero means the peer has ended a stream, but on a UDP socket it is
    // just an empty datagram.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(netError("read", ""));
  }
}

Result<std::size_t> SendTo(const Socket& s, std::span<const std::uint8_t> data, const SockAddr& to) {
  for (;;) {
    ssize_t n = ::sendto(fd(s), data.data(), data.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(to.raw.data()), to.len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Fail(netError("write", ""));
  }
}

namespace {
// Headers and iovecs for one system call live on the stack, so this bounds their size. Longer
// spans go in rounds: 150 datagrams become 64, 64 and 22.
constexpr std::size_t kBatch = 64;
}

Result<std::size_t> RecvBatch(const Socket& s, std::span<Datagram> dgrams) {
  std::size_t done = 0;
  while (done < dgrams.size()) {
    std::size_t n = std::min(kBatch, dgrams.size() - done);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (std::size_t i = 0; i < n; ++i) {
      Datagram& d = dgrams[done + i];
      iov[i] = {d.data, d.cap};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = d.peer.raw.data();
      // As with len in nameOf, this is capacity going in and the real address length coming out,
      // so it has to be set for each slot.
      msgs[i].msg_hdr.msg_namelen = sizeof d.peer.raw;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int got = recvmmsg(fd(s), msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Datagrams from earlier rounds are already in the caller's buffers, so their count wins
      // over the error. With nothing received, EAGAIN is a plain 0.
      if (errno == EAGAIN || done > 0) return done;
      return Fail(netError("read", ""));
    }
    for (int i = 0; i < got; ++i) {
      Datagram& d = dgrams[done + i];
      d.len = msgs[i].msg_len;
      d.peer.len = msgs[i].msg_hdr.msg_namelen;
      // The kernel cuts a datagram that doesn't fit: 600 bytes into a cap of 512 give len 512 and
      // truncated set.
      d.truncated = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
    done += static_cast<std::size_t>(got);
    // A short round usually means the queue is empty, so another call is spared. With 150 slots
    // and 70 datagrams waiting, the rounds bring 64 and 6, and the result is 70.
    if (static_cast<std::size_t>(got) < n) break;
  }
  return done;
}

// The result says how far into dgrams the function got, skipped datagrams included, so it is not a
// count of deliveries. Failures of single datagrams are not returned as errors.
Result<std::size_t> SendBatch(const Socket& s, std::span<const Datagram> dgrams) {
  std::size_t done = 0;
  while (done < dgrams.size()) {
    std::size_t n = std::min(kBatch, dgrams.size() - done);
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    for (std::size_t i = 0; i < n; ++i) {
      const Datagram& d = dgrams[done + i];
      iov[i] = {d.data, d.len};
      msgs[i] = {};
      // msg_name is not const in the system's struct, though sending only reads through it.
      msgs[i].msg_hdr.msg_name = const_cast<std::uint8_t*>(d.peer.raw.data());
      msgs[i].msg_hdr.msg_namelen = d.peer.len;
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int sent = sendmmsg(fd(s), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    // sendmmsg fails only when its first datagram does; a later failure shortens the count
    // instead. If index 3 of 10 is bad, the first call returns 3 and the next one fails with done
    // at 3, so skipping one entry skips the right one.
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // The send queue is full: wait briefly rather than drop answers already made.
        pollfd p{fd(s), POLLOUT, 0};
        // Gives the queue up to 10 ms to drain. If it stays full, the caller gets the number
        // handled so far and can go on from there.
        if (poll(&p, 1, 10) > 0) continue;
        return done;
      }
      ++done;  // this datagram can't go (its peer is gone, say); the rest still may
      continue;
    }
    done += static_cast<std::size_t>(sent);
  }
  return done;
}

// Ready also covers an error or hang-up, because poll reports those unasked. Success therefore
// means that the next call on the socket won't block, not that it will work.
Status WaitReady(const Socket& s, bool write, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // One last look without waiting: ready at the deadline still counts.
      pollfd p{fd(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
      if (poll(&p, 1, 0) > 0) return {};
      return Fail("i/o timeout", wsa::kTimedOut);
    }
    pollfd p{fd(s), static_cast<short>(write ? POLLOUT : POLLIN), 0};
    // The cast drops the fraction, so one is added to avoid waking early: 2.7 ms left becomes 2,
    // and the wait is 3. The cap keeps a distant deadline within int; the loop then works out what
    // is left and waits again.
    int rc = poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Fail(netError("poll", ""));
  }
}

Result<Poller> Poller::Create() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return Fail(netError("epoll_create1", ""));
  // Non-blocking, so that the read in Wait can't hang if the counter is already back at zero.
  int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    // close may change errno, so the reason for the failure is kept before cleaning up.
    int err = errno;
    ::close(ep);
    return Fail(netError("eventfd", "", err));
  }
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;  // the wake-up; never reported
  if (epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
    int err = errno;
    ::close(ep);
    ::close(ev);
    return Fail(netError("epoll_ctl", "", err));
  }
  return Poller(ep, ev);
}

Poller::Poller(Poller&& o) noexcept : poll_(o.poll_), wake_(o.wake_) { o.poll_ = o.wake_ = -1; }
Poller& Poller::operator=(Poller&& o) noexcept {
  if (this != &o) {
    this->~Poller();
    poll_ = o.poll_;
    wake_ = o.wake_;
    o.poll_ = o.wake_ = -1;
  }
  return *this;
}
Poller::~Poller() {
  if (poll_ >= 0) ::close(static_cast<int>(poll_));
  if (wake_ >= 0) ::close(static_cast<int>(wake_));
  poll_ = wake_ = -1;
}

namespace {
// Errors and hang-ups need no bit here: epoll reports them even for an interest of 0.
std::uint32_t epollEvents(std::uint32_t interest) {
  std::uint32_t e = 0;
  if (interest & Poller::kRead) e |= EPOLLIN;
  if (interest & Poller::kWrite) e |= EPOLLOUT;
  return e;
}
}  // namespace

// The token must not be null, since Wait takes null for its own wake-up and would drop the event.
// epoll keeps just the pointer, so whatever it points to must live as long as events may arrive. A
// socket added as exclusive can't go through Modify: the kernel refuses that with EINVAL.
Status Poller::Add(const Socket& s, std::uint32_t interest, void* token, bool exclusive) {
  epoll_event e{};
  e.events = epollEvents(interest) | (exclusive ? EPOLLEXCLUSIVE : 0u);
  e.data.ptr = token;
  if (epoll_ctl(static_cast<int>(poll_), EPOLL_CTL_ADD, fd(s), &e) != 0) return Fail(netError("epoll_ctl add", ""));
  return {};
}

// Replaces both the interest and the token, so pass the token again even if only the interest
// changes.
Status Poller::Modify(const Socket& s, std::uint32_t interest, void* token) {
  epoll_event e{};
  e.events = epollEvents(interest);
  e.data.ptr = token;
  if (epoll_ctl(static_cast<int>(poll_), EPOLL_CTL_MOD, fd(s), &e) != 0) return Fail(netError("epoll_ctl mod", ""));
  return {};
}

// Call this while the socket is still open, as epoll_ctl needs its descriptor. Events that a Wait
// has already handed out keep their token.
Status Poller::Remove(const Socket& s) {
  if (epoll_ctl(static_cast<int>(poll_), EPOLL_CTL_DEL, fd(s), nullptr) != 0) return Fail(netError("epoll_ctl del", ""));
  return {};
}

// Returns at most 128 events; sockets that are still ready show up again in the next call. No
// timeout waits for ever, and a negative one only looks. An empty span makes epoll_wait fail with
// EINVAL. A result of 0 can mean a timeout, a signal or a Wake.
Result<std::size_t> Poller::Wait(std::span<Event> out, std::optional<std::chrono::milliseconds> timeout) {
  epoll_event evs[128];
  int max = static_cast<int>(std::min<std::size_t>(out.size(), 128));
  int ms = timeout ? static_cast<int>(std::clamp<long long>(timeout->count(), 0, 1 << 30)) : -1;
  int n = epoll_wait(static_cast<int>(poll_), evs, max, ms);
  if (n < 0) {
    if (errno == EINTR) return std::size_t{0};
    return Fail(netError("epoll_wait", ""));
  }
  std::size_t k = 0;
  for (int i = 0; i < n; ++i) {
    if (evs[i].data.ptr == nullptr) {
      // Reading resets the counter, so many Wakes fold into one. Left unread, the eventfd would
      // stay ready and every later Wait would return at once.
      std::uint64_t v;
      (void)!::read(static_cast<int>(wake_), &v, sizeof v);
      continue;
    }
    // k runs apart from i because the wake-up uses a slot in evs but none in out: three events
    // with the wake-up among them give 2.
    Event& e = out[k++];
    e.token = evs[i].data.ptr;
    e.readable = (evs[i].events & EPOLLIN) != 0;
    e.writable = (evs[i].events & EPOLLOUT) != 0;
    e.failed = (evs[i].events & (EPOLLERR | EPOLLHUP)) != 0;
  }
  return k;
}

// A Wake with nobody waiting isn't lost: the counter stays above zero and the next Wait returns at
// once.
void Poller::Wake() const {
  std::uint64_t one = 1;
  (void)!::write(static_cast<int>(wake_), &one, sizeof one);
}

}  // namespace veq::platform
