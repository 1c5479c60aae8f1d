// Inside the Linux event-tracing stand-in: the events its sources make, the sources behind each
// provider, the Windows payload layouts they write, and the feed files of the model providers.
#pragma once

#include <linux/cn_proc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/etw.h"

namespace veq::platform::linux_impl {

// One event as a source makes it; the session turns it into an EventRecord for its reader.
struct TraceEvent {
  Guid Provider;
  std::uint16_t ID = 0;
  std::uint8_t Version = 0;
  std::uint8_t Level = 4;
  std::uint64_t Keyword = 0;
  std::uint32_t ProcessID = 0;
  std::uint32_t ThreadID = 0;
  std::int64_t TimeStamp = 0;  // FILETIME ticks
  std::string Data;
};

// Where a source puts what it finds; called on the session's worker thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Deliver(TraceEvent e) = 0;
  // Reports may be missing up to `at` (FILETIME ticks); `dropped` known drops count as lost events.
  virtual void Lost(std::int64_t at, std::uint32_t dropped) = 0;
};

// One provider's source, run by the session's worker thread: it waits on fd() when it has one
// and is polled when Due() says so and at every flush.
class TraceSource {
 public:
  virtual ~TraceSource() = default;
  virtual int fd() const { return -1; }
  virtual void Readable(EventSink& sink) = 0;
  // When the next poll is due; nullopt when the source only reads its fd.
  virtual std::optional<std::chrono::steady_clock::time_point> Due() const { return std::nullopt; }
  virtual void Poll(EventSink& sink) = 0;
  // A flush: everything that happened before it is to be found now, whatever a poll on time may
  // leave for a later one.
  virtual void Flush(EventSink& sink) { Poll(sink); }
  // How long reports may gather in fd() after a read that found some, before it is read again: a
  // read that comes first after a quiet stretch is at once, those of a busy stretch at most one
  // per this, each taking all that came meanwhile. A flush reads at once all the same. Zero: every
  // report wakes the source.
  virtual std::chrono::milliseconds Gather() const { return std::chrono::milliseconds(0); }
};

