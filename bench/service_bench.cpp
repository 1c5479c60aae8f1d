// The service as a person's machine runs it, side by side in one run with the bare kernel floor:
// two real `veq service run --console` processes, each on a fresh machine root with every default
// bait planted for a person (uid 1000), one with instant freeze on and one with it off, and the
// floor watcher (bench/floor_watcher.c: permission event, SIGSTOP, allow; none of our code).
// Every reader is a fresh process of the person, a copy of its own (the service freezes other
// running copies of an unsigned reader), neither root nor signed.
//   InstantRoad     per trial a reader of the floor's file and a reader of a bait, in turn: from
//                   the reader's open() to the stop (the floor's own stamp, the service's "stopped"
//                   stage), each stage's p50 and p99 beside the floor's, bytes read before the
//                   freeze; every tenth trial a second reader opens the bait while the first,
//                   frozen, holds it open
//   Burst           50 readers of one bait at once: all frozen, none read a byte, the service's
//                   threads stay bounded
//   EventLogRoad    a reader reads a bait of the service with instant freeze off: from its read
//                   to the freeze, each stage's p50 and p99
//   AtRest          the instant-freeze service left alone: CPU over the window, resident memory,
//                   and how many processes the machine started meanwhile (each costs the service a
//                   little: its trace of process starts)
//   Soak            a service that works beside one that does nothing, each on its machine root:
//                   short processes started anywhere (CPU of each service per start), catches that
//                   the person releases one by one (service CPU a catch every tenth), catches held
//                   at once (memory each), then both services' resident and anonymous memory,
//                   threads and CPU before, after, a minute on and once the catches' incident
//                   windows are over
//   Starts          the short processes of Soak alone: the CPU of a service (the person's
//                   settings) per process start beside the bare listener's (bench/floor_starts.c)
//   NetSoak         the network record under steady traffic: programs that run throughout and
//                   short processes, each connecting at a steady rate to servers in a network
//                   namespace of the bench's own (198.19.x.1-254 behind a veth pair), beside the
//                   same service with its recorders off; both services' memory and CPU at the
//                   start, every tenth of the run and at the end, the difference being what the
//                   record holds and costs (root only)
// Flags (or environment): --trials=N (VEQ_BENCH_TRIALS, default 1000), --reads=N
// (VEQ_BENCH_READS, default 200), --rest-seconds=S (VEQ_BENCH_REST_SECONDS, default 60),
// --starts=N (VEQ_BENCH_STARTS, default 10000), --catches=N (VEQ_BENCH_CATCHES, default 1000),
// --held=N (VEQ_BENCH_HELD, default 20), --net-seconds=S (VEQ_BENCH_NET_SECONDS, default 3600),
// --net-programs=N (VEQ_BENCH_NET_PROGRAMS, default 30), --net-rate=N (VEQ_BENCH_NET_RATE:
// connections a second of each program, default 1), --net-shorts=N (VEQ_BENCH_NET_SHORTS: short
// processes a second, each making one connection, default 3); --veq=PATH (VEQ_BENCH_VEQ) runs another
// build of the service (and of the command that releases), so that an older build can be measured by
// the same bench.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "console_service.h"
#include "proc_cpu.h"
#include "config/config.h"
#include "install/sync.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "winsec/winsec.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::WaitFor;

constexpr std::uint32_t kPersonUid = 1000;
// The service gives the memory its work freed back to the system once a minute; a little more.
constexpr auto kGiveBack = 65s;
// How long a catch's incident stays open for more reads of the same catch.
constexpr auto kIncidentWindow = 120s;

struct Settings {
  int trials = 1000;
  int reads = 200;
  int restSeconds = 60;
  int starts = 10000;
  int catches = 1000;
  int held = 20;
  int netSeconds = 3600;
  int netPrograms = 30;
  int netRate = 1;
  int netShorts = 3;
};
Settings settings;
std::string program = VEQ_BINARY;

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<int> positive(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

using veq::bench::CpuSeconds;
using veq::bench::ReadText;

// A "Name:" line of a /proc file as a number (VmRSS of status in kB, Threads, Pss of smaps_rollup).
std::optional<double> fileValue(const std::string& path, std::string_view key) {
  std::istringstream f(ReadText(path));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) {
      std::istringstream in(line.substr(key.size()));
      double v = 0;
      if (in >> v) return v;
    }
  return std::nullopt;
}

std::optional<double> statusValue(std::uint32_t pid, std::string_view key) {
  return fileValue("/proc/" + std::to_string(pid) + "/status", key);
}

// Processes the machine has started since boot ("processes" of /proc/stat): the service's trace
// of process starts works for each, so its CPU at rest depends on how busy the machine is.
std::optional<double> machineProcessStarts() {
  std::istringstream f(ReadText("/proc/stat"));
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("processes ")) return std::stod(line.substr(10));
  return std::nullopt;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// One road's stages: for each, microseconds from the reader's open (or read) call.
struct Stages {
  std::vector<std::string> order;
  std::map<std::string, std::vector<double>> us;
  void add(const std::string& stage, double v) {
    if (!us.contains(stage)) order.push_back(stage);
    us[stage].push_back(v);
  }
  void print(const std::string& title, const Stages* floor) const {
    fmt::print(stderr, "{}\n  {:<14} {:>10} {:>10}   {:>10} {:>10}\n", title, "stage", "p50 ms", "p99 ms",
               floor ? "floor p50" : "", floor ? "floor p99" : "");
    for (const auto& s : order) {
      const auto& v = us.at(s);
      std::string f50, f99;
      if (floor && floor->us.contains(s)) {
        f50 = fmt::format("{:.3f}", quantile(floor->us.at(s), 0.5) / 1e3);
        f99 = fmt::format("{:.3f}", quantile(floor->us.at(s), 0.99) / 1e3);
      }
      fmt::print(stderr, "  {:<14} {:>10.3f} {:>10.3f}   {:>10} {:>10}\n", s, quantile(v, 0.5) / 1e3,
                 quantile(v, 0.99) / 1e3, f50, f99);
    }
  }
};

