// Kernel-Network from sock_diag: the TCP and UDP sockets are dumped every 250 ms while anything
// moves (and at every flush), each protocol unless its counters and socket counts are the same as
// at its last dump and none of its sockets closed since: a dump walks the kernel's whole table,
// however few sockets it holds. While nothing moves the polls back off to one every 2 s; a process
// starting anywhere (heard from the process connector, which costs nothing while none does) brings
// them back to 250 ms until 30 s after the last start, so that a short-lived program's connection
// is still found while its program lives. Those quick polls, while nothing moves, compare only
// the socket counts (a new connection is counted at once; one that came as another went is heard
// going) and read the traffic counters, which the kernel sums over every processor for each read,
// at the resting pace: a send on a connection already known then waits for that as it would with
// no process starting. Between two polls at the resting pace, sockets that came or went while no
// packet left through any device but loopback are to this machine itself, and the walk for them
// waits the local wait (below) as their owners would anyway. TCP of both families comes in one walk, without the
// states nothing here uses (time-wait, half-open); when only traffic moved since the last walk
// (no TCP socket counted in or heard going), the known connections are asked for by their ends
// instead, a lookup each, not another walk of the kernel's whole table. A new socket with a remote end is a connection
// attempt (TCP, unless a listener of this machine accepted it) or a send of unknown size (connected
// UDP); growth of a TCP socket's sent bytes is a send; the destroy broadcast gives a closing
// socket's last bytes. The owner is found by socket inode in /proc/<pid>/fd, once, when the socket
// is new: first in the descriptors of the processes started lately (those the last few process
// reports named), newest first, then, for the sockets none of them holds, in every other
// process's, by descending number (the newest first, but after the numbers wrap around). A
// socket to this machine itself (or to no one in particular) is looked for at once only among our
// own descriptors; the others of its kind are looked for once they have lived 2 s (longer while
// walks name none of them), all those as old in one walk, and those closed sooner are never named:
// nothing is noted for them anyway, and a busy machine makes and drops them by the thousand. What
// can't be pinned on a process, and a poll that came more than two intervals late, is reported as
// lost.
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/linux/etw_internal.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/unsupported.h"

namespace veq::platform::linux_impl {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGoneGrace = std::chrono::seconds(2);
constexpr int kStartsRoom = 2048;  // bytes asked for the process reports' queue (doubled by the kernel): a few
constexpr std::uint64_t kKeywordIPv4 = 0x10, kKeywordIPv6 = 0x20;
constexpr int kTcpEstablished = 1, kTcpListen = 10, kTcpTimeWait = 6, kTcpSynRecv = 3, kTcpNewSynRecv = 12;
// The TCP states asked of the kernel: every one but those skipped below anyway.
constexpr std::uint32_t kTcpStates = ~((1u << kTcpTimeWait) | (1u << kTcpSynRecv) | (1u << kTcpNewSynRecv));

struct Endpoint {
  bool v6 = false;
  std::array<char, 16> bytes{};  // 4 or 16 of them, network order
  std::uint16_t port = 0;
  std::string_view addr() const { return {bytes.data(), v6 ? 16u : 4u}; }
};

struct Seen {
  bool tcp = false;
  int protocol = 0;  // from a destroy report; 0 in dumps
  int state = 0;
  std::uint64_t cookie = 0;
  std::uint32_t inode = 0;
  std::uint32_t ifindex = 0;  // the device it is bound to; 0 when none
  Endpoint local, remote;
  bool hasBytes = false;
  std::uint64_t bytes = 0;  // sent, not counting resends
};

// Loopback, unspecified, multicast and broadcast ends: nothing is ever noted for them, so a socket
// to one of them that came and went costs nothing.
bool uninteresting(const Endpoint& e) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(e.bytes.data());
  if (!e.v6 || (std::all_of(b, b + 10, [](auto c) { return c == 0; }) && b[10] == 0xFF &&
                b[11] == 0xFF)) {
    const auto* v4 = e.v6 ? b + 12 : b;
    if (v4[0] == 127 || v4[0] == 0 || (v4[0] & 0xF0) == 0xE0) return true;
    return v4[0] == 255 && v4[1] == 255 && v4[2] == 255 && v4[3] == 255;
  }
  if (b[0] == 0xFF) return true;  // multicast
  bool zeroTo14 = std::all_of(b, b + 15, [](auto c) { return c == 0; });
  return zeroTo14 && (b[15] == 0 || b[15] == 1);
}

bool hasRemote(const Seen& s) {
  if (s.remote.port == 0) return false;
  auto a = s.remote.addr();
  return !std::all_of(a.begin(), a.end(), [](char c) { return c == 0; });
}

