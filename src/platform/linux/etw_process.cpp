// Kernel-Process from the netlink process connector: a fork is a process start (the child still
// runs its parent's image), an exec is the same life started again with its new image, an exit
// is a process stop. Creation times are read as the process facts read them, so both agree to the
// tick; sequence numbers count the lives seen here in birth order.
#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/linux/etw_internal.h"
#include "platform/linux/oserror.h"
#include "platform/linux/process_proc.h"
#include "platform/machine.h"
#include "platform/ntfile.h"
#include "platform/unsupported.h"

namespace veq::platform::linux_impl {
namespace {

constexpr std::uint64_t kKeywordProcess = 0x10;

std::int64_t clockNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// "\Device\HarddiskVolumeN\..." for a host path, the form the kernel's reports use.
std::string devicePath(const std::string& host) {
  std::string win = WinPathOf(host);
  if (win.size() < 2 || win[1] != ':') return win;
  auto dev = QueryDosDevice(win[0]);
  return dev ? *dev + win.substr(2) : win;
}

// The label SID of the process's integrity: system for root, medium otherwise (and when unknown).
std::string_view labelSid(std::optional<std::uint32_t> uid) {
  static constexpr char kSystem[] = "\x01\x01\x00\x00\x00\x00\x00\x10\x00\x40\x00\x00";
  static constexpr char kMedium[] = "\x01\x01\x00\x00\x00\x00\x00\x10\x00\x20\x00\x00";
  return {uid && *uid == 0 ? kSystem : kMedium, 12};
}

class ProcConnector final : public TraceSource {
 public:
  explicit ProcConnector(int sock) : sock_(sock), tick_(sysconf(_SC_CLK_TCK)) { rescan(); }
  ~ProcConnector() override { close(sock_); }
  int fd() const override { return sock_; }
  void Poll(EventSink& sink) override { Readable(sink); }
  std::chrono::milliseconds Gather() const override { return kGather; }

  // Takes every report queued, many to a call: each report is a datagram of its own.
  void Readable(EventSink& sink) override {
    for (;;) {
      int got = ReceiveMany(sock_, room_);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          // The kernel dropped reports: say so, and learn the process list again.
          sink.Lost(NowFiletime(), 1);
          rescan();
          continue;
        }
        return;
      }
      realNow_ = NowFiletime();
      monoNow_ = clockNs(CLOCK_MONOTONIC);
      bootOffset_ = clockNs(CLOCK_BOOTTIME) - monoNow_;
      bootFiletime_ = TicksToFiletime(0);
      events_.clear();
      owners_.clear();
      for (int i = 0; i < got; ++i) {
        int n = static_cast<int>(room_.sizes[i]);
        for (auto* h = reinterpret_cast<nlmsghdr*>(room_.slots[i].bytes.data()); NLMSG_OK(h, static_cast<unsigned>(n));
             h = NLMSG_NEXT(h, n)) {
          if (h->nlmsg_type != NLMSG_DONE && h->nlmsg_type != NLMSG_MIN_TYPE) continue;
          auto* cn = static_cast<cn_msg*>(NLMSG_DATA(h));
          if (cn->id.idx != CN_IDX_PROC || cn->len < sizeof(proc_event)) continue;
          proc_event ev;
          std::memcpy(&ev, cn->data, sizeof ev);
          events_.push_back({ev, false});
        }
      }
      MarkLater(events_);
      for (const auto& e : events_) handle(e, sink);
      if (got < static_cast<int>(Datagrams::kCount)) return;  // all taken; a full room may have more behind it
    }
  }

 private:
  struct Life {
    std::int64_t create = 0;
    std::uint64_t seq = 0;
    std::uint32_t ppid = 0;
    std::string image;
    bool looked = false;  // its program file was looked for in /proc (one already running when found)
    bool told = false;    // a start of it was delivered
  };