// A timing line of the service log: the stages' absolute stamps (monotonic ns).
std::map<std::string, std::int64_t> parseTiming(std::string_view line) {
  std::map<std::string, std::int64_t> out;
  auto colon = line.find(": ", line.find(" on "));
  auto from = line.rfind(" (from ");
  if (colon == std::string_view::npos || from == std::string_view::npos) return out;
  std::int64_t base = 0;
  std::string_view b = line.substr(from + 7);
  std::from_chars(b.data(), b.data() + b.size(), base);
  std::string_view list = line.substr(colon + 2, from - colon - 2);
  while (!list.empty()) {
    auto comma = list.find(", ");
    std::string_view item = list.substr(0, comma);
    auto plus = item.rfind(" +");
    if (plus != std::string_view::npos) {
      double ms = std::stod(std::string(item.substr(plus + 2)));
      out[std::string(item.substr(0, plus))] = base + static_cast<std::int64_t>(ms * 1e6);
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 2);
  }
  return out;
}

// A real service on a machine root of its own; it keeps the timing lines of its log by pid.
class Service {
 public:
  // recorders: the flight recorder and the network record on (the person's default) or off.
  explicit Service(bool instantFreeze, bool recorders = true) {
    if (auto why = start(instantFreeze, recorders); !why.empty()) error = why;
  }
  ~Service() {
    drain_ = {};
    proc.KillGroup();
    veq::testing::RemoveTree(root);
  }
  // The stages of the reader's road ("instant" or "event-log") once the service logged them.
  std::optional<std::map<std::string, std::int64_t>> timingOf(const std::string& road, std::uint32_t pid,
                                                               std::chrono::milliseconds wait) {
    std::optional<std::map<std::string, std::int64_t>> got;
    (void)WaitFor(
        [&] {
          std::lock_guard lock(mu_);
          if (auto it = timings_.find({road, pid}); it != timings_.end()) got = it->second;
          return got.has_value();
        },
        wait);
    return got;
  }

  std::string root = veq::testing::MakeTempMachineRoot();
  std::vector<std::string> baits;  // host paths of planted, audited baits
  std::string error;
  ChildProcess proc;

 private:
  std::string start(bool instantFreeze, bool recorders) {
    if (root.empty()) return "no temporary machine root";
    setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    veq::platform::ResetMachineCache();
    if (auto s = veq::platform::EnsureMachine(); !s) return s.error().message();
    // The person's programs reach their folders through the machine root.
    std::filesystem::permissions(root, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
    auto a = veq::platform::AddAccount("alex", kPersonUid, false);
    if (!a) return a.error().message();
    auto who = veq::people::Lookup(a->sid.str());
    if (!who) return who.error().message();
    auto cfg = veq::install::RecommendedSettings(*who);
    cfg.InstantFreeze = instantFreeze;
    cfg.NoRecorder = !recorders;
    if (auto s = veq::config::SaveConfig(cfg); !s) return s.error().message();
    if (auto s = veq::install::SyncBaits(cfg); !s) return s.error().message();
    if (auto s = veq::winsec::EnsureFileSystemAudit(); !s) return s.error().message();
    auto st = veq::config::LoadState();
    if (!st) return st.error().message();
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired")
          if (auto h = veq::platform::HostPath(f.Path)) baits.push_back(*h);
    if (baits.empty()) return "no audited bait was planted";

    if (auto e = veq::bench::StartConsoleService(proc, program); !e.empty()) return e;
    drain_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto line = proc.ReadLine(200ms);
        if (!line) continue;
        auto at = line->find(" timing of pid ");
        if (at == std::string::npos) continue;
        auto roadAt = line->rfind(' ', at - 1);
        std::string road = line->substr(roadAt == std::string::npos ? 0 : roadAt + 1, at - roadAt - 1);
        std::uint32_t pid = 0;
        std::from_chars(line->data() + at + 15, line->data() + line->size(), pid);
        auto t = parseTiming(*line);
        std::lock_guard lock(mu_);
        timings_[{road, pid}] = std::move(t);
      }
    });
    return {};
  }

  std::mutex mu_;
  std::map<std::pair<std::string, std::uint32_t>, std::map<std::string, std::int64_t>> timings_;
  std::jthread drain_;  // keeps the console output flowing; stopped before the service goes
};

// The person's reader programs: one copy per reader (hard links of one copy).
class Readers {
 public:
  Readers() {
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::all);
    std::filesystem::copy_file(VEQ_PROC_CHILD, dir_ + "/reader", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(dir_ + "/reader", std::filesystem::perms::owner_all |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::group_exec |
                                                       std::filesystem::perms::others_read |
                                                       std::filesystem::perms::others_exec);
  }
  ~Readers() { veq::testing::RemoveTree(dir_); }
  // Starts a fresh reader of the file as the person; false when it did not start. Each is in a
  // folder of its own: a catch's look at what its program left beside it then finds one file, not
  // every reader the bench made before (links to one file, each link making them all look new).
  bool start(ChildProcess& c, const std::string& file) {
    const int n = next_++;
    std::string prog = fmt::format("{}/{}/reader-{}", dir_, n, n);
    std::error_code ec;
    std::filesystem::create_directory(fmt::format("{}/{}", dir_, n), ec);
    if (!ec) std::filesystem::create_hard_link(dir_ + "/reader", prog, ec);
    if (ec) return false;
    return c.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", prog, "opener", file}) &&
           c.ReadLine(30s).has_value();
  }

 private:
  std::string dir_ = fmt::format("/tmp/veq-bench-readers-{}", ::getpid());
  int next_ = 0;
};

// "read <t0> <t1> <bytes>": the open's call and return (monotonic ns) and the bytes read.
struct Read {
  std::int64_t t0 = 0, t1 = 0, n = -1;
};
std::optional<Read> parseRead(const std::optional<std::string>& line) {
  if (!line || !line->starts_with("read ")) return std::nullopt;
  std::istringstream in(line->substr(5));
  Read r;
  if (!(in >> r.t0 >> r.t1 >> r.n)) return std::nullopt;
  return r;
}

// Lets a frozen reader go: its stop, and the hold's frozen cgroup the service may have put it in
// meanwhile (the hold is made after the decision, so it can come after the freeze was seen).
void letGo(std::uint32_t pid) {
  (void)veq::procinfo::Resume(pid);  // one that ended meanwhile has nothing to let go
  std::string groups = ReadText("/proc/" + std::to_string(pid) + "/cgroup");
  auto at = groups.find("0::/");
  if (at == std::string::npos || groups.find("/veq-holds/", at) == std::string::npos) return;
  std::string rel = groups.substr(at + 3, groups.find('\n', at) - at - 3);
  std::istringstream mounts(ReadText("/proc/self/mountinfo"));
  for (std::string m; std::getline(mounts, m);) {
    if (m.find(" - cgroup2 ") == std::string::npos) continue;
    std::istringstream f(m);
    std::string field, point;
    for (int i = 0; i < 5 && f >> field; ++i) point = field;  // the fifth field is the mount point
    std::ofstream(point + rel + "/cgroup.freeze") << "0";
    return;
  }
}