std::optional<Seen> parseDiag(const nlmsghdr* h) {
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  Seen s;
  s.state = m->idiag_state;
  s.inode = m->idiag_inode;
  s.ifindex = m->id.idiag_if;
  s.cookie = static_cast<std::uint64_t>(m->id.idiag_cookie[0]) | static_cast<std::uint64_t>(m->id.idiag_cookie[1]) << 32;
  bool v6 = m->idiag_family == AF_INET6;
  s.local.v6 = s.remote.v6 = v6;
  std::memcpy(s.local.bytes.data(), m->id.idiag_src, v6 ? 16 : 4);
  std::memcpy(s.remote.bytes.data(), m->id.idiag_dst, v6 ? 16 : 4);
  s.local.port = ntohs(m->id.idiag_sport);
  s.remote.port = ntohs(m->id.idiag_dport);
  int len = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof(inet_diag_msg)));
  for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == INET_DIAG_PROTOCOL && RTA_PAYLOAD(a) >= 1) s.protocol = *static_cast<const std::uint8_t*>(RTA_DATA(a));
    if (a->rta_type != INET_DIAG_INFO) continue;
    tcp_info info{};
    std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(RTA_PAYLOAD(a), sizeof info));
    if (RTA_PAYLOAD(a) >= offsetof(tcp_info, tcpi_bytes_retrans) + sizeof info.tcpi_bytes_retrans) {
      s.hasBytes = true;
      s.bytes = info.tcpi_bytes_sent >= info.tcpi_bytes_retrans ? info.tcpi_bytes_sent - info.tcpi_bytes_retrans : 0;
    }
  }
  return s;
}