  // FILETIME of a connector time stamp (the monotonic clock).
  std::int64_t eventTime(std::uint64_t ns) const {
    return realNow_ - (monoNow_ - static_cast<std::int64_t>(ns)) / 100;
  }
  // The creation time as the process facts give it (in whole clock ticks since boot). The kernel
  // stamps a process's start a moment before it reports the fork, so the report's time falls in
  // the same tick unless that tick began only just before it: only then, and only while the
  // process lives (its number not yet reused), is its own figure read.
  std::int64_t createTime(std::uint32_t pid, std::uint64_t ns, bool ended) const {
    const std::int64_t tickNs = 1'000'000'000 / tick_;
    const std::int64_t sinceBoot = static_cast<std::int64_t>(ns) + bootOffset_;
    std::int64_t estimate = filetimeOfTicks(static_cast<std::uint64_t>(sinceBoot / tickNs));
    if (ended || sinceBoot % tickNs >= kSameTick) return estimate;
    auto st = ReadProcStat(pid);
    if (!st) return estimate;
    std::int64_t read = filetimeOfTicks(st->startTicks);
    return std::llabs(read - estimate) < 20'000'000 ? read : estimate;
  }
  std::int64_t filetimeOfTicks(std::uint64_t ticks) const { return bootFiletime_ + TicksTo100ns(ticks); }

  // The program file; once the process has ended only its name is left (at most 15 characters),
  // and once it is gone not even that.
  std::string imageOf(std::uint32_t pid, const std::string& fallback, bool ended) const {
    if (ended) return fallback;
    if (auto exe = ReadExe(pid)) return devicePath(*exe);
    if (auto st = ReadProcStat(pid); st && !st->comm.empty()) return st->comm;
    return fallback;
  }

  // The process's owner as it is now, looked at once a read: its start and the exec that follows
  // it in the same read (the common case) both happened before either is handled here.
  std::optional<std::uint32_t> ownerOf(std::uint32_t pid) {
    auto [it, fresh] = owners_.try_emplace(pid);
    if (fresh) it->second = EffectiveUid(pid);
    return it->second;
  }

  void rescan() {
    bootFiletime_ = TicksToFiletime(0);
    std::unordered_map<std::uint32_t, Life> now;
    for (std::uint32_t pid : NumericEntries("/proc")) {
      auto st = ReadProcStat(pid);
      if (!st) continue;
      Life l;
      l.create = filetimeOfTicks(st->startTicks);
      l.ppid = st->ppid;
      if (auto old = lives_.find(pid); old != lives_.end() && old->second.create == l.create) l = old->second;
      now[pid] = std::move(l);
    }
    lives_ = std::move(now);
  }

  void start(EventSink& sink, std::uint32_t pid, Life& l, std::uint32_t creator, std::int64_t at, bool ended) {
    l.told = true;
    ProcessStartFacts f;
    f.PID = pid;
    f.Seq = l.seq;
    f.CreateTime = l.create;
    f.PPID = l.ppid;
    if (auto p = lives_.find(l.ppid); p != lives_.end()) f.ParentSeq = p->second.seq;
    f.Sid = labelSid(ended ? std::nullopt : ownerOf(pid));
    f.Image = l.image;
    TraceEvent e;
    e.Provider = kKernelProcessProvider;
    e.ID = 1;
    e.Version = 3;
    e.Keyword = kKeywordProcess;
    e.ProcessID = creator;
    e.ThreadID = creator;
    e.TimeStamp = at;
    e.Data = ProcessStartPayload(f);
    sink.Deliver(std::move(e));
  }