// Waits (without sleeping) until the process is seen stopped; when, or 0 on timeout.
std::int64_t seenStopped(std::uint32_t pid, std::chrono::seconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (!veq::testing::ProcessStopped(pid))
    if (std::chrono::steady_clock::now() > deadline) return 0;
  return monoNs();
}

struct Machines {
  Service instant{true};
  Service eventLog{false};
  Readers readers;
};
Machines& machines() {
  static Machines m;
  return m;
}

// The floor watcher on a plain file of its own.
class Floor {
 public:
  Floor() {
    std::ofstream(file) << "passwords";
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::others_read | std::filesystem::perms::group_read);
    ok = proc.Start({VEQ_FLOOR_WATCHER, file}) && proc.ReadLine(10s) == "ready";
  }
  ~Floor() {
    proc.KillGroup();
    std::filesystem::remove(file);
  }
  // The next stop: pid, event and stop stamps.
  std::optional<std::array<std::int64_t, 3>> next() {
    auto line = proc.ReadLine(30s);
    if (!line || !line->starts_with("stopped ")) return std::nullopt;
    std::istringstream in(line->substr(8));
    std::array<std::int64_t, 3> v{};
    if (!(in >> v[0] >> v[1] >> v[2])) return std::nullopt;
    return v;
  }
  std::string file = fmt::format("/tmp/veq-bench-floor-{}.txt", ::getpid());
  ChildProcess proc;
  bool ok = false;
};

struct Freezes {
  Stages stages;
  std::vector<double> openToStop;  // us
  std::int64_t bytesBefore = 0;
  int trialsRead = 0;
  void count(const Read& r, std::int64_t stoppedAt) {
    if (r.t1 >= stoppedAt) return;  // its open returned only after the stop: it read nothing before it
    ++trialsRead;
    bytesBefore += std::max<std::int64_t>(r.n, 0);
  }
};

// One reader of a bait of the instant service: its stop stamps into f.
bool instantTrial(Machines& m, const std::string& bait, Freezes& f, ChildProcess* holder) {
  ChildProcess reader;
  if (!m.readers.start(reader, bait) || !reader.WriteLine("read")) return false;
  std::int64_t stopped = seenStopped(reader.pid(), 30s);
  if (stopped == 0) return false;
  auto t = m.instant.timingOf("instant", reader.pid(), 30s);
  if (!t) return false;
  letGo(reader.pid());
  if (holder) letGo(holder->pid());
  auto r = parseRead(reader.ReadLine(30s));
  if (!r) return false;
  for (const auto& [stage, at] : *t) f.stages.add(stage, static_cast<double>(at - r->t0) / 1e3);
  if (t->contains("stopped")) f.openToStop.push_back(static_cast<double>(t->at("stopped") - r->t0) / 1e3);
  f.count(*r, stopped);
  reader.KillGroup();
  return true;
}

void BM_InstantRoad(benchmark::State& state) {
  auto& m = machines();
  if (!m.instant.error.empty()) return state.SkipWithError(m.instant.error.c_str());
  Floor floor;
  if (!floor.ok) return state.SkipWithError("the floor watcher did not start");
  // Warm-up, not counted: the guards are armed once a reader is frozen by the instant road.
  Freezes warm;
  for (int i = 0; i < 3; ++i)
    if (!instantTrial(m, m.instant.baits[0], warm, nullptr)) return state.SkipWithError("the baits are not guarded");
  Freezes ours, bare, second;
  int trial = 0;
  for (auto _ : state) {
    const std::string& bait = m.instant.baits[static_cast<std::size_t>(trial) % m.instant.baits.size()];
    // The floor, then ours, under the same load.
    {
      ChildProcess reader;
      if (!m.readers.start(reader, floor.file) || !reader.WriteLine("read"))
        return state.SkipWithError("a floor reader did not start");
      auto stop = floor.next();
      std::int64_t stopped = seenStopped(reader.pid(), 30s);
      if (!stop || stopped == 0) return state.SkipWithError("the floor did not stop its reader");
      letGo(reader.pid());
      auto r = parseRead(reader.ReadLine(30s));
      if (!r) return state.SkipWithError("a floor reader did not read");
      bare.stages.add("event", static_cast<double>((*stop)[1] - r->t0) / 1e3);
      bare.stages.add("stopped", static_cast<double>((*stop)[2] - r->t0) / 1e3);
      bare.openToStop.push_back(static_cast<double>((*stop)[2] - r->t0) / 1e3);
      bare.count(*r, stopped);
      reader.KillGroup();
    }
    if (trial % 10 == 9) {
      // A second reader while the first, frozen, holds the bait open.
      ChildProcess holder;
      if (!m.readers.start(holder, bait) || !holder.WriteLine("hold") || seenStopped(holder.pid(), 30s) == 0)
        return state.SkipWithError("the first reader was not frozen");
      if (!instantTrial(m, bait, second, &holder)) return state.SkipWithError("a second reader was not frozen");
      holder.KillGroup();
    } else if (!instantTrial(m, bait, ours, nullptr)) {
      return state.SkipWithError("a reader was not frozen");
    }
    state.SetIterationTime(1e-3);
    ++trial;
  }
  std::vector<double> all = ours.openToStop;
  all.insert(all.end(), second.openToStop.begin(), second.openToStop.end());
  double p50 = quantile(all, 0.5), floor50 = quantile(bare.openToStop, 0.5);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = quantile(all, 0.99);
  state.counters["floor_p50_us"] = floor50;
  state.counters["floor_p99_us"] = quantile(bare.openToStop, 0.99);
  state.counters["p50_ratio"] = floor50 > 0 ? p50 / floor50 : 0;
  state.counters["second_p50_us"] = quantile(second.openToStop, 0.5);
  state.counters["read_before_freeze"] = static_cast<double>(ours.bytesBefore + second.bytesBefore);
  state.counters["trials_read"] = ours.trialsRead + second.trialsRead;
  ours.stages.print(fmt::format("instant road over {} trials (ms from the open)", ours.openToStop.size()),
                    &bare.stages);
  second.stages.print(fmt::format("a second reader while the first is held, {} trials", second.openToStop.size()),
                      &bare.stages);
  fmt::print(stderr, "open to stopped: p50 {:.3f} ms, p99 {:.3f} ms; floor p50 {:.3f} ms, p99 {:.3f} ms; ratio {:.2f}\n",
             p50 / 1e3, quantile(all, 0.99) / 1e3, floor50 / 1e3, quantile(bare.openToStop, 0.99) / 1e3,
             floor50 > 0 ? p50 / floor50 : 0);
  fmt::print(stderr, "bytes read before the freeze: {} in {} trials (the floor: {} in {})\n",
             ours.bytesBefore + second.bytesBefore, ours.trialsRead + second.trialsRead, bare.bytesBefore,
             bare.trialsRead);
}

