// The network record: a memory-only journal, kept for the life of the service, of which processes
// ran (with their parents), where each sent or connected to, how many bytes went out and when, and
// which DNS names those addresses were looked up under. Fed by the event-tracing watcher (Watch),
// asked by the autopsy (Query), the engine's lineage and the traps. It never alerts and never
// writes to disk, and it says how far it can be trusted: since when it runs, the lapses in which
// reports were dropped, and the newest activity it has already forgotten.
//
//   netrec::Record rec;                       // system clock, "it hasn't started"
//   std::jthread w([&](std::stop_token st) { (void)netrec::Watch(st, rec, log); });
//   auto r = rec.Query({members, from, to});
//   for (const auto& s : r.Sends) show(s.Where(), s.Bytes);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "etw/etw.h"
#include "platform/net.h"

namespace veq::netrec {

using platform::AddrPort;
using platform::IpAddr;

// A stretch in which the record may have missed reports.
struct Lapse {
  Time From, To;
  std::string Why;
};

// One ancestor found by Lineage.
struct Forebear {
  std::uint32_t PID = 0;
  std::string Image;  // full path when known, else the file name
  Time Start;
  Time Exit;  // zero while no exit was seen
  std::string CmdLine;
};

struct Status {
  bool Running = false;
  Time Since;
  std::string Why;
  std::int64_t Procs = 0;
  std::int64_t Sending = 0;
  std::int64_t Bytes = 0;  // the heap the record holds, estimated
  std::int64_t Cap = 0;    // what it may hold
};

// ---- the query ----

struct Member {
  std::uint32_t PID = 0;
  Time Start;  // zero when unknown
};

struct Query {
  std::vector<Member> Members;
  Time From, To;
};

namespace detail {
struct burst {
  Time from, to;
  std::int64_t bytes = 0;
};
struct SendParts;
}  // namespace detail

struct SendSplit;

// One destination of one process, as far as it falls into a window.
class Send {
 public:
  std::uint32_t PID = 0;
  std::string Image;
  std::string Via;  // "" for a member; "started by pid N" for a descendant
  AddrPort Remote;  // invalid for the overflow destination
  std::string Name;
  bool UDP = false;
  bool LAN = false;
  Time First, Last;
  std::int64_t Bytes = 0;
  std::int64_t Sends = 0;  // given only when the window holds all of the destination's traffic
  std::int64_t Conns = 0;

  // The names of the bursts that end at or after t, at most two and "…", joined with " / ";
  // the global name when none has one.
  std::string NameSince(const Time& t) const;
  // The part before t (bursts ending earlier) and the part from t on (a burst running over t
  // goes whole into it); a part without bursts is an empty Send.
  SendSplit Split(const Time& t) const;
  // The first burst ending at or after t: its start, raised to t; zero when there is none.
  Time FirstSince(const Time& t) const;
  struct Amount {
    std::int64_t Bytes = 0;
    bool Any = false;
  };
  Amount Since(const Time& t) const;
  // "name (address:port)", "address:port" or "other addresses".
  std::string Where() const;
  // The name, "other addresses" or the address alone.
  std::string Host() const;

 private:
  friend struct detail::SendParts;
  std::vector<detail::burst> bursts_;
  std::vector<std::string> names_;  // one per burst
  std::string global_;
};

struct SendSplit {
  Send Before, After;
  bool HasBefore = false, HasAfter = false;
};

struct Result {
  bool Running = false;
  std::string Why;
  Time Began;
  std::vector<Lapse> Lapses;
  Time Forgot;
  bool Behind = false;
  std::vector<Send> Sends;
};

// ---- the record ----

// Whether the record has caught up with everything reported up to the call, waiting at most so long.
using CatchUp = std::function<bool(std::chrono::nanoseconds wait)>;

class Record {
 public:
  using Clock = std::function<Time()>;
  explicit Record(Clock now = [] { return veq::Now(); }, std::string why = "it hasn't started");
  ~Record();
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // ---- feeding (the watcher) ----
  void Began(const Time& t, CatchUp catchUp);
  void Stopped(const Time& t, std::string why);
  void Lost(const Time& from, const Time& to, std::string why);
  void StartedSeq(std::uint32_t pid, std::uint32_t ppid, const Time& start, std::string_view image, std::uint64_t seq,
                  std::uint64_t parentSeq);
  void Started(std::uint32_t pid, std::uint32_t ppid, const Time& start, std::string_view image);
  void Exited(std::uint32_t pid, const Time& start, const Time& exit);
  void SawCommandLine(std::uint32_t pid, const Time& start, std::string cmdline);
  void Send(const Time& t, std::uint32_t pid, const AddrPort& remote, std::int64_t n, bool connect, bool udp);
  void Resolved(const Time& t, std::uint32_t pid, std::string name, const std::vector<IpAddr>& addrs);
  void Prune();
  // The heap the record may hold (default 32 MiB); past it the oldest goes: ended lives first,
  // then the oldest destinations of running ones.
  void SetCap(std::size_t bytes);

  // ---- questions ----
  struct Start {
    Time At;
    std::string Image;
  };
  // Which program had the pid at the moment; nullopt when that can't be said for sure.
  std::optional<Start> StartOf(std::uint32_t pid, const Time& moment);
  // The life of the pid at the moment when its start is known; zero and "" otherwise.
  Start RunningAt(std::uint32_t pid, const Time& moment);
  // Parents first; partial when a parent can't be named.
  std::vector<Forebear> Lineage(std::uint32_t pid, const Time& start, int depth);
  struct Host {
    std::uint32_t PID = 0;
    Time Start;
    std::string CmdLine;
  };
  // The service host that started the process, when its parent is one.
  std::optional<Host> ServiceHostOf(std::uint32_t pid, const Time& start);
  netrec::Status Status();
  netrec::Result Query(const netrec::Query& q);

  // The record's clock.
  Time now() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// Whether a command line is the Task Scheduler's service host.
bool TaskScheduler(std::string_view cmdline);
// Addresses never recorded: loopback, unspecified, multicast, broadcast, invalid.
bool Ignored(const IpAddr& a);
// The person's own network: private and link-local addresses.
bool LocalNetwork(const IpAddr& a);
// The addresses in a DNS result text ("a;b;..."), unmapped; what doesn't parse is dropped.
std::vector<IpAddr> DNSAddrs(std::string_view text);

// ---- the watcher ----

// An extra provider another part of the service wants in the same session; its handler runs on
// the session's reading thread.
struct Tap {
  etw::Provider Provider;
  std::function<void(const etw::EventRecord&)> On;
};

// Keeps the record fed from the session "VEQ Network Record" until the stop comes (no error) or
// the session ends by itself (why). The taps ride along; a session that won't start with them
// starts without them.
veq::Status Watch(std::stop_token stop, Record& record, const std::function<void(std::string_view)>& log,
                  const std::vector<Tap>& taps = {});

inline constexpr std::string_view kSessionName = "VEQ Network Record";

}  // namespace veq::netrec
