// The service as a person's machine runs it, side by side in one run: a real `veq service run
// --console` process on a fresh machine root with every default bait planted for a person, instant
// freeze off.
//   AtRest          the service left alone once it listens (after 5 s for the start's own work):
//                   CPU time over the window (from its /proc stat, all threads, 10 ms ticks),
//                   resident memory at the end and its peak
//   EventLogFreeze  a fresh reader (the person's uid, not signed) reads a bait; from its read to the
//                   reader seen stopped (state T or a frozen cgroup, polled without sleeping): p50
//                   and p99 in ms over every read
// Flags (or environment): --rest-seconds=S (VEQ_BENCH_REST_SECONDS, default 60) and --reads=N
// (VEQ_BENCH_READS, default 200), so that a short run is possible.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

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

constexpr std::uint32_t kPersonUid = 1000;
constexpr double kTicksPerSecond = 100;  // /proc reports CPU time in USER_HZ, fixed at 100

struct Settings {
  int restSeconds = 60;
  int reads = 200;
};
Settings settings;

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

// The CPU time (user + system, every thread) a process has used so far, in seconds.
std::optional<double> cpuSeconds(std::uint32_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');  // the program name may hold spaces
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  if (!in) return std::nullopt;
  return (utime + stime) / kTicksPerSecond;
}

// A "Vm...:" line of /proc/<pid>/status, in MiB.
std::optional<double> memoryMiB(std::uint32_t pid, std::string_view key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with(key)) {
      std::istringstream in(line.substr(key.size()));
      double kb = 0;
      if (in >> kb) return kb / 1024;
    }
  return std::nullopt;
}

// A fresh machine root, the default baits planted for a person, and the service running on it.
struct Machine {
  std::string root = veq::testing::MakeTempMachineRoot();
  std::string bait;  // host path of a planted, audited bait
  std::string error;
  ChildProcess service;
  std::jthread drain;  // keeps the service's console output flowing; stopped before the service goes

  Machine() {
    if (auto why = start(); !why.empty()) error = why;
  }
  ~Machine() {
    drain = {};
    service.KillGroup();
    veq::testing::RemoveTree(root);
  }

  std::string start() {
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
    cfg.InstantFreeze = false;
    if (auto s = veq::config::SaveConfig(cfg); !s) return s.error().message();
    if (auto s = veq::install::SyncBaits(cfg); !s) return s.error().message();
    if (auto s = veq::winsec::EnsureFileSystemAudit(); !s) return s.error().message();
    auto st = veq::config::LoadState();
    if (!st) return st.error().message();
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && b.Status != "retired" && bait.empty())
          if (auto h = veq::platform::HostPath(f.Path)) bait = *h;
    if (bait.empty()) return "no audited bait was planted";

    if (!service.Start({VEQ_BINARY, "service", "run", "--console"})) return "the service did not start";
    bool listening = false;
    for (auto line = service.ReadLine(60s); line; line = service.ReadLine(60s))
      if (line->find("watching Security log for bait access") != std::string::npos) {
        listening = true;
        break;
      }
    if (!listening) return "the service did not reach its event-log watch";
    drain = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) (void)service.ReadLine(200ms);  // the echo is not needed
    });
    return {};
  }
};
Machine& machine() {
  static Machine m;
  return m;
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_AtRest(benchmark::State& state) {
  auto& m = machine();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  std::this_thread::sleep_for(5s);  // the start's own work settles first
  double cpu = 0, rss = 0, peak = 0;
  for (auto _ : state) {
    auto before = cpuSeconds(m.service.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(settings.restSeconds));
    auto after = cpuSeconds(m.service.pid());
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!before || !after) return state.SkipWithError("the service's CPU time is not readable");
    cpu = *after - *before;
    rss = memoryMiB(m.service.pid(), "VmRSS:").value_or(0);
    peak = memoryMiB(m.service.pid(), "VmHWM:").value_or(0);
    state.SetIterationTime(wall);
    state.counters["cpu_pct"] = 100 * cpu / wall;
  }
  state.counters["cpu_s"] = cpu;
  state.counters["rss_MiB"] = rss;
  state.counters["peak_rss_MiB"] = peak;
  fmt::print(stderr, "at rest over {} s: CPU {:.2f} s ({:.3f}%), resident {:.1f} MiB (peak {:.1f} MiB)\n",
             settings.restSeconds, cpu, 100 * cpu / settings.restSeconds, rss, peak);
}

void BM_EventLogFreeze(benchmark::State& state) {
  auto& m = machine();
  if (!m.error.empty()) return state.SkipWithError(m.error.c_str());
  std::vector<double> ms;
  for (auto _ : state) {
    ChildProcess reader;  // a person's program, neither root nor signed
    if (!reader.Start({"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", VEQ_PROC_CHILD,
                       "opener", m.bait}) ||
        !reader.ReadLine())
      return state.SkipWithError("a reader did not start");
    std::int64_t sent = monoNs();
    if (!reader.WriteLine("read")) return state.SkipWithError("a reader did not take its command");
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!veq::testing::ProcessStopped(reader.pid()))
      if (std::chrono::steady_clock::now() > deadline) return state.SkipWithError("a reader was not frozen in 30 s");
    std::int64_t frozenAt = monoNs();
    // Its own clock of the read, once let go; else the moment it was told to read.
    std::int64_t readAt = sent;
    if (veq::procinfo::Resume(reader.pid()))
      if (auto line = reader.ReadLine(2s); line && line->starts_with("read ")) {
        std::istringstream in(line->substr(5));
        std::int64_t t0 = 0;
        if (in >> t0 && t0 >= sent) readAt = t0;
      }
    double took = static_cast<double>(frozenAt - readAt) / 1e6;
    ms.push_back(took);
    state.SetIterationTime(took / 1e3);
  }
  state.counters["p50_ms"] = quantile(ms, 0.5);
  state.counters["p99_ms"] = quantile(ms, 0.99);
  state.counters["reads"] = static_cast<double>(ms.size());
  fmt::print(stderr, "read to frozen over {} reads: p50 {:.2f} ms, p99 {:.2f} ms\n", ms.size(),
             quantile(ms, 0.5), quantile(ms, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* e = std::getenv("VEQ_BENCH_REST_SECONDS"))
    if (auto v = positive(e)) settings.restSeconds = *v;
  if (const char* e = std::getenv("VEQ_BENCH_READS"))
    if (auto v = positive(e)) settings.reads = *v;
  // Our own flags first; the rest go to the benchmark library.
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rest-seconds=") || a.starts_with("--reads=")) {
      auto v = positive(a.substr(a.find('=') + 1));
      if (!v) {
        fmt::print(stderr, "{}: not a positive whole number\n", a);
        return 2;
      }
      (a.starts_with("--reads=") ? settings.reads : settings.restSeconds) = *v;
      continue;
    }
    rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RegisterBenchmark("AtRest", BM_AtRest)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
  benchmark::RegisterBenchmark("EventLogFreeze", BM_EventLogFreeze)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(settings.reads);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