void BM_Burst(benchmark::State& state) {
  auto& m = machines();
  if (!m.instant.error.empty()) return state.SkipWithError(m.instant.error.c_str());
  const std::uint32_t svc = m.instant.proc.pid();
  double before = statusValue(svc, "Threads:").value_or(0), most = before;
  int frozen = 0, read = 0;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::vector<ChildProcess> readers(50);
    for (auto& r : readers)
      if (!m.readers.start(r, m.instant.baits[0])) return state.SkipWithError("a reader did not start");
    for (auto& r : readers) (void)r.WriteLine("read");
    std::vector<std::int64_t> stopped(readers.size(), 0);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
      all = true;
      for (std::size_t i = 0; i < readers.size(); ++i) {
        if (stopped[i] == 0 && veq::testing::ProcessStopped(readers[i].pid())) stopped[i] = monoNs();
        all = all && stopped[i] != 0;
      }
      most = std::max(most, statusValue(svc, "Threads:").value_or(0));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (stopped[i] == 0) continue;
      ++frozen;
      letGo(readers[i].pid());
      if (auto r = parseRead(readers[i].ReadLine(30s)); r && r->t1 < stopped[i]) {
        ++read;
        bytes += std::max<std::int64_t>(r->n, 0);
      }
    }
    state.SetIterationTime(1e-3);
  }
  state.counters["frozen"] = frozen;
  state.counters["read_before_freeze"] = static_cast<double>(bytes);
  state.counters["trials_read"] = read;
  state.counters["threads_at_rest"] = before;
  state.counters["threads_most"] = most;
  fmt::print(stderr, "50 readers at once: {} frozen, {} read {} bytes first; service threads {} at rest, {} at most\n",
             frozen, read, bytes, before, most);
}

void BM_EventLogRoad(benchmark::State& state) {
  auto& m = machines();
  if (!m.eventLog.error.empty()) return state.SkipWithError(m.eventLog.error.c_str());
  Freezes f;
  std::vector<double> toFrozen;  // ms, from the read's open to the service's freeze
  int n = 0;
  for (auto _ : state) {
    ChildProcess reader;
    const std::string& bait = m.eventLog.baits[static_cast<std::size_t>(n++) % m.eventLog.baits.size()];
    if (!m.readers.start(reader, bait) || !reader.WriteLine("read")) return state.SkipWithError("a reader did not start");
    std::int64_t stopped = seenStopped(reader.pid(), 30s);
    if (stopped == 0) return state.SkipWithError("a reader was not frozen in 30 s");
    auto t = m.eventLog.timingOf("event-log", reader.pid(), 30s);
    std::optional<std::string> line;
    for (int i = 0; i < 15 && !line; ++i) {  // the hold may come after a let-go
      letGo(reader.pid());
      line = reader.ReadLine(2s);
    }
    auto r = parseRead(line);
    if (!r || !t) return state.SkipWithError("a reader's read or its timing is missing");
    for (const auto& [stage, at] : *t) f.stages.add(stage, static_cast<double>(at - r->t0) / 1e3);
    std::int64_t frozenAt = t->contains("frozen") ? t->at("frozen") : stopped;
    toFrozen.push_back(static_cast<double>(frozenAt - r->t0) / 1e6);
    state.SetIterationTime(toFrozen.back() / 1e3);
    reader.KillGroup();
  }
  state.counters["p50_ms"] = quantile(toFrozen, 0.5);
  state.counters["p99_ms"] = quantile(toFrozen, 0.99);
  state.counters["reads"] = static_cast<double>(toFrozen.size());
  f.stages.print(fmt::format("event-log road over {} reads (ms from the read's open)", toFrozen.size()), nullptr);
  fmt::print(stderr, "read to frozen: p50 {:.2f} ms, p99 {:.2f} ms\n", quantile(toFrozen, 0.5),
             quantile(toFrozen, 0.99));
}

void BM_AtRest(benchmark::State& state) {
  auto& m = machines();
  if (!m.instant.error.empty()) return state.SkipWithError(m.instant.error.c_str());
  const std::uint32_t svc = m.instant.proc.pid();
  std::this_thread::sleep_for(5s);  // the freezes' own work settles first
  double cpu = 0, rss = 0, threads = 0, starts = 0, fileRss = 0, anonRss = 0, pss = 0, priv = 0;
  for (auto _ : state) {
    auto before = CpuSeconds(svc);
    auto startsBefore = machineProcessStarts();
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.restSeconds));
    auto after = CpuSeconds(svc);
    auto startsAfter = machineProcessStarts();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!before || !after) return state.SkipWithError("the service's CPU time is not readable");
    cpu = *after - *before;
    if (startsBefore && startsAfter) starts = (*startsAfter - *startsBefore) / wall;
    rss = statusValue(svc, "VmRSS:").value_or(0) / 1024;
    threads = statusValue(svc, "Threads:").value_or(0);
    // Beside it: the program's and its libraries' pages (shared with every process that maps
    // them) against its own, and the share of the shared pages that is this process's.
    fileRss = statusValue(svc, "RssFile:").value_or(0) / 1024;
    anonRss = statusValue(svc, "RssAnon:").value_or(0) / 1024;
    const std::string rollup = "/proc/" + std::to_string(svc) + "/smaps_rollup";
    pss = fileValue(rollup, "Pss:").value_or(0) / 1024;
    priv = (fileValue(rollup, "Private_Clean:").value_or(0) + fileValue(rollup, "Private_Dirty:").value_or(0)) / 1024;
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100 * cpu / wall;
  }
  state.counters["rss_MiB"] = rss;
  state.counters["rss_file_MiB"] = fileRss;
  state.counters["rss_anon_MiB"] = anonRss;
  state.counters["pss_MiB"] = pss;
  state.counters["private_MiB"] = priv;
  state.counters["threads"] = threads;
  state.counters["machine_starts_per_s"] = starts;
  fmt::print(stderr,
             "at rest with instant freeze on, over {} s: CPU {:.2f} s ({:.3f}%), resident {:.1f} MiB (files {:.1f}, "
             "anonymous {:.1f}; proportional {:.1f}, private {:.1f}), {} threads; the machine started {:.0f} "
             "processes/s meanwhile\n",
             settings.restSeconds, cpu, 100 * cpu / settings.restSeconds, rss, fileRss, anonRss, pss, priv, threads,
             starts);
}

