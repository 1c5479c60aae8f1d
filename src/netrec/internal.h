// Inside the network record: the decoders of the events' payloads and the watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "netrec/netrec.h"

namespace veq::netrec::detail {

// A Send's inner parts, for the query that builds it.
struct SendParts {
  static std::vector<burst>& bursts(netrec::Send& s) { return s.bursts_; }
  static std::vector<std::string>& names(netrec::Send& s) { return s.names_; }
  static std::string& global(netrec::Send& s) { return s.global_; }
  static const std::vector<burst>& bursts(const netrec::Send& s) { return s.bursts_; }
};

// ---- payloads ----

// A Kernel-Network report: a TCP or UDP send, or a TCP connection attempt (size 0).
struct NetReport {
  std::uint32_t PID = 0;
  AddrPort Remote;  // unmapped
  std::int64_t Size = 0;
  bool Connect = false;
  bool UDP = false;
};
std::optional<NetReport> network(std::uint16_t id, std::string_view data);

struct ProcStart {
  std::uint32_t PID = 0, PPID = 0;
  Time Created;
  std::string Image;  // as the event gives it
  std::uint64_t Seq = 0, ParentSeq = 0;
};
// t: the event's time; the layout is told by where a plausible creation time stands.
std::optional<ProcStart> procStart(const Time& t, std::uint8_t version, std::string_view data);

struct ProcStop {
  std::uint32_t PID = 0;
  Time Created, Exited;  // Exited zero when the report's exit time is not positive
};
std::optional<ProcStop> procStop(const Time& t, std::string_view data);

// A FILETIME at the offset that is positive, not after t + 5 s and after t − 30 years.
bool plausible(const Time& t, std::string_view data, std::size_t offset);

// UTF-16LE text up to a 0 unit from the offset, and the offset past that unit (−1: no unit).
struct Utf16z {
  std::string Text;
  std::int64_t Next = -1;
};
Utf16z utf16z(std::string_view data, std::size_t offset);

// A DNS-Client 3008 answer that counts: status 0, a name, at least one address. The name is
// lower-cased without one trailing dot.
struct DnsAnswer {
  std::string Name;
  std::vector<IpAddr> Addrs;
};
std::optional<DnsAnswer> dnsAnswer(std::string_view data);

// ---- the watcher ----

// One run's link between the session and the record. event() runs on the session's reading
// thread; catchUp on any thread that asks the record, with the record's lock released.
class Watcher {
 public:
  Watcher(Record& r, std::uint32_t self, std::function<void()> flush, std::vector<Tap> taps)
      : r_(r), self_(self), flush_(std::move(flush)), taps_(std::move(taps)) {}
  void event(const etw::EventRecord& e);
  // Waits until the reports so far are in, at most `wait`; false when they weren't or on the stop.
  bool catchUp(std::chrono::nanoseconds wait, std::stop_token stop = {});
  // Keeps the command lines of dllhost.exe, of each service host that starts a process, and of
  // what the Task Scheduler's host starts.
  void keepCommandLine(std::uint32_t pid, const Time& created, std::string_view image);
  std::uint32_t markPort() const { return markPort_.load(); }

 private:

  Record& r_;
  const std::uint32_t self_;
  std::function<void()> flush_;
  const std::vector<Tap> taps_;
  std::atomic<std::int64_t> last_{INT64_MIN};  // newest event time processed, ns since 1970
  std::atomic<std::uint32_t> markPort_{0};
  std::atomic<bool> seen_{false};
};

// The command line of the process when the pid still has exactly that creation time; "" else.
std::string liveCommandLine(std::uint32_t pid, const Time& created);

// The drive-letter form of a device path, else the file name.
std::string drivePath(std::string_view image);

}  // namespace veq::netrec::detail