  // `ended`: the process's end comes later in the same read, so it is gone or about to be, and
  // nothing is looked up for it in /proc (where its number may already name another process). A
  // start whose exec comes later in the read is told once, at the exec, with its new program.
  void handle(const ProcessReport& r, EventSink& sink) {
    const proc_event& ev = r.ev;
    const bool ended = r.ended;
    std::int64_t at = eventTime(ev.timestamp_ns);
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK: {
        const auto& f = ev.event_data.fork;
        if (f.child_pid != f.child_tgid) return;  // a thread
        auto pid = static_cast<std::uint32_t>(f.child_tgid);
        auto parent = static_cast<std::uint32_t>(f.parent_tgid);
        Life l;
        l.create = createTime(pid, ev.timestamp_ns, ended);
        l.seq = nextSeq_++;
        l.ppid = parent;
        // The child runs its parent's image: named by it without another look in /proc. A parent
        // that was running before it was known is looked up once, at its first child: a
        // long-lived process that starts one after another (a shell's loop) costs no look at each.
        auto p = lives_.find(parent);
        if (p != lives_.end() && p->second.image.empty() && !p->second.looked) {
          p->second.looked = true;
          if (auto exe = ReadExe(parent)) p->second.image = devicePath(*exe);
        }
        if (p != lives_.end() && !p->second.image.empty())
          l.image = p->second.image;
        else if (!r.execFollows)  // else its exec names it
          l.image = imageOf(pid, "", ended);
        Life& life = lives_[pid] = std::move(l);
        if (!r.execFollows) start(sink, pid, life, parent, at, ended);
        return;
      }
      case proc_event::PROC_EVENT_EXEC: {
        auto pid = static_cast<std::uint32_t>(ev.event_data.exec.process_tgid);
        auto it = lives_.find(pid);
        if (it == lives_.end()) {
          auto st = ReadProcStat(pid);
          if (!st) return;
          Life l;
          l.create = filetimeOfTicks(st->startTicks);
          l.ppid = st->ppid;
          it = lives_.emplace(pid, l).first;
        }
        it->second.image = imageOf(pid, it->second.image, ended);
        // Told for the first time (its start came in this read): by its creator, as a start is.
        start(sink, pid, it->second, it->second.told ? pid : it->second.ppid, at, ended);
        return;
      }
      case proc_event::PROC_EVENT_EXIT: {
        const auto& x = ev.event_data.exit;
        if (x.process_pid != x.process_tgid) return;
        auto pid = static_cast<std::uint32_t>(x.process_tgid);
        auto it = lives_.find(pid);
        if (it == lives_.end()) return;  // never known: no creation time to name it by
        TraceEvent e;
        e.Provider = kKernelProcessProvider;
        e.ID = 2;
        e.Version = 2;
        e.Keyword = kKeywordProcess;
        e.ProcessID = pid;
        e.ThreadID = pid;
        e.TimeStamp = at;
        std::uint32_t code = (x.exit_code & 0x7F) == 0 ? (x.exit_code >> 8) & 0xFF : 128 + (x.exit_code & 0x7F);
        e.Data = ProcessStopPayload(pid, it->second.seq, it->second.create, at, code, it->second.image);
        lives_.erase(it);
        sink.Deliver(std::move(e));
        return;
      }
      default:
        return;
    }
  }

  // Reports are read while the processes they name mostly still live (their program file can only
  // be named then), and in a busy stretch never more often than this.
  static constexpr std::chrono::milliseconds kGather{100};
  // How long before its fork report a process's start may be stamped, at most, for the report's
  // tick to be taken as the start's without a look.
  static constexpr std::int64_t kSameTick = 2'000'000;  // ns
  const int sock_;
  const long tick_;
  Datagrams room_;
  std::vector<ProcessReport> events_;  // the last read's, kept for its room
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> owners_;  // the live processes' of the last read
  std::unordered_map<std::uint32_t, Life> lives_;
  std::uint64_t nextSeq_ = 1;
  std::int64_t realNow_ = 0, monoNow_ = 0, bootOffset_ = 0;
  std::int64_t bootFiletime_ = 0;  // the machine's boot, as the process facts count it: tick 0
};

}  // namespace

