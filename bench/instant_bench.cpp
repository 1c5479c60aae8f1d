// What a guard costs an opener: a child process opens a file and says when its open() began and
// returned (monotonic clock), all in one run:
//   BareOpen        open() of a file nobody guards
//   GuardedOpen     open() of a guarded file whose guard lets it go at once (nobody suspected)
//   OpenToReport    from the child's open() call to the watcher's OnOpen naming it
//   OpenToStopped   from the child's open() call to its stop sent by the watcher's hold, beside
//                   the bare floor (bench/floor_watcher.c: permission event, SIGSTOP, allow; none
//                   of our code) on a file of its own, in turn in the same run. Arg 0 holds with
//                   the plain suspend (which looks for the stop), 1 with the held opener's (which
//                   only sends it).
// Each reports the median of its samples as "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "instant/instant.h"
#include "platform/machine.h"
#include "platform/process.h"
#include "procinfo/procinfo.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::WaitFor;

constexpr char kGuarded[] = "C:\\bait.txt";
constexpr char kPlain[] = "C:\\plain.txt";

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A machine root of its own for the whole run, with the two files.
struct Machine {
  std::string root = veq::testing::MakeTempMachineRoot();
  Machine() {
    setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    veq::platform::ResetMachineCache();
    (void)veq::platform::EnsureMachine();  // a failure shows as the child's failed open
    for (const auto* f : {kGuarded, kPlain})
      if (auto h = veq::platform::HostPath(f)) std::ofstream(*h) << "bait";
  }
  ~Machine() { veq::testing::RemoveTree(root); }
};
Machine& machine() {
  static Machine m;
  return m;
}

struct Opened {
  std::int64_t t0 = 0;
  std::int64_t t1 = 0;
};

class Opener {
 public:
  explicit Opener(const char* winPath) {
    auto host = veq::platform::HostPath(winPath);
    ok_ = host && child_.Start({VEQ_PROC_CHILD, "opener", *host}) && child_.ReadLine().has_value();
  }
  bool ok() const { return ok_; }
  std::optional<Opened> Open() {
    if (!child_.WriteLine("open")) return std::nullopt;
    auto line = child_.ReadLine();
    if (!line || !line->starts_with("opened ") || !line->ends_with(" 1")) return std::nullopt;
    Opened o;
    const char* p = line->data() + 7;
    const char* end = line->data() + line->size();
    p = std::from_chars(p, end, o.t0).ptr + 1;
    std::from_chars(p, end, o.t1);
    return o;
  }

 private:
  ChildProcess child_;
  bool ok_ = false;
};

void finish(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
}

void BM_BareOpen(benchmark::State& state) {
  machine();
  Opener child(kPlain);
  if (!child.ok()) return state.SkipWithError("no opener child");
  std::vector<double> us;
  for (auto _ : state) {
    auto o = child.Open();
    if (!o) return state.SkipWithError("the open failed");
    state.SetIterationTime(static_cast<double>(o->t1 - o->t0) / 1e9);
    us.push_back(static_cast<double>(o->t1 - o->t0) / 1e3);
  }
  finish(state, us);
}

// Runs the watcher on the guarded file and opens it once per iteration, waiting for the report
// and the re-arm in between; measure picks the sample from the open and the report time.
template <class Measure>
void guardedRun(benchmark::State& state, Measure measure) {
  machine();
  Opener child(kGuarded);
  if (!child.ok()) return state.SkipWithError("no opener child");
  std::atomic<std::int64_t> reportedAt{0};
  veq::instant::Watcher w;
  w.OnOpen = [&](const std::string&, const veq::Time&, veq::instant::Intent, const veq::instant::Pids& p) {
    if (!p.empty()) reportedAt = monoNs();
  };
  w.Sync({kGuarded});
  std::vector<double> us;
  for (auto _ : state) {
    if (!WaitFor([&] { return w.Armed() == 1; })) return state.SkipWithError("the guard did not arm");
    reportedAt = 0;
    auto o = child.Open();
    if (!o) return state.SkipWithError("the open failed");
    if (!WaitFor([&] { return reportedAt.load() != 0; })) return state.SkipWithError("no report");
    double ns = measure(*o, reportedAt.load());
    state.SetIterationTime(ns / 1e9);
    us.push_back(ns / 1e3);
  }
  w.Stop();
  finish(state, us);
}