// What a process costs so far: CPU (seconds), resident and anonymous memory (MiB), threads.
struct Usage {
  double cpu = 0, rss = 0, anon = 0, threads = 0;
};
Usage usageOf(std::uint32_t pid) {
  Usage u;
  u.cpu = CpuSeconds(pid).value_or(0);
  u.rss = statusValue(pid, "VmRSS:").value_or(0) / 1024;
  u.anon = statusValue(pid, "RssAnon:").value_or(0) / 1024;
  u.threads = statusValue(pid, "Threads:").value_or(0);
  return u;
}

// Waits until the service used under 2 % of a CPU over a second (its work for what came before is
// done), for at most 10 s. On a busy machine the other process starts may keep it from settling:
// it is measured all the same, the service beside it showing what the machine alone cost.
void settle(std::uint32_t pid) {
  auto last = CpuSeconds(pid);
  (void)WaitFor(  // unsettled is measured as it is (above)
      [&] {
        std::this_thread::sleep_for(1s);
        auto now = CpuSeconds(pid);
        bool still = now && last && *now - *last < 0.02;
        last = now;
        return still;
      },
      10s);
}

// Starts `n` short processes one after another (each ends at once); false when one did not.
bool startShortProcesses(int n) {
  for (int i = 0; i < n; ++i) {
    ChildProcess p;
    if (!p.Start({"/bin/true"})) return false;
    if (p.Wait(30s) != 0) return false;
  }
  return true;
}

// The bare listener of process starts (bench/floor_starts.c), reading as often as the service's
// trace does in a busy stretch (every 100 ms): what hearing every start costs with none of our code.
class StartsFloor {
 public:
  StartsFloor() { ok = proc.Start({VEQ_FLOOR_STARTS, "100"}) && proc.ReadLine(10s) == "ready"; }
  ~StartsFloor() { proc.KillGroup(); }
  ChildProcess proc;
  bool ok = false;
};

// What the process starts cost: the CPU each process spent per process started on the machine.
struct StartsCost {
  double wall = 0;      // s
  double machine = 0;   // processes started on the machine meanwhile
  std::vector<double> perStartUs;  // one per pid asked for
};

// Starts settings.starts short processes; every process started on the machine meanwhile counts
// (each costs a listener the same), and so does a listener's work at rest.
std::optional<StartsCost> startsCost(const std::vector<std::uint32_t>& pids) {
  for (auto pid : pids) settle(pid);
  std::vector<double> before;
  for (auto pid : pids) before.push_back(CpuSeconds(pid).value_or(0));
  auto machineFrom = machineProcessStarts();
  auto t0 = std::chrono::steady_clock::now();
  if (!startShortProcesses(settings.starts)) return std::nullopt;
  StartsCost c;
  c.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (auto pid : pids) settle(pid);
  auto machineTo = machineProcessStarts();
  c.machine = machineFrom && machineTo ? *machineTo - *machineFrom : settings.starts;
  for (std::size_t i = 0; i < pids.size(); ++i)
    c.perStartUs.push_back(1e6 * (CpuSeconds(pids[i]).value_or(0) - before[i]) / c.machine);
  return c;
}

// The person's answer to every catch: `veq release` on the service's machine root.
bool releaseAll(const Service& s) {
  ChildProcess cli;
  if (::setenv("VEQ_MACHINE_ROOT", s.root.c_str(), 1) != 0 || !cli.Start({program, "release"})) return false;
  while (cli.ReadLine(30s)) {
  }
  auto code = cli.Wait(30s);
  return code && *code == 0;
}

// Waits until the service's record names the process as frozen (what a release undoes); false
// when it does not within 30 s.
bool onRecord(std::uint32_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    if (auto st = veq::config::LoadState())
      if (std::any_of(st->Frozen.begin(), st->Frozen.end(), [&](const auto& f) { return f.PID == pid; }))
        return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // a read of the record each time: not too often
  }
}

// A reader of a bait, frozen by the service and on its record; the caller releases it.
bool caught(Readers& readers, const std::string& bait, ChildProcess& reader) {
  return readers.start(reader, bait) && reader.WriteLine("read") && seenStopped(reader.pid(), 30s) != 0 &&
         onRecord(reader.pid());
}

// Releases until every reader has read (a release and the service's next look at its holds let a
// reader go; a busy machine may need another round).
bool released(Service& s, std::vector<ChildProcess>& readers) {
  std::vector<bool> done(readers.size(), false);
  for (int round = 0; round < 20; ++round) {
    if (!releaseAll(s)) return false;
    bool all = true;
    for (std::size_t i = 0; i < readers.size(); ++i) {
      if (!done[i]) done[i] = parseRead(readers[i].ReadLine(round == 0 ? 5s : 500ms)).has_value();
      all = all && done[i];
    }
    if (all) return true;
  }
  return false;
}

