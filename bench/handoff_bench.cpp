// What the service record's instant road costs a reader with the engine's answer steered to
// "freeze" (the child is a test reader), in this process: the real watcher and hand-off, instant
// freeze on. Each trial starts a fresh child that opens and reads a planted bait (monotonic clock,
// ns). The floor to hold it against is the bare kernel path of veq_bench_service, which runs
// beside the real service.
// Counters: p50_us and p99_us from the child's open() call to the reader stopped;
// read_before_freeze (bytes read before the freeze, summed over all trials: goal 0) and
// trials_read (trials where the open returned before the freeze).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "install/sync.h"
#include "people/people.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "service/service.h"

namespace {

using namespace std::chrono_literals;
using veq::testing::ChildProcess;
using veq::testing::WaitFor;

std::int64_t monoNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A machine root of its own for the whole run, with the default baits planted for alex.
struct Machine {
  std::string root = veq::testing::MakeTempMachineRoot();
  std::string bait;   // a planted, audited bait file (Windows path)
  Machine() {
    setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
    setenv("VEQ_EMPTY_IMAGE", "1", 1);
    veq::platform::ResetMachineCache();
    (void)veq::platform::EnsureMachine();  // a failure shows as a failed plant
    auto a = veq::platform::AddAccount("alex", 1000, false);
    if (!a) return;
    auto who = veq::people::Lookup(a->sid.str());
    if (!who) return;
    auto cfg = veq::install::RecommendedSettings(*who);
    cfg.InstantFreeze = true;
    if (!veq::config::SaveConfig(cfg) || !veq::install::SyncBaits(cfg)) return;
    auto st = veq::config::LoadState();
    if (!st) return;
    for (const auto& [id, b] : st->Baits)
      for (const auto& f : b.Files)
        if (f.Audit && bait.empty()) bait = f.Path;
  }
  ~Machine() { veq::testing::RemoveTree(root); }
};
Machine& machine() {
  static Machine m;
  return m;
}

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

struct Samples {
  std::vector<double> us;
  std::int64_t bytesBefore = 0;
  int trialsRead = 0;
  void add(const Read& r, std::int64_t frozenAt) {
    us.push_back(static_cast<double>(frozenAt - r.t0) / 1e3);
    if (r.t1 < frozenAt) {  // the open returned before the freeze: whatever it read counts
      ++trialsRead;
      bytesBefore += std::max<std::int64_t>(r.n, 0);
    }
  }
  double at(double q) {
    std::sort(us.begin(), us.end());
    return us.empty() ? 0 : us[std::min(us.size() - 1, static_cast<std::size_t>(q * static_cast<double>(us.size())))];
  }
  void report(benchmark::State& state) {
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["read_before_freeze"] = static_cast<double>(bytesBefore);
    state.counters["trials_read"] = trialsRead;
  }
};

// One trial: a fresh reader of the file; frozenAt is set by whoever stops it.
std::optional<Read> trial(const std::string& hostPath, const std::function<std::int64_t()>& frozenAt) {
  ChildProcess child;
  if (!child.Start({VEQ_PROC_CHILD, "opener", hostPath}) || !child.ReadLine()) return std::nullopt;
  if (!child.WriteLine("read")) return std::nullopt;
  if (!WaitFor([&] { return frozenAt() != 0 && veq::testing::ProcessStopped(child.pid()); }, 10s)) return std::nullopt;
  if (!veq::procinfo::Resume(child.pid())) return std::nullopt;
  return parseRead(child.ReadLine());
}

// The engine's answer steered (the reader is critical) and its full decision left out; the
// opener's stop is the service's own, timed.
struct Steer final : veq::service::InstantDecisions, veq::service::FullDecisions, veq::service::OpenerStop {
  explicit Steer(std::atomic<std::int64_t>& frozenAt) : frozenAt(frozenAt) {}
  std::atomic<std::int64_t>& frozenAt;
  veq::service::InstantDecisions* ownDecisions = nullptr;
  veq::service::FullDecisions* ownFull = nullptr;
  veq::service::OpenerStop* ownStop = nullptr;

  void tune(veq::service::HandoffDeps& d) {
    ownDecisions = &d.decisions.get();
    ownFull = &d.full.get();
    ownStop = &d.stop.get();
    d.decisions = *this;
    d.full = *this;
    d.stop = *this;
  }
  veq::engine::InstantAnswer decide(std::uint32_t, std::string_view, veq::detect::Op) override {
    return veq::engine::InstantAnswer{true, "the test reader is critical"};
  }
  veq::engine::rootList roots(std::uint32_t pid, std::int64_t ct) override { return ownDecisions->roots(pid, ct); }
  void handleOpen(std::uint32_t, std::string, veq::detect::Op, veq::Time, std::vector<std::uint32_t>) override {}
  void noteEvasion(std::uint32_t pid, const std::string& why) override { ownFull->noteEvasion(pid, why); }
  void handleAccess(veq::detect::Access a) override { ownFull->handleAccess(std::move(a)); }
  bool hold(std::uint32_t pid) override {
    bool held = ownStop->hold(pid);
    frozenAt = monoNs();
    return held;
  }
  void holdStopped(std::uint32_t pid, std::int64_t ct) override { ownStop->holdStopped(pid, ct); }
  void resume(std::uint32_t pid, std::int64_t ct) override { ownStop->resume(pid, ct); }
  bool stopped(std::uint32_t pid) override { return ownStop->stopped(pid); }
};

void BM_InstantFreeze(benchmark::State& state) {
  auto& m = machine();
  if (m.bait.empty()) return state.SkipWithError("no planted bait");
  std::atomic<std::int64_t> frozenAt{0};
  veq::service::Options o;
  Steer steer(frozenAt);
  o.tuneHandoff = [&](veq::service::HandoffDeps& d) { steer.tune(d); };
  veq::service::Server srv(true, std::move(o));
  std::stop_source ctx;
  std::jthread runner([&] { (void)srv.run(ctx.get_token(), nullptr); });  // a start failure shows below
  auto& w = srv.roles().watcher;
  auto armed = [&] { return w.Count() > 0 && w.Armed() == w.Count(); };
  auto host = veq::platform::HostPath(m.bait);
  if (!srv.waitReady(60s) || !WaitFor(armed, 60s)) {
    ctx.request_stop();
    return state.SkipWithError("the service did not guard the baits");
  }
  if (!host) {
    ctx.request_stop();
    return state.SkipWithError("no host path of the bait");
  }
  auto fail = [&](const char* why) {
    ctx.request_stop();
    state.SkipWithError(why);
  };
  Samples s;
  for (auto _ : state) {
    if (!WaitFor(armed, 10s)) return fail("the guard did not re-arm");
    frozenAt = 0;
    auto r = trial(*host, [&] { return frozenAt.load(); });
    if (!r) return fail("a trial failed");
    state.SetIterationTime(static_cast<double>(frozenAt - r->t0) / 1e9);
    s.add(*r, frozenAt);
  }
  ctx.request_stop();
  s.report(state);
}

BENCHMARK(BM_InstantFreeze)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace

BENCHMARK_MAIN();