void BM_GuardedOpen(benchmark::State& state) {
  guardedRun(state, [](const Opened& o, std::int64_t) { return static_cast<double>(o.t1 - o.t0); });
}

void BM_OpenToReport(benchmark::State& state) {
  guardedRun(state, [](const Opened& o, std::int64_t reported) { return static_cast<double>(reported - o.t0); });
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

void BM_OpenToStopped(benchmark::State& state) {
  machine();
  const bool held = state.range(0) == 1;
  const std::string floorFile = fmt::format("/tmp/veq-bench-floor-{}.txt", veq::platform::CurrentProcessId());
  std::ofstream(floorFile) << "bait";
  ChildProcess floor;
  if (!floor.Start({VEQ_FLOOR_WATCHER, floorFile}) || floor.ReadLine() != "ready") {
    std::filesystem::remove(floorFile);
    return state.SkipWithError("the floor watcher did not start (root is needed)");
  }
  auto host = veq::platform::HostPath(kGuarded);
  std::mutex mu;
  std::map<std::uint32_t, std::int64_t> stoppedAt;
  veq::instant::Watcher w;
  w.Self = veq::platform::CurrentProcessId();
  w.HoldNamedOpener = true;
  w.Suspect = [](const std::string&, const veq::instant::Pids&) { return 0u; };
  w.Hold = [&](const std::string&, std::uint32_t pid) {
    bool ok = held ? veq::procinfo::SuspendHeld(pid).has_value() : veq::procinfo::Suspend(pid).has_value();
    std::int64_t at = monoNs();
    std::lock_guard lock(mu);
    stoppedAt[pid] = at;
    return ok;
  };
  w.Let = [](const std::string&, std::uint32_t) {};  // the trial resumes it once seen stopped
  w.Sync({kGuarded});
  std::vector<double> ours, bare;
  // One opener child per trial and road: a stopped child is resumed, then ends.
  auto open = [&](const std::string& path) -> std::optional<std::pair<std::uint32_t, Opened>> {
    ChildProcess c;
    if (!c.Start({VEQ_PROC_CHILD, "opener", path}) || !c.ReadLine() || !c.WriteLine("open")) return std::nullopt;
    if (!WaitFor([&] { return veq::testing::ProcessStopped(c.pid()); }, 30s)) return std::nullopt;
    // A failed resume shows as no "opened" line below, and the trial is dropped.
    (void)veq::procinfo::Resume(c.pid());
    auto line = c.ReadLine(30s);
    if (!line || !line->starts_with("opened ")) return std::nullopt;
    Opened o;
    const char* p = line->data() + 7;
    const char* end = line->data() + line->size();
    p = std::from_chars(p, end, o.t0).ptr + 1;
    std::from_chars(p, end, o.t1);
    return std::make_pair(c.pid(), o);
  };
  for (auto _ : state) {
    auto f = open(floorFile);
    auto stop = floor.ReadLine(30s);
    std::int64_t fe = 0, fs = 0;
    if (!f || !stop || std::sscanf(stop->c_str(), "stopped %*d %ld %ld", &fe, &fs) != 2)
      return state.SkipWithError("the floor did not stop its opener");
    bare.push_back(static_cast<double>(fs - f->second.t0) / 1e3);
    if (!WaitFor([&] { return w.Armed() == 1; })) return state.SkipWithError("the guard did not arm");
    auto g = open(*host);
    if (!g) return state.SkipWithError("the guard did not stop its opener");
    std::lock_guard lock(mu);
    if (!stoppedAt.contains(g->first)) return state.SkipWithError("no hold of the opener");
    ours.push_back(static_cast<double>(stoppedAt[g->first] - g->second.t0) / 1e3);
    state.SetIterationTime(1e-3);
  }
  w.Stop();
  floor.KillGroup();
  std::filesystem::remove(floorFile);
  state.counters["p50_us"] = quantile(ours, 0.5);
  state.counters["p99_us"] = quantile(ours, 0.99);
  state.counters["floor_p50_us"] = quantile(bare, 0.5);
  state.counters["floor_p99_us"] = quantile(bare, 0.99);
  state.counters["ratio_p50"] = quantile(bare, 0.5) > 0 ? quantile(ours, 0.5) / quantile(bare, 0.5) : 0;
}

BENCHMARK(BM_BareOpen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_GuardedOpen)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);
BENCHMARK(BM_OpenToReport)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(60);
BENCHMARK(BM_OpenToStopped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