void BM_Soak(benchmark::State& state) {
  // Started one after the other; the environment left names the working service's machine root.
  Service idle(true);
  if (!idle.error.empty()) return state.SkipWithError(idle.error.c_str());
  Service worked(true);
  if (!worked.error.empty()) return state.SkipWithError(worked.error.c_str());
  StartsFloor floor;
  if (!floor.ok) return state.SkipWithError("the starts floor did not start");
  Readers readers;
  const std::uint32_t svc = worked.proc.pid(), other = idle.proc.pid();
  // Warm-up, not counted: the first catches arm the guards and load what a catch uses.
  for (int i = 0; i < 3; ++i) {
    std::vector<ChildProcess> one(1);
    if (!caught(readers, worked.baits[0], one[0]) || !released(worked, one))
      return state.SkipWithError("the baits are not guarded");
  }
  // A service gives the memory its work freed back once a minute: the figures at rest come after one.
  std::this_thread::sleep_for(kGiveBack);
  settle(svc);
  settle(other);

  for (auto _ : state) {
    const Usage before = usageOf(svc), idleBefore = usageOf(other);

    // Process starts: the CPU each service spends on them, beside the bare listener's.
    auto starts = startsCost({svc, other, floor.proc.pid()});
    if (!starts) return state.SkipWithError("a short process did not start");
    const double startsWall = starts->wall, machineStarts = starts->machine;
    const double perStartUs = starts->perStartUs[0], idlePerStartUs = starts->perStartUs[1];
    const Usage startsDone = usageOf(svc), idleStartsDone = usageOf(other);

    // Catches, each released by the person before the next.
    auto c0 = std::chrono::steady_clock::now();
    double cpuThen = startsDone.cpu;
    const int tenth = settings.catches >= 10 ? settings.catches / 10 : 0;
    for (int i = 0; i < settings.catches; ++i) {
      std::vector<ChildProcess> one(1);
      const std::string& bait = worked.baits[static_cast<std::size_t>(i) % worked.baits.size()];
      if (!caught(readers, bait, one[0])) return state.SkipWithError("a reader was not frozen");
      if (!released(worked, one)) return state.SkipWithError("a catch was not released");
      one[0].KillGroup();
      // Where the memory and the CPU go meanwhile: a line every tenth of the catches.
      if (tenth > 0 && (i + 1) % tenth == 0) {
        const Usage u = usageOf(svc);
        fmt::print(stderr,
                   "  after {:>5} catches: resident {:.1f} MiB, anonymous {:.1f} MiB, {} threads; service CPU "
                   "{:.3f} s a catch over the last {}\n",
                   i + 1, u.rss, u.anon, u.threads, (u.cpu - cpuThen) / tenth, tenth);
        cpuThen = u.cpu;
      }
    }
    double catchesWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    settle(svc);
    const Usage afterCatches = usageOf(svc), idleAfterCatches = usageOf(other);

    // Catches held at once: what each costs while it is held.
    std::vector<ChildProcess> held(static_cast<std::size_t>(settings.held));
    for (std::size_t i = 0; i < held.size(); ++i)
      if (!caught(readers, worked.baits[i % worked.baits.size()], held[i]))
        return state.SkipWithError("a held reader was not frozen");
    settle(svc);
    const Usage holding = usageOf(svc), idleHolding = usageOf(other);
    if (!released(worked, held)) return state.SkipWithError("the held catches were not released");
    for (auto& h : held) h.KillGroup();
    settle(svc);
    settle(other);
    const Usage after = usageOf(svc), idleAfter = usageOf(other);
    // A minute on, the service has given back what its work freed; but the incidents of the catches
    // of the last two minutes are still open for more reads of the same catch, each with its alert.
    std::this_thread::sleep_for(kGiveBack);
    settle(svc);
    const Usage rested = usageOf(svc), idleRested = usageOf(other);
    // Once every window is over, the next minute's upkeep lets the incidents go and gives back.
    std::this_thread::sleep_for(kIncidentWindow);
    settle(svc);
    const Usage windowsOver = usageOf(svc), idleWindowsOver = usageOf(other);

    state.SetIterationTime(startsWall + catchesWall);
    state.counters["start_cpu_us"] = perStartUs;
    state.counters["idle_start_cpu_us"] = idlePerStartUs;
    state.counters["floor_start_cpu_us"] = starts->perStartUs[2];
    state.counters["rss_before_MiB"] = before.rss;
    state.counters["rss_after_MiB"] = after.rss;
    state.counters["anon_before_MiB"] = before.anon;
    state.counters["anon_after_MiB"] = after.anon;
    state.counters["rss_rested_MiB"] = rested.rss;
    state.counters["anon_rested_MiB"] = rested.anon;
    state.counters["rss_windows_over_MiB"] = windowsOver.rss;
    state.counters["anon_windows_over_MiB"] = windowsOver.anon;
    state.counters["idle_rss_after_MiB"] = idleAfter.rss;
    state.counters["idle_anon_before_MiB"] = idleBefore.anon;
    state.counters["idle_anon_windows_over_MiB"] = idleWindowsOver.anon;
    state.counters["held_each_KiB"] =
        held.empty() ? 0 : 1024 * (holding.rss - afterCatches.rss) / static_cast<double>(held.size());
    const double catchCpu = settings.catches > 0 ? (afterCatches.cpu - startsDone.cpu) / settings.catches : 0;
    state.counters["catch_cpu_s"] = catchCpu;

    fmt::print(stderr,
               "process starts: {} of ours, {:.0f} on the machine in {:.1f} s; service CPU per start {:.1f} us "
               "(the idle one {:.1f} us, the bare listener {:.1f} us)\n",
               settings.starts, machineStarts, startsWall, perStartUs, idlePerStartUs, starts->perStartUs[2]);
    fmt::print(stderr,
               "catches: {} caught and released in {:.1f} s, service CPU {:.3f} s a catch; {} held at once: "
               "{:+.1f} KiB resident each\n",
               settings.catches, catchesWall, catchCpu, held.size(),
               held.empty() ? 0 : 1024 * (holding.rss - afterCatches.rss) / static_cast<double>(held.size()));
    fmt::print(stderr,
               "  a minute on: {} s after the last release, with the catches of the last {} s still in their "
               "incident window; windows over: {} s after it\n",
               std::chrono::seconds(kGiveBack).count(), std::chrono::seconds(kIncidentWindow).count(),
               std::chrono::seconds(kGiveBack + kIncidentWindow).count());
    fmt::print(stderr, "  {:<26} {:>10} {:>10} {:>10} {:>10} {:>10} {:>12} {:>13}\n", "", "before", "starts",
               "catches", "holding", "after", "a minute on", "windows over");
    auto row = [&](const char* name, double Usage::*f, const std::array<const Usage*, 7>& at) {
      fmt::print(stderr, "  {:<26} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>10.1f} {:>12.1f} {:>13.1f}\n", name,
                 at[0]->*f, at[1]->*f, at[2]->*f, at[3]->*f, at[4]->*f, at[5]->*f, at[6]->*f);
    };
    const std::array<const Usage*, 7> worker = {&before, &startsDone, &afterCatches, &holding,
                                                &after,  &rested,     &windowsOver};
    const std::array<const Usage*, 7> beside = {&idleBefore, &idleStartsDone, &idleAfterCatches, &idleHolding,
                                                &idleAfter,  &idleRested,     &idleWindowsOver};
    row("resident MiB", &Usage::rss, worker);
    row("anonymous MiB", &Usage::anon, worker);
    row("threads", &Usage::threads, worker);
    row("CPU s (since it started)", &Usage::cpu, worker);
    row("idle: resident MiB", &Usage::rss, beside);
    row("idle: anonymous MiB", &Usage::anon, beside);
    row("idle: threads", &Usage::threads, beside);
    row("idle: CPU s", &Usage::cpu, beside);
  }
}