// The kernel's network counters, each file kept open and read again from its start at every poll:
// the kernel writes it anew for each read from offset 0, and a poll then costs a read a file, not
// an open, a read and a close. A file that can't be opened or read is opened again next time.
class CounterFiles {
 public:
  enum Which { kSnmp, kSockstat, kSockstat6, kSnmp6, kDevices, kCount };
  CounterFiles() = default;
  CounterFiles(const CounterFiles&) = delete;
  CounterFiles& operator=(const CounterFiles&) = delete;
  ~CounterFiles() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }

  // The file's whole text as it is now; nullopt when it can't be read.
  std::optional<std::string_view> Read(Which which) {
    static constexpr const char* kPaths[kCount] = {"/proc/net/snmp", "/proc/net/sockstat", "/proc/net/sockstat6",
                                                   "/proc/net/snmp6", "/proc/net/dev"};
    int& fd = fds_[which];
    if (fd < 0) fd = open(kPaths[which], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string& text = texts_[which];
    text.resize(std::max<std::size_t>(text.capacity(), 8192));
    std::size_t got = 0;
    for (;;) {
      if (got == text.size()) {
        if (text.size() >= kLimit) break;
        text.resize(text.size() * 2);
      }
      ssize_t n = pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        close(fd);
        fd = -1;
        return std::nullopt;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return std::string_view(text.data(), got);
  }

 private:
  static constexpr std::size_t kLimit = 1 << 16;
  std::array<int, kCount> fds_{-1, -1, -1, -1, -1};
  std::array<std::string, kCount> texts_;
};

std::mutex g_pacingMu;
NetworkPacing g_pacing;
std::atomic<std::uint64_t> g_tcpWalks{0};
std::atomic<std::uint64_t> g_startReports{0};

NetworkPacing pacing() {
  std::lock_guard lock(g_pacingMu);
  return g_pacing;
}

class SockDiag final : public TraceSource {
 public:
  // `starts`: the process connector's reports, or -1 (polls then never back off).
  SockDiag(int dumpFd, int destroyFd, int starts)
      : dump_(dumpFd), destroy_(destroyFd), starts_(starts), pace_(pacing()), interval_(pace_.busy) {
    if (starts_ >= 0) {
      epoll_ = epoll_create1(EPOLL_CLOEXEC);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = destroy_;
      if (epoll_ < 0 || epoll_ctl(epoll_, EPOLL_CTL_ADD, destroy_, &ev) != 0) {
        if (epoll_ >= 0) close(epoll_);
        epoll_ = -1;
        close(starts_);
        starts_ = -1;
      } else {
        hear(true);  // from the start: a process that starts now is found with its connection
      }
    }
    // What is open now is the starting point: later growth counts, nothing before it.
    sentOut_ = packetsSentOut();
    sockets_.clear();
    if (!dump(true, sockets_) || !dump(false, sockets_)) return;
    std::vector<std::uint32_t> inodes;
    for (auto& s : sockets_)
      if (hasRemote(s) && s.inode) inodes.push_back(s.inode);
    auto owners = ownersOf(inodes);
    for (auto& s : sockets_) {
      if (!hasRemote(s) || s.state == kTcpListen) continue;
      Known k{s, 0, Clock::now(), std::nullopt};
      if (auto o = owners.find(s.inode); o != owners.end()) k.pid = o->second;
      known_[key(s)] = k;
    }
    last_ = Clock::now();
    warmUntil_ = last_ + pace_.warm;
    planned_ = last_ + interval_;
  }
  ~SockDiag() override {
    close(dump_);
    close(destroy_);
    if (starts_ >= 0) close(starts_);
    if (epoll_ >= 0) close(epoll_);
  }

  int fd() const override { return epoll_ >= 0 ? epoll_ : destroy_; }
  std::optional<Clock::time_point> Due() const override {
    auto due = last_ + interval_;
    if (localSince_) due = std::min(due, *localSince_ + localWait_);
    return sweepAt_ ? std::min(due, *sweepAt_) : due;
  }

  void Readable(EventSink& sink) override {
    if (starts_ >= 0 && hearing_ && drainStarts()) {
      // A process started: polls at the busy pace for a while, the first at once when the last
      // is that long ago. Meanwhile each poll takes the reports, and they need not wake the source.
      warmUntil_ = Clock::now() + pace_.warm;
      interval_ = pace_.busy;
      hear(false);
    }
    for (;;) {
      ssize_t n = recv(destroy_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // A socket may have gone unheard while another came: the counts then stand.
          closed_[0] = closed_[1] = true;
          sink.Lost(NowFiletime(), 1);
          continue;
        }
        return;
      }
      std::int64_t at = NowFiletime();
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, static_cast<unsigned>(left));
           h = NLMSG_NEXT(h, left)) {
        auto s = parseDiag(h);
        if (!s) continue;
        s->tcp = s->protocol == IPPROTO_TCP;
        closed_[s->tcp] = true;
        if (destroyed(*s, at, sink)) interval_ = pace_.busy;
      }
    }
  }

  void Poll(EventSink& sink) override {
    auto now = Clock::now();
    look(sink, now, !countsOnly_ || now - lastFull_ >= pace_.rest, false);
  }
  void Flush(EventSink& sink) override { look(sink, Clock::now(), true, true); }

 private:
  // One poll: a full one, or one that only compares the socket counts (the polls that are quick
  // only because processes start, between two full ones).
  void look(EventSink& sink, Clock::time_point now, bool full, bool flush) {
    std::int64_t at = NowFiletime();
    // Sockets may have come and gone meanwhile, unseen.
    if (now - planned_ > pace_.busy) sink.Lost(at, 0);
    last_ = now;
    if (starts_ >= 0 && !hearing_ && drainStarts()) warmUntil_ = now + pace_.warm;  // processes go on starting
    if (!full && socketsMoved()) full = true;
    // Between two looks at the resting pace, while no packet left through any device but loopback
    // since the last full look, whatever came or went is to this machine itself: its owner would
    // be looked for only once it lived the local wait anyway. The walk of the kernel's tables
    // waits that long from the first such move (a machine whose programs talk among themselves
    // all the time then costs a walk a wait, not one a quick poll); a flush never waits.
    std::optional<std::uint64_t> out;
    if (full && !flush && now - lastFull_ < pace_.rest) {
      out = packetsSentOut();
      if (out && sentOut_ && *out == *sentOut_) {
        if (!localSince_) localSince_ = now;
        if (now - *localSince_ < localWait_) full = false;
      }
    }
    if (full) {
      sentOut_ = out ? out : packetsSentOut();  // before the walk: what leaves during it counts next time
      localSince_.reset();
    }
    bool moved = full && poll(sink, now, at);
    if (full) lastFull_ = now;
    if (sweepAt_ && now >= *sweepAt_) sweep(sink, now, at);
    countsOnly_ = !moved && now < warmUntil_;
    if (moved || now < warmUntil_) {
      interval_ = pace_.busy;
    } else if (!hearing_ && starts_ >= 0) {
      // No process started for a while: their starts wake the source again.
      interval_ = pace_.busy;
      hear(true);
    } else if (hearing_) {
      interval_ = std::min<std::chrono::milliseconds>(pace_.rest, 2 * interval_);
    }
    planned_ = now + interval_;
  }

  // Whether a protocol's sockets came or went since the last full poll, by the socket counts
  // alone (a fraction of the cost of the traffic counters): a new connection is hashed, and so
  // counted, at once; one that came while another went is heard going.
  bool socketsMoved() {
    Counters now = networkCounters(false).sockets;
    return closed_[0] || closed_[1] || !now.tcp || !now.udp || now.tcp != counts_.tcp || now.udp != counts_.udp;
  }

  // One look at the sockets; true when it found any new, sending or gone.
  bool poll(EventSink& sink, Clock::time_point now, std::int64_t at) {
    // A protocol none of whose segments, datagrams or sockets came or went since its last dump:
    // its dump would tell nothing new.
    auto [counters, sockets] = networkCounters(true);
    // No TCP socket came or went since the last walk of the table (the counts stand, and none was
    // heard going): only traffic moved, and the known ones are asked for their bytes one by one.
    const bool tcpStands = sockets.tcp && sockets.tcp == walkedTcp_ && !closed_[1];
    const auto tcpCounts = sockets.tcp;
    counts_ = std::move(sockets);
    bool dumped[2] = {false, false};  // by tcp: listed anew, by a dump or by asking
    bool walkedTcp = false;
    sockets_.clear();
    for (bool tcp : {true, false}) {
      const auto& counted = tcp ? counters.tcp : counters.udp;
      if (counted && counted == (tcp ? counters_.tcp : counters_.udp) && !closed_[tcp]) continue;
      if (tcp && tcpStands && askKnownTcp(sockets_)) {
        dumped[tcp] = true;
        continue;
      }
      if (!dump(tcp, sockets_)) {
        sink.Lost(at, 0);
        return true;
      }
      dumped[tcp] = true;
      if (tcp) {
        walkedTcp = true;
        walkedTcp_ = tcpCounts;
        ++g_tcpWalks;
      }
    }
    if (!dumped[0] && !dumped[1]) return false;
    bool moved = false;
    for (bool tcp : {true, false}) {
      if (!dumped[tcp]) continue;
      (tcp ? counters_.tcp : counters_.udp) = std::move(tcp ? counters.tcp : counters.udp);
      closed_[tcp] = false;
    }
    ++generation_;
    if (walkedTcp) {
      listeners_.clear();
      for (auto& s : sockets_)
        if (s.tcp && s.state == kTcpListen) listeners_.insert(listenerKey(s.local.v6, s.local.port));
    }
    std::vector<const Seen*> fresh;
    for (auto& s : sockets_) {
      if (!hasRemote(s) || s.state == kTcpListen || s.state == kTcpTimeWait || s.state == kTcpSynRecv) continue;
      auto it = known_.find(key(s));
      if (it == known_.end()) {
        fresh.push_back(&s);
        continue;
      }
      it->second.listed = generation_;
      it->second.gone.reset();
      if (s.hasBytes && s.bytes > it->second.s.bytes) {
        if (it->second.pid) send(sink, it->second.s, it->second.pid, s.bytes - it->second.s.bytes, at);
        it->second.s.bytes = s.bytes;
        moved = true;
      }
    }
    if (!fresh.empty()) {
      moved = true;
      meet(sink, fresh, now, at);
    }
    if (forgetGone(dumped, now)) moved = true;
    return moved;
  }

  // The new sockets' owners: those to other machines looked for at once, those to this machine
  // itself only among the service's own sockets (other programs' wait for the sweep).
  void meet(EventSink& sink, const std::vector<const Seen*>& fresh, Clock::time_point now, std::int64_t at) {
    std::vector<std::uint32_t> far, near;
    for (auto* s : fresh)
      if (s->inode) (uninteresting(s->remote) ? near : far).push_back(s->inode);
    auto owners = ownersOf(far);
    OwnerSearch own(near);
    // Whether every one was ours does not matter here: what `found` lacks waits for the sweep.
    (void)own.look(self_);
    owners.merge(own.found);
    for (auto* s : fresh) {
      Known k{*s, 0, now, std::nullopt, generation_};
      auto o = s->inode ? owners.find(s->inode) : owners.end();
      if (o != owners.end()) {
        k.pid = o->second;
        introduce(sink, *s, k.pid, at);
      } else if (uninteresting(s->remote)) {
        k.waiting = s->inode != 0;
        if (k.waiting && !sweepAt_) sweepAt_ = now + localWait_;
      } else {
        sink.Lost(at, 0);
      }
      known_[key(*s)] = std::move(k);
    }
  }

  // Sockets no longer listed wait a little for their destroy report, then are forgotten; true when
  // one was seen gone.
  bool forgetGone(const bool dumped[2], Clock::time_point now) {
    bool moved = false;
    for (auto it = known_.begin(); it != known_.end();) {
      bool listed = !dumped[it->second.s.tcp] || it->second.listed == generation_;
      if (!listed && !it->second.gone) {
        it->second.gone = now;
        moved = true;
      }
      if (it->second.gone && now - *it->second.gone > kGoneGrace)
        it = known_.erase(it);
      else
        ++it;
    }
    return moved;
  }

  // A socket's first reports once its owner is known: the connection attempt (unless a listener
  // of this machine accepted it) or the datagram socket's send, and what it sent so far.
  void introduce(EventSink& sink, const Seen& s, std::uint32_t pid, std::int64_t at) {
    if (s.tcp && !listeners_.contains(listenerKey(s.local.v6, s.local.port))) connect(sink, s, pid, at);
    if (!s.tcp) send(sink, s, pid, 0, at);
    if (s.tcp && s.bytes > 0) send(sink, s, pid, s.bytes, at);
  }

  // The owners of the local sockets that waited the whole wait and are still open, in one walk;
  // those not found are not looked for again. Those seen later wait for the next walk, a wait
  // later: a program that makes and drops such sockets all the time (a catch-up datagram every
  // second) brings on no walk at all, and one whose sockets last, at most one a wait. A walk that
  // named none of them puts the next one off: a walk of every process that finds nothing costs
  // the most.
  void sweep(EventSink& sink, Clock::time_point now, std::int64_t at) {
    const auto wait = localWait_;
    auto young = [&](const Known& k) { return !k.gone && now - k.first < wait; };
    std::vector<std::uint32_t> inodes;
    for (const auto& [k, known] : known_)
      if (known.waiting && !known.gone && !young(known)) inodes.push_back(known.s.inode);
    auto owners = ownersOf(inodes);
    localWait_ = NextLocalWait(localWait_, inodes.size(), owners.size(), pace_);
    sweepAt_.reset();
    for (auto& [k, known] : known_) {
      if (!known.waiting) continue;
      if (young(known)) {
        sweepAt_ = now + localWait_;
        continue;
      }
      known.waiting = false;
      auto o = known.gone ? owners.end() : owners.find(known.s.inode);
      if (o == owners.end()) continue;
      known.pid = o->second;
      introduce(sink, known.s, known.pid, at);
    }
  }

  // Empties the process reports queued; true when there were any. The processes they name are kept
  // as the latest started. They are taken a batch to a call: a busy machine queues dozens between
  // two polls.
  bool drainStarts() {
    bool any = false;
    for (;;) {
      for (std::size_t i = 0; i < kStartBatch; ++i) {
        startIov_[i] = {startBufs_[i].data(), startBufs_[i].size()};
        startMsgs_[i] = {};
        startMsgs_[i].msg_hdr.msg_iov = &startIov_[i];
        startMsgs_[i].msg_hdr.msg_iovlen = 1;
      }
      int n = recvmmsg(starts_, startMsgs_.data(), kStartBatch, MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOBUFS) {  // so many that some were dropped
        any = true;
        continue;
      }
      if (n <= 0) return any;
      any = true;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        noteStarts(startBufs_[i].data(), static_cast<int>(startMsgs_[i].msg_len));
      if (static_cast<std::size_t>(n) < kStartBatch) return any;
    }
  }
  void noteStarts(const char* buf, int left) {
    for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(left));
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_event))) continue;
      const auto* cn = static_cast<const cn_msg*>(NLMSG_DATA(h));
      if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
      proc_event ev;
      std::memcpy(&ev, cn->data, sizeof ev);
      std::uint32_t pid = 0;
      if (ev.what == proc_event::PROC_EVENT_FORK) pid = static_cast<std::uint32_t>(ev.event_data.fork.child_tgid);
      if (ev.what == proc_event::PROC_EVENT_EXEC) pid = static_cast<std::uint32_t>(ev.event_data.exec.process_tgid);
      ++g_startReports;
      if (pid == 0 || (!started_.empty() && started_.back() == pid)) continue;  // an exec right after its fork
      started_.push_back(pid);
      if (started_.size() > kLatestStarts) started_.pop_front();
    }
  }
  // Whether process reports wake the source. Out of the set, not only unasked: a socket whose
  // reports overflowed is always ready with its error.
  void hear(bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = starts_;
    if (epoll_ctl(epoll_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, starts_, &ev) == 0) hearing_ = on;
  }

  struct Known {
    Seen s;
    std::uint32_t pid = 0;
    Clock::time_point first;
    std::optional<Clock::time_point> gone;
    std::uint64_t listed = 0;  // the last dump that listed it
    bool waiting = false;      // a local socket whose owner is looked for once it lived the wait
  };
  using Key = std::pair<bool, std::uint64_t>;  // tcp, the kernel's cookie
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return std::hash<std::uint64_t>()(k.second) ^ k.first; }
  };
  struct Counters {
    std::optional<std::string> tcp, udp;  // nullopt when they can't be read
  };
  struct Reading {
    Counters all, sockets;  // the socket counts are also in all
  };

  static Key key(const Seen& s) { return {s.tcp, s.cookie}; }
  static std::uint32_t listenerKey(bool v6, std::uint16_t port) { return (v6 ? 1u << 16 : 0u) | port; }
  // True when the socket was not known: more may come the same way.
  bool destroyed(const Seen& s, std::int64_t at, EventSink& sink) {
    auto it = known_.find(key(s));
    if (it == known_.end()) {
      // Came and went between two polls: nobody can be named for it.
      if (!hasRemote(s) || uninteresting(s.remote)) return false;
      sink.Lost(at, 0);
      return true;
    }
    if (s.hasBytes && s.bytes > it->second.s.bytes && it->second.pid)
      send(sink, it->second.s, it->second.pid, s.bytes - it->second.s.bytes, at);
    known_.erase(it);
    return false;
  }

  void emit(EventSink& sink, const Seen& s, std::uint32_t pid, std::uint16_t id4, std::uint16_t id6, std::uint64_t size,
            std::int64_t at) {
    TraceEvent e;
    e.Provider = kKernelNetworkProvider;
    e.ID = s.remote.v6 ? id6 : id4;
    e.Keyword = s.remote.v6 ? kKeywordIPv6 : kKeywordIPv4;
    e.ProcessID = pid;
    e.TimeStamp = at;
    e.Data = NetworkPayload(pid, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, UINT32_MAX)), s.remote.addr(),
                            s.local.addr(), s.remote.port, s.local.port);
    sink.Deliver(std::move(e));
  }
  void connect(EventSink& sink, const Seen& s, std::uint32_t pid, std::int64_t at) { emit(sink, s, pid, 12, 28, 0, at); }
  void send(EventSink& sink, const Seen& s, std::uint32_t pid, std::uint64_t n, std::int64_t at) {
    if (s.tcp) {
      // A report says at most 4 GiB; more is said in several.
      while (n > UINT32_MAX) {
        emit(sink, s, pid, 10, 26, UINT32_MAX, at);
        n -= UINT32_MAX;
      }
      emit(sink, s, pid, 10, 26, n, at);
    } else {
      emit(sink, s, pid, 42, 58, n, at);
    }
  }

  // What moves whenever a socket of a protocol is made, connects, sends or goes: its traffic
  // counters and its socket counts in both families, as the kernel writes them for this network
  // namespace; and the socket counts alone. Without `traffic`, only the socket counts are read.
  Reading networkCounters(bool traffic) {
    // Each file is read once; its lines go to the protocol they count.
    std::string tcp, udp, tcpSockets, udpSockets;
    // Each line goes to the traffic counters or to the socket counts (sockets in use), by file.
    enum class Into : std::uint8_t { kTraffic, kSockets };
    auto lines = [&](CounterFiles::Which file, Into into, std::initializer_list<std::string_view> tcpStarts,
                     std::initializer_list<std::string_view> udpStarts) {
      auto text = counterFiles_.Read(file);
      if (!text) return false;
      std::string_view t = *text;
      for (std::size_t at = 0; at < t.size();) {
        auto end = std::min(t.find('\n', at), t.size());
        auto line = t.substr(at, end - at);
        for (auto s : tcpStarts)
          if (line.starts_with(s)) AppendOwnSocketCounts(into == Into::kSockets ? tcpSockets : tcp, line);
        for (auto s : udpStarts)
          if (line.starts_with(s)) AppendOwnSocketCounts(into == Into::kSockets ? udpSockets : udp, line);
        at = end + 1;
      }
      return true;
    };
    bool ok = !traffic || lines(CounterFiles::kSnmp, Into::kTraffic, {"Tcp:"}, {"Udp:"});
    ok = lines(CounterFiles::kSockstat, Into::kSockets, {"TCP:"}, {"UDP:"}) && ok;
    // A kernel without IPv6 has no such sockets.
    (void)lines(CounterFiles::kSockstat6, Into::kSockets, {"TCP6:"}, {"UDP6:"});
    if (traffic) (void)lines(CounterFiles::kSnmp6, Into::kTraffic, {}, {"Udp6"});
    Reading r;
    if (ok) {
      r.all.tcp = tcp + tcpSockets;
      r.all.udp = udp + udpSockets;
      r.sockets.tcp = std::move(tcpSockets);
      r.sockets.udp = std::move(udpSockets);
    }
    return r;
  }

  // The packets sent so far through every device of this network namespace but loopback; nullopt
  // when the kernel's list can't be read.
  std::optional<std::uint64_t> packetsSentOut() {
    auto text = counterFiles_.Read(CounterFiles::kDevices);
    if (!text) return std::nullopt;
    return PacketsSentOut(*text);
  }

  // The known TCP sockets asked for one by one, by their ends and the kernel's cookie: a walk of
  // the table visits every bucket of it (a millisecond or more on a machine with memory to spare,
  // however few sockets it holds), an answer costs a lookup. The answers go to `out` as a dump's
  // would; one that is gone (or whose ends another socket took) is left out. False when the asking
  // did not get through, or more are known than asking would be worth: the caller walks instead.
  bool askKnownTcp(std::vector<Seen>& out) {
    struct Ask {
      nlmsghdr h;
      inet_diag_req_v2 r;
    };
    std::vector<Ask> asks;
    for (const auto& [k, known] : known_) {
      if (!k.first || known.gone) continue;
      if (asks.size() == kAskMost) return false;
      const Seen& s = known.s;
      Ask& a = asks.emplace_back();
      a.h.nlmsg_len = sizeof(Ask);
      a.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      a.h.nlmsg_flags = NLM_F_REQUEST;
      a.r.sdiag_family = static_cast<std::uint8_t>(s.local.v6 ? AF_INET6 : AF_INET);
      a.r.sdiag_protocol = IPPROTO_TCP;
      a.r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
      a.r.idiag_states = kTcpStates;
      a.r.id.idiag_sport = htons(s.local.port);
      a.r.id.idiag_dport = htons(s.remote.port);
      std::memcpy(a.r.id.idiag_src, s.local.bytes.data(), s.local.v6 ? 16 : 4);
      std::memcpy(a.r.id.idiag_dst, s.remote.bytes.data(), s.remote.v6 ? 16 : 4);
      a.r.id.idiag_if = s.ifindex;
      a.r.id.idiag_cookie[0] = static_cast<std::uint32_t>(s.cookie);
      a.r.id.idiag_cookie[1] = static_cast<std::uint32_t>(s.cookie >> 32);
    }
    // Many requests to a send; each has one answer: the socket, or the kernel's error.
    for (std::size_t from = 0; from < asks.size(); from += kAskBatch) {
      const std::size_t n = std::min(kAskBatch, asks.size() - from);
      const std::uint32_t first = seq_ + 1;
      for (std::size_t i = 0; i < n; ++i) asks[from + i].h.nlmsg_seq = ++seq_;
      if (::send(dump_, &asks[from], n * sizeof(Ask), 0) < 0) return false;
      for (std::size_t answered = 0; answered < n;) {
        ssize_t got = recv(dump_, buf_.data(), buf_.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        int left = static_cast<int>(got);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, static_cast<unsigned>(left));
             h = NLMSG_NEXT(h, left)) {
          if (h->nlmsg_seq < first || h->nlmsg_seq > seq_) continue;
          ++answered;
          if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
          auto s = parseDiag(h);
          if (!s) continue;
          s->tcp = true;
          out.push_back(*s);
        }
      }
    }
    return true;
  }

  // Every socket of a protocol in both families; false when a dump failed.
  bool dump(bool tcp, std::vector<Seen>& out) {
    if (tcp && oneTcpWalk_) {
      // The older form of the request takes no family: both come in one walk of the table.
      struct {
        nlmsghdr h;
        inet_diag_req r;
      } req{};
      req.h.nlmsg_len = sizeof req;
      req.h.nlmsg_type = TCPDIAG_GETSOCK;
      req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      req.h.nlmsg_seq = ++seq_;
      req.r.idiag_states = kTcpStates;
      req.r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
      int got = receive(&req, sizeof req, true, out);
      if (got <= 0) return got == 0;
      oneTcpWalk_ = false;  // a kernel without it: a walk per family
    }
    for (int family : {AF_INET, AF_INET6}) {
      struct {
        nlmsghdr h;
        inet_diag_req_v2 r;
      } req{};
      req.h.nlmsg_len = sizeof req;
      req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
      req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
      req.h.nlmsg_seq = ++seq_;
      req.r.sdiag_family = static_cast<std::uint8_t>(family);
      req.r.sdiag_protocol = static_cast<std::uint8_t>(tcp ? IPPROTO_TCP : IPPROTO_UDP);
      req.r.idiag_states = tcp ? kTcpStates : (1u << kTcpEstablished);
      if (tcp) req.r.idiag_ext = 1 << (INET_DIAG_INFO - 1);
      // A family this kernel doesn't carry (no IPv6) holds nothing.
      int got = receive(&req, sizeof req, tcp, out);
      if (got < 0 || (got > 0 && got != ENOENT && got != EAFNOSUPPORT)) return false;
    }
    return true;
  }

  // Sends a dump request and reads its answer into `out`: 0 when whole, the kernel's error number
  // when it refused, -1 when the request or the answer did not get through.
  int receive(const void* req, std::size_t len, bool tcp, std::vector<Seen>& out) {
    if (::send(dump_, req, len, 0) < 0) return -1;
    for (;;) {
      ssize_t n = recv(dump_, buf_.data(), buf_.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf_.data()); NLMSG_OK(h, static_cast<unsigned>(left));
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return 0;
        if (h->nlmsg_type == NLMSG_ERROR) return -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
        auto s = parseDiag(h);
        if (!s) continue;
        s->tcp = tcp;
        out.push_back(*s);
      }
    }
  }

  // Sockets looked for by inode in the descriptor tables of processes, each process once.
  struct OwnerSearch {
    explicit OwnerSearch(const std::vector<std::uint32_t>& inodes) : wanted(inodes.begin(), inodes.end()) {}
    // True once every socket wanted has its owner.
    bool look(std::uint32_t pid) {
      if (found.size() == wanted.size()) return true;
      if (!looked.insert(pid).second) return false;
      // Our own descriptors are asked directly, each a fraction of a path through /proc and its
      // link; another process's link is read into the stack (a socket's is short: a longer one
      // is a file).
      const bool own = pid == static_cast<std::uint32_t>(getpid());
      std::string dir = own ? std::string("/proc/self/fd") : fmt::format("/proc/{}/fd", pid);
      for (std::uint32_t fd : NumericEntries(dir)) {
        std::uint32_t ino = 0;
        if (own) {
          struct stat st;
          if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
          ino = static_cast<std::uint32_t>(st.st_ino);
        } else {
          char path[48], link[32];
          *fmt::format_to_n(path, sizeof path - 1, "{}/{}", dir, fd).out = 0;
          ssize_t n = readlink(path, link, sizeof link);
          std::string_view l(link, n > 0 ? static_cast<std::size_t>(n) : 0);
          if (n <= 0 || static_cast<std::size_t>(n) == sizeof link || !l.starts_with("socket:[")) continue;
          if (std::from_chars(l.data() + 8, l.data() + l.size(), ino).ec != std::errc()) continue;
        }
        if (!wanted.contains(ino)) continue;
        found.emplace(ino, pid);
        if (found.size() == wanted.size()) return true;
      }
      return false;
    }
    std::unordered_set<std::uint32_t> wanted, looked;
    std::unordered_map<std::uint32_t, std::uint32_t> found;
  };

  // The processes holding the sockets, newest first (a new socket is most often a new program's):
  // those whose starts were heard lately, then every other one by descending number.
  std::unordered_map<std::uint32_t, std::uint32_t> ownersOf(const std::vector<std::uint32_t>& inodes) const {
    OwnerSearch search(inodes);
    [&] {
      for (auto it = started_.rbegin(); it != started_.rend(); ++it)
        if (search.look(*it)) return;
      auto all = NumericEntries("/proc");
      for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (search.look(*it)) return;
    }();
    return std::move(search.found);
  }

  const int dump_, destroy_;
  const std::uint32_t self_ = static_cast<std::uint32_t>(getpid());
  int starts_ = -1;          // the process connector's reports
  int epoll_ = -1;           // the destroy reports and, while hearing_, the process reports
  bool hearing_ = false;     // process reports wake the source (none do while polls are busy)
  const NetworkPacing pace_;
  std::chrono::milliseconds interval_;  // from the last poll to the next
  Clock::time_point warmUntil_;         // polls stay busy until then: a process started
  Clock::time_point planned_ = Clock::now() + pace_.busy;  // the next poll as the last one set it
  std::uint32_t seq_ = 0;
  bool oneTcpWalk_ = true;  // the kernel takes the request for both families at once
  std::optional<std::string> walkedTcp_;  // the TCP socket counts at the last walk of its table
  static constexpr std::size_t kAskMost = 256, kAskBatch = 64;
  Clock::time_point last_ = Clock::now();
  std::unordered_map<Key, Known, KeyHash> known_;
  std::unordered_set<std::uint32_t> listeners_;
  Counters counters_;            // as they were at each protocol's last dump
  Counters counts_;              // the socket counts at the last full poll
  bool countsOnly_ = false;      // the next poll on time only compares the socket counts
  std::optional<std::uint64_t> sentOut_;           // packets sent off this machine at the last full look
  std::optional<Clock::time_point> localSince_;    // since then only sockets to this machine moved
  Clock::time_point lastFull_ = Clock::now();
  bool closed_[2] = {false, false};  // by tcp: a destroy report came since that protocol's last dump
  std::uint64_t generation_ = 0;     // dumps so far
  std::optional<Clock::time_point> sweepAt_;  // while local sockets wait for their owners
  std::chrono::milliseconds localWait_ = pace_.local;  // how long they live before a walk looks for them
  std::vector<Seen> sockets_;        // the last dump's, kept for its room
  static constexpr std::size_t kLatestStarts = 256;
  std::deque<std::uint32_t> started_;  // the processes started lately, newest last
  static constexpr std::size_t kStartBatch = 8;
  struct alignas(nlmsghdr) StartBuf : std::array<char, 512> {};
  std::array<StartBuf, kStartBatch> startBufs_{};
  std::array<iovec, kStartBatch> startIov_{};
  std::array<mmsghdr, kStartBatch> startMsgs_{};
  CounterFiles counterFiles_;
  alignas(nlmsghdr) std::array<char, 65536> buf_{};
};

}  // namespace