int ReceiveMany(int fd, Datagrams& d) {
  std::array<mmsghdr, Datagrams::kCount> msgs{};
  std::array<iovec, Datagrams::kCount> iov{};
  for (std::size_t i = 0; i < Datagrams::kCount; ++i) {
    iov[i] = {d.slots[i].bytes.data(), d.slots[i].bytes.size()};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int got = recvmmsg(fd, msgs.data(), Datagrams::kCount, MSG_DONTWAIT, nullptr);
  for (int i = 0; i < got; ++i) d.sizes[i] = msgs[i].msg_len;
  return got;
}

void MarkLater(std::vector<ProcessReport>& reports) {
  // Read from the end: the processes whose end comes later, and the numbers a later start took
  // (the process that had the number before is gone, even when its end report was lost); and the
  // execs not yet matched with their process's start.
  std::vector<std::uint32_t> gone, execs;
  auto isGone = [&](std::uint32_t pid) { return std::ranges::find(gone, pid) != gone.end(); };
  for (auto r = reports.rbegin(); r != reports.rend(); ++r) {
    const auto& ev = r->ev;
    switch (ev.what) {
      case proc_event::PROC_EVENT_EXIT:
        if (ev.event_data.exit.process_pid == ev.event_data.exit.process_tgid)
          gone.push_back(static_cast<std::uint32_t>(ev.event_data.exit.process_tgid));
        break;
      case proc_event::PROC_EVENT_EXEC: {
        auto pid = static_cast<std::uint32_t>(ev.event_data.exec.process_tgid);
        r->ended = isGone(pid);
        execs.push_back(pid);
        break;
      }
      case proc_event::PROC_EVENT_FORK: {
        auto pid = static_cast<std::uint32_t>(ev.event_data.fork.child_tgid);
        r->ended = isGone(pid);
        gone.push_back(pid);
        if (auto e = std::ranges::find(execs, pid); e != execs.end()) {
          r->execFollows = true;
          execs.erase(e);
        }
        break;
      }
      default:
        break;
    }
  }
}

// The connector reports every thread's start and end and changes of ids, names and tracers too:
// each would wake the source for nothing. The filter runs in the kernel on each report (a netlink
// header, the connector's header, the event; its numbers in host order, which the filter's loads
// read swapped) and keeps only what handle() uses: process starts, execs and process ends (those
// only when asked: the socket trace has no use for them).
Status FilterProcessReports(int fd, bool ends) {
  constexpr std::uint32_t kAt = NLMSG_HDRLEN + sizeof(cn_msg);
  constexpr std::uint32_t kWhat = kAt + offsetof(proc_event, what);
  constexpr std::uint32_t kChild = kAt + offsetof(proc_event, event_data.fork.child_pid);
  constexpr std::uint32_t kChildGroup = kAt + offsetof(proc_event, event_data.fork.child_tgid);
  constexpr std::uint32_t kGone = kAt + offsetof(proc_event, event_data.exit.process_pid);
  constexpr std::uint32_t kGoneGroup = kAt + offsetof(proc_event, event_data.exit.process_tgid);
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kWhat),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT),
               static_cast<std::uint8_t>(ends ? 6 : 1), 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), 10, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      // A fork: kept when the child is a process, not a thread.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChildGroup),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kChild),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 5, 4),
      // An exit: kept when a process ends, not one of its threads.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kGoneGroup),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kGone),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0)
    return Fail(OsError("process events", "report filter"));
  return {};
}

Result<int> ListenToProcessReports(std::string_view what, int bufferBytes, bool ends) {
  auto unsupported = [&] { return Fail(Unsupported(fmt::format("{} without root", what))); };
  if (geteuid() != 0) return unsupported();
  int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (s < 0) return Fail(OsError("process events", "netlink connector"));
  if (bufferBytes > 0)
    (void)setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bufferBytes, sizeof bufferBytes);  // the default is the fallback
  (void)FilterProcessReports(s, ends);  // without it the reader still skips what it does not use
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = CN_IDX_PROC;
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    close(s);
    if (err == EPERM || err == EACCES) return unsupported();
    return Fail(OsError("process events", "netlink connector", err));
  }
  // The listen request: a netlink header, the connector's header, the operation.
  alignas(nlmsghdr) char req[NLMSG_SPACE(sizeof(cn_msg) + sizeof(std::uint32_t))] = {};
  auto* h = reinterpret_cast<nlmsghdr*>(req);
  h->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(std::uint32_t));
  h->nlmsg_type = NLMSG_DONE;
  auto* cn = static_cast<cn_msg*>(NLMSG_DATA(h));
  cn->id.idx = CN_IDX_PROC;
  cn->id.val = CN_VAL_PROC;
  cn->len = sizeof(std::uint32_t);
  std::uint32_t op = PROC_CN_MCAST_LISTEN;
  std::memcpy(cn->data, &op, sizeof op);
  if (send(s, req, h->nlmsg_len, 0) < 0) {
    int err = errno;
    close(s);
    if (err == EPERM || err == EACCES) return unsupported();
    return Fail(OsError("process events", "netlink connector", err));
  }
  return s;
}

Result<std::unique_ptr<TraceSource>> ProcessSource() {
  auto s = ListenToProcessReports("watching process starts", 8 << 20, true);
  if (!s) return Fail(s.error());
  return std::unique_ptr<TraceSource>(std::make_unique<ProcConnector>(*s));
}

}  // namespace veq::platform::linux_impl