void BM_Starts(benchmark::State& state) {
  Service svc(true);
  if (!svc.error.empty()) return state.SkipWithError(svc.error.c_str());
  StartsFloor floor;
  if (!floor.ok) return state.SkipWithError("the starts floor did not start");
  for (auto _ : state) {
    auto c = startsCost({svc.proc.pid(), floor.proc.pid()});
    if (!c) return state.SkipWithError("a short process did not start");
    state.SetIterationTime(c->wall);
    state.counters["start_cpu_us"] = c->perStartUs[0];
    state.counters["floor_start_cpu_us"] = c->perStartUs[1];
    fmt::print(stderr,
               "process starts: {} of ours, {:.0f} on the machine in {:.1f} s; service CPU per start {:.1f} us, "
               "the bare listener {:.1f} us\n",
               settings.starts, c->machine, c->wall, c->perStartUs[0], c->perStartUs[1]);
  }
}

// A network namespace of the bench's own behind a veth pair: 198.18.x.1 here, 198.18.x.2 there,
// and every address of 198.19.x.0/24 is that namespace's own, so one server there answers
// connections to any of them. Nothing leaves this machine.
class TrafficNet {
 public:
  TrafficNet() {
    const int x = static_cast<int>(::getpid() % 250) + 1;
    tag_ = fmt::format("{}", ::getpid() % 100000);
    name_ = "veq-soak-" + tag_;
    near_ = fmt::format("198.18.{}.1", x);
    far_ = fmt::format("198.18.{}.2", x);
    net_ = fmt::format("198.19.{}", x);
    const std::string a = "vqs" + tag_ + "a", b = "vqs" + tag_ + "b";
    ok = ip({"netns", "add", name_}) && ip({"link", "add", a, "type", "veth", "peer", "name", b}) &&
         ip({"link", "set", b, "netns", name_}) && ip({"addr", "add", near_ + "/30", "dev", a}) &&
         ip({"link", "set", a, "up"}) && ip({"-n", name_, "addr", "add", far_ + "/30", "dev", b}) &&
         ip({"-n", name_, "link", "set", b, "up"}) && ip({"-n", name_, "link", "set", "lo", "up"}) &&
         ip({"-n", name_, "route", "add", "local", net_ + ".0/24", "dev", "lo"}) &&
         ip({"route", "add", net_ + ".0/24", "via", far_});
  }
  ~TrafficNet() {
    (void)ip({"link", "del", "vqs" + tag_ + "a"});  // takes its peer and the route with it
    (void)ip({"netns", "del", name_});  // one half made (a failed start) has nothing more to undo
  }
  // Runs a program inside the namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", name_});
    return argv;
  }
  const std::string& net() const { return net_; }
  bool ok = false;

 private:
  static bool ip(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/sbin/ip");
    ChildProcess c;
    if (!c.Start(args)) return false;
    auto rc = c.Wait(30s);
    return rc && *rc == 0;
  }
  std::string tag_, name_, near_, far_, net_;
};

// "made <n> failed <n>" of a talking program.
std::optional<std::pair<long, long>> talkCounts(const std::optional<std::string>& line) {
  long made = 0, failed = 0;
  if (!line || std::sscanf(line->c_str(), "made %ld failed %ld", &made, &failed) != 2) return std::nullopt;
  return std::make_pair(made, failed);
}