// Kernel-Process over the netlink process connector; kNotSupported without the right to listen.
Result<std::unique_ptr<TraceSource>> ProcessSource();
// A report of the process connector as read, and whether the end of its process comes later in
// the same read: the process is then gone or about to be, and its number may soon name another.
struct ProcessReport {
  proc_event ev{};
  bool ended = false;        // the process ends later in the read
  bool execFollows = false;  // a process start whose exec comes later in the read
};
// Marks the reports of one read, in their order, by what comes later in it.
void MarkLater(std::vector<ProcessReport>& reports);
// Room for the datagrams of one receive (netlink reports of under 512 bytes each).
struct Datagrams {
  static constexpr std::size_t kCount = 64;
  struct alignas(8) Slot {
    std::array<char, 512> bytes;
  };
  std::array<Slot, kCount> slots{};
  std::array<std::uint32_t, kCount> sizes{};
};
// Receives what waits on a non-blocking socket, up to kCount datagrams in one call: how many came
// (their sizes in `d.sizes`), or -1 with errno set (EAGAIN once none are left).
int ReceiveMany(int fd, Datagrams& d);
// Lets through a socket only the connector's reports the process source uses (process starts,
// execs and, with `ends`, process ends), so that threads coming and going never wake it.
Status FilterProcessReports(int fd, bool ends);
// A netlink socket (non-blocking) that hears the process starts, execs and, with `ends`, ends the
// connector reports, filtered as above; `bufferBytes` > 0 asks for a receive buffer that large.
// kNotSupported without the right to listen, `what` naming the work that needs it.
Result<int> ListenToProcessReports(std::string_view what, int bufferBytes, bool ends);
// Kernel-Network over sock_diag dumps and destroy broadcasts; kNotSupported without root.
Result<std::unique_ptr<TraceSource>> NetworkSource();
// How the network source paces its polls: every `busy` while sockets come, send or go and until
// `warm` after the last process start anywhere on the machine (a short-lived one is found with its
// connection only while it lives); while nothing moves the wait doubles up to `rest`. The owners of
// other processes' sockets to this machine itself are looked for once the sockets have lived
// `local`, all those as old in one walk, at most one walk a wait; after a walk that named none of
// them, they must live twice as long as the last wait, up to `localMost`. Sessions started later
// take the pacing set last; for tests.
struct NetworkPacing {
  std::chrono::milliseconds busy{250};
  std::chrono::milliseconds rest{2000};
  std::chrono::milliseconds warm{30'000};
  std::chrono::milliseconds local{2000};
  std::chrono::milliseconds localMost{32'000};
};
void SetNetworkPacing(const NetworkPacing& p);
// How many walks of the kernel's whole TCP table the network sources of this process made so far;
// for tests.
std::uint64_t TcpTableWalks();
// How many process reports the network sources of this process read so far; for tests.
std::uint64_t StartReportsRead();
// The packets sent through every device but loopback, from the kernel's list of network devices;
// nullopt when a device's line can't be read.
std::optional<std::uint64_t> PacketsSentOut(std::string_view devices);
// How long other programs' sockets to this machine itself must live before a walk looks for them,
// after one that looked for `looked` of them and named `named`: back to `local` once one is named, twice the
// last (up to `localMost`) while walks name none (their owners out of sight: in a process
// namespace of their own, or the socket passed on and not taken yet), unchanged when none was
// left to look for.
std::chrono::milliseconds NextLocalWait(std::chrono::milliseconds last, std::size_t looked, std::size_t named,
                                        const NetworkPacing& p);
// Appends a line of the kernel's counter files as the network source compares it: a socket-count
// line ("TCP: inuse 3 orphan 0 tw 1 alloc 9 mem 2") without the counts of every network namespace
// (orphan, alloc, mem), so that only what moves in this one brings on a dump; other lines whole.
void AppendOwnSocketCounts(std::string& out, std::string_view line);
// A model provider's feed file, read from its end as it is now.
Result<std::unique_ptr<TraceSource>> FeedSource(const Guid& provider);

// FILETIME ticks now.
std::int64_t NowFiletime();

// ---- payloads in the layouts Windows writes ----

// Kernel-Process 1 (process start, the layout with sequence numbers).
struct ProcessStartFacts {
  std::uint32_t PID = 0;
  std::uint64_t Seq = 0;
  std::int64_t CreateTime = 0;
  std::uint32_t PPID = 0;
  std::uint64_t ParentSeq = 0;
  std::uint32_t SessionID = 0;
  std::string_view Sid;    // binary SID; empty: S-1-0-0
  std::string_view Image;  // device form, "\Device\HarddiskVolume3\..."
};
std::string ProcessStartPayload(const ProcessStartFacts& f);
// Kernel-Process 2 (process stop).
std::string ProcessStopPayload(std::uint32_t pid, std::uint64_t seq, std::int64_t createTime, std::int64_t exitTime,
                               std::uint32_t exitCode, std::string_view image);
// Kernel-Network sends and connects: pid, size, destination and source (address bytes in network
// order, 4 or 16 of them) and ports.
std::string NetworkPayload(std::uint32_t pid, std::uint32_t size, std::string_view daddr, std::string_view saddr,
                           std::uint16_t dport, std::uint16_t sport);

// ---- feed files ----

// A feed record: a 4-byte mark "VQTE", the body's length (uint32), the body (ID uint16, version,
// level, keyword uint64, pid, tid, time stamp int64, then the user data) and its CRC-32; numbers
// little-endian. A body is at most 64 KiB.
std::string EncodeFeedRecord(const TraceEvent& e);
struct FeedRead {
  std::vector<TraceEvent> Events;  // Provider left zero
  std::uint32_t Damaged = 0;       // stretches of bytes that held no whole record
  std::size_t Used = 0;            // bytes taken; the rest may be a record still being written
};
// The records of a stretch of a feed file. A damaged stretch is skipped up to the next mark.
FeedRead ParseFeed(std::string_view bytes);
// The feed file of a provider in the machine root.
std::string FeedPath(const Guid& provider);

}  // namespace veq::platform::linux_impl