void AppendOwnSocketCounts(std::string& out, std::string_view line) {
  // "TCP: inuse 3 orphan 0 tw 1 alloc 9 mem 2": orphan, alloc and mem count the sockets of every
  // network namespace, and move with sockets nothing here can see.
  static constexpr std::string_view kMachineWide[] = {"orphan", "alloc", "mem"};
  std::size_t at = 0;
  bool skipValue = false;
  while (at < line.size()) {
    auto end = std::min(line.find(' ', at), line.size());
    auto word = line.substr(at, end - at);
    bool keep = !skipValue;
    skipValue = std::find(std::begin(kMachineWide), std::end(kMachineWide), word) != std::end(kMachineWide);
    if (skipValue) keep = false;
    if (keep && !word.empty()) {
      if (at > 0) out.push_back(' ');
      out.append(word);
    }
    at = end + 1;
  }
  out.push_back('\n');
}

Result<std::unique_ptr<TraceSource>> NetworkSource() {
  auto unsupported = [] { return Fail(Unsupported("watching network sends without root")); };
  if (geteuid() != 0) return unsupported();
  int dump = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  int destroy = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
  if (dump < 0 || destroy < 0) {
    int err = errno;
    if (dump >= 0) close(dump);
    if (destroy >= 0) close(destroy);
    return Fail(OsError("network events", "sock_diag", err));
  }
  timeval tv{2, 0};
  (void)setsockopt(dump, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // a dump never waits long
  int size = 8 << 20;
  (void)setsockopt(destroy, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);  // the default is the fallback
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = (1u << (SKNLGRP_INET_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET_UDP_DESTROY - 1)) |
                 (1u << (SKNLGRP_INET6_TCP_DESTROY - 1)) | (1u << (SKNLGRP_INET6_UDP_DESTROY - 1));
  if (bind(destroy, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(dump);
    close(destroy);
    if (err == EPERM || err == EACCES) return unsupported();
    return Fail(OsError("network events", "sock_diag", err));
  }
  // Without the process reports the polls keep the busy pace. They only tell that processes start
  // (the owners are looked for newest first all the same): room for a few is enough, and the
  // kernel drops the rest unread, so that a machine starting hundreds a second costs a few reads
  // a poll, not two a process.
  auto starts = ListenToProcessReports("watching network sends", kStartsRoom, false);
  return std::unique_ptr<TraceSource>(std::make_unique<SockDiag>(dump, destroy, starts ? *starts : -1));
}

std::chrono::milliseconds NextLocalWait(std::chrono::milliseconds last, std::size_t looked, std::size_t named,
                                        const NetworkPacing& p) {
  if (looked == 0) return last;
  if (named > 0) return p.local;
  return std::min(p.localMost, std::max(p.local, 2 * last));
}

std::uint64_t TcpTableWalks() { return g_tcpWalks.load(); }
std::uint64_t StartReportsRead() { return g_startReports.load(); }

std::optional<std::uint64_t> PacketsSentOut(std::string_view devices) {
  // "  eth0: <8 received counts> <sent bytes> <sent packets> ...", after two heading lines.
  std::uint64_t sum = 0;
  bool any = false;
  for (std::size_t at = 0; at < devices.size();) {
    auto end = std::min(devices.find('\n', at), devices.size());
    auto line = devices.substr(at, end - at);
    at = end + 1;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = line.substr(0, colon);
    name.remove_prefix(std::min(name.find_first_not_of(' '), name.size()));
    if (name.empty() || name.find('|') != std::string_view::npos) continue;
    std::string_view rest = line.substr(colon + 1);
    std::uint64_t value = 0;
    int field = 0;
    bool read = false;
    for (std::size_t i = 0; i < rest.size() && field < 10;) {
      while (i < rest.size() && rest[i] == ' ') ++i;
      std::size_t j = i;
      while (j < rest.size() && rest[j] != ' ') ++j;
      if (j == i) break;
      ++field;
      if (field == 10) read = std::from_chars(rest.data() + i, rest.data() + j, value).ec == std::errc();
      i = j;
    }
    if (!read) return std::nullopt;
    any = true;
    if (name != "lo") sum += value;
  }
  if (!any) return std::nullopt;
  return sum;
}

void SetNetworkPacing(const NetworkPacing& p) {
  std::lock_guard lock(g_pacingMu);
  g_pacing = p;
}

}  // namespace veq::platform::linux_impl