void BM_NetSoak(benchmark::State& state) {
  // The floor first; the environment left names the recording service's machine root.
  Service floor(true, false);
  if (!floor.error.empty()) return state.SkipWithError(floor.error.c_str());
  Service worked(true, true);
  if (!worked.error.empty()) return state.SkipWithError(worked.error.c_str());
  TrafficNet net;
  if (!net.ok) return state.SkipWithError("this machine can't make a network namespace with a veth pair");
  ChildProcess server;
  if (!server.Start(net.inside({VEQ_PROC_CHILD, "serve", "80", "443", "8080", "8443"})) ||
      server.ReadLine(30s) != "listening")
    return state.SkipWithError("the server in the namespace did not start");
  const std::string ports = "80,443,8080,8443";
  const std::uint32_t svc = worked.proc.pid(), other = floor.proc.pid();
  std::this_thread::sleep_for(kGiveBack);  // past their start's own work
  settle(svc);
  settle(other);

  for (auto _ : state) {
    const Usage before = usageOf(svc), floorBefore = usageOf(other);
    std::vector<ChildProcess> programs(static_cast<std::size_t>(settings.netPrograms));
    for (auto& p : programs)
      if (!p.Start({VEQ_PROC_CHILD, "talk", net.net(), ports, std::to_string(settings.netRate), "0"}) ||
          p.ReadLine(30s) != "talking")
        return state.SkipWithError("a talking program did not start");

    fmt::print(stderr, "  {:>6} {:>12} {:>12} {:>10}   {:>12} {:>12} {:>10}   {:>12} {:>8}\n", "s", "record on:",
               "anonymous", "CPU %", "record off:", "anonymous", "CPU %", "connections", "failed");
    fmt::print(stderr, "  {:>6} {:>12} {:>12} {:>10}   {:>12} {:>12} {:>10}   {:>12} {:>8}\n", "", "resident MiB",
               "MiB", "", "resident MiB", "MiB", "", "", "");
    Usage last = before, floorLast = floorBefore;
    auto lastAt = std::chrono::steady_clock::now();
    long shortsMade = 0, shortsFailed = 0;
    auto row = [&](double at, long made, long failed) {
      const Usage u = usageOf(svc), f = usageOf(other);
      auto now = std::chrono::steady_clock::now();
      double wall = std::chrono::duration<double>(now - lastAt).count();
      fmt::print(stderr, "  {:>6.0f} {:>12.1f} {:>12.1f} {:>10.2f}   {:>12.1f} {:>12.1f} {:>10.2f}   {:>12} {:>8}\n", at,
                 u.rss, u.anon, 100 * (u.cpu - last.cpu) / wall, f.rss, f.anon, 100 * (f.cpu - floorLast.cpu) / wall,
                 made, failed);
      last = u, floorLast = f, lastAt = now;
    };
    row(0, 0, 0);
    // Every second the short processes, one after the other; a row every tenth of the run (at
    // least every minute).
    const auto t0 = std::chrono::steady_clock::now();
    const auto every = std::chrono::seconds(std::max(60, std::min(600, settings.netSeconds / 10)));
    auto nextRow = t0 + every;
    auto counted = [&](long& made, long& failed) {
      made = shortsMade, failed = shortsFailed;
      for (auto& p : programs) {
        if (!p.WriteLine("count")) continue;
        if (auto c = talkCounts(p.ReadLine(30s))) made += c->first, failed += c->second;
      }
    };
    for (int s = 0; s < settings.netSeconds; ++s) {
      for (int i = 0; i < settings.netShorts; ++i) {
        ChildProcess p;
        if (!p.Start({VEQ_PROC_CHILD, "talk", net.net(), ports, "1", "1"}) || p.ReadLine(30s) != "talking")
          return state.SkipWithError("a short process did not start");
        auto c = talkCounts(p.ReadLine(30s));
        (void)p.Wait(30s);
        if (c) shortsMade += c->first, shortsFailed += c->second;
        else ++shortsFailed;
      }
      std::this_thread::sleep_until(t0 + std::chrono::seconds(s + 1));
      if (std::chrono::steady_clock::now() >= nextRow) {
        nextRow += every;
        long made = 0, failed = 0;
        counted(made, failed);
        row(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), made, failed);
      }
    }
    long made = 0, failed = 0;
    counted(made, failed);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Usage during = usageOf(svc), floorDuring = usageOf(other);
    for (auto& p : programs) (void)p.WriteLine("eof"), (void)p.Wait(30s), p.KillGroup();
    settle(svc);
    settle(other);
    const Usage after = usageOf(svc), floorAfter = usageOf(other);
    row(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), made, failed);

    state.SetIterationTime(wall);
    state.counters["connections"] = static_cast<double>(made);
    state.counters["failed"] = static_cast<double>(failed);
    state.counters["cpu_pct"] = 100 * (during.cpu - before.cpu) / wall;
    state.counters["floor_cpu_pct"] = 100 * (floorDuring.cpu - floorBefore.cpu) / wall;
    state.counters["anon_before_MiB"] = before.anon;
    state.counters["anon_after_MiB"] = after.anon;
    state.counters["floor_anon_after_MiB"] = floorAfter.anon;
    state.counters["rss_after_MiB"] = after.rss;
    state.counters["floor_rss_after_MiB"] = floorAfter.rss;
    fmt::print(stderr,
               "{} connections in {:.0f} s ({:.1f} a second, {} failed) from {} programs at {} a second and {} "
               "short processes a second\n",
               made, wall, static_cast<double>(made) / wall, failed, settings.netPrograms, settings.netRate,
               settings.netShorts);
    fmt::print(stderr,
               "record on:  CPU {:.3f} % over the run; anonymous {:.1f} -> {:.1f} MiB, resident {:.1f} -> {:.1f} MiB\n"
               "record off: CPU {:.3f} % over the run; anonymous {:.1f} -> {:.1f} MiB, resident {:.1f} -> {:.1f} MiB\n"
               "the record's share: {:+.1f} MiB anonymous, {:+.3f} % CPU\n",
               100 * (during.cpu - before.cpu) / wall, before.anon, after.anon, before.rss, after.rss,
               100 * (floorDuring.cpu - floorBefore.cpu) / wall, floorBefore.anon, floorAfter.anon, floorBefore.rss,
               floorAfter.rss, (after.anon - before.anon) - (floorAfter.anon - floorBefore.anon),
               100 * ((during.cpu - before.cpu) - (floorDuring.cpu - floorBefore.cpu)) / wall);
  }
}

}  // namespace

int main(int argc, char** argv) {
  struct Flag {
    const char* name;
    const char* env;
    int* value;
  };
  const Flag flags[] = {{"--trials=", "VEQ_BENCH_TRIALS", &settings.trials},
                        {"--reads=", "VEQ_BENCH_READS", &settings.reads},
                        {"--rest-seconds=", "VEQ_BENCH_REST_SECONDS", &settings.restSeconds},
                        {"--starts=", "VEQ_BENCH_STARTS", &settings.starts},
                        {"--catches=", "VEQ_BENCH_CATCHES", &settings.catches},
                        {"--held=", "VEQ_BENCH_HELD", &settings.held},
                        {"--net-seconds=", "VEQ_BENCH_NET_SECONDS", &settings.netSeconds},
                        {"--net-programs=", "VEQ_BENCH_NET_PROGRAMS", &settings.netPrograms},
                        {"--net-rate=", "VEQ_BENCH_NET_RATE", &settings.netRate},
                        {"--net-shorts=", "VEQ_BENCH_NET_SHORTS", &settings.netShorts}};
  for (const auto& f : flags)
    if (const char* e = std::getenv(f.env))
      if (auto v = positive(e)) *f.value = *v;
  if (const char* e = std::getenv("VEQ_BENCH_VEQ"); e && *e) program = e;
  // Our own flags first; the rest go to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--veq=") && a.size() > 6) {
      program = std::string(a.substr(6));
      continue;
    }
    const Flag* flag = nullptr;
    for (const auto& f : flags)
      if (a.starts_with(f.name)) flag = &f;
    if (!flag) {
      rest.push_back(argv[i]);
      continue;
    }
    auto v = positive(a.substr(a.find('=') + 1));
    if (!v) {
      fmt::print(stderr, "{}: not a positive whole number\n", a);
      return 2;
    }
    *flag->value = *v;
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("InstantRoad", BM_InstantRoad)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(settings.trials);
  benchmark::RegisterBenchmark("Burst", BM_Burst)->UseManualTime()->Iterations(1);
  benchmark::RegisterBenchmark("EventLogRoad", BM_EventLogRoad)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(settings.reads);
  benchmark::RegisterBenchmark("AtRest", BM_AtRest)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RegisterBenchmark("Starts", BM_Starts)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RegisterBenchmark("Soak", BM_Soak)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RegisterBenchmark("NetSoak", BM_NetSoak)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
