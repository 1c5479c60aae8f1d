// SuspendTree on a tree of 50 processes: the time from the call until every one is stopped.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/machine.h"
#include "platform/testing/child_process.h"
#include "procinfo/procinfo.h"

namespace {

using veq::testing::ChildProcess;

// Starts a root with `children` children, then times SuspendTree from the call until every one
// of them is stopped; each round lets them all go again, untimed.
void suspendTreeRounds(benchmark::State& state, int children) {
  ChildProcess tree;
  const std::size_t all = static_cast<std::size_t>(children) + 1;
  if (!tree.Start({VEQ_PROC_CHILD, "tree", "1", std::to_string(children)})) {
    state.SkipWithError("could not start the process tree");
    return;
  }
  std::set<std::uint32_t> pids;
  for (std::size_t i = 0; i < all; ++i) {
    auto line = tree.ReadLine();
    if (!line) break;
    pids.insert(static_cast<std::uint32_t>(std::stoul(line->substr(5))));
  }
  if (pids.size() != all) {
    state.SkipWithError("the process tree did not get ready");
    return;
  }
  for (auto _ : state) {
    auto r = veq::procinfo::SuspendTree(tree.pid());
    for (std::uint32_t p : pids)
      while (!veq::testing::ProcessStopped(p)) {
      }
    state.PauseTiming();
    if (r.PIDs.size() != all) state.SkipWithError("not every process was suspended");
    for (std::uint32_t p : r.PIDs) (void)veq::procinfo::Resume(p);
    for (std::uint32_t p : pids)
      while (veq::testing::ProcessStopped(p)) {
      }
    state.ResumeTiming();
  }
}

// A root with 49 children: 50 processes.
void BM_SuspendTree50(benchmark::State& state) { suspendTreeRounds(state, 49); }
BENCHMARK(BM_SuspendTree50)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(9)->ReportAggregatesOnly(true);

// One process list of the whole machine: SuspendTree takes two.
void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(veq::procinfo::Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

// A machine with many processes, as a busy desktop has: 600 idle ones started once for the
// benchmarks below. The freeze of a small tree must not cost in proportion to them.
struct Crowd {
  ChildProcess root;
  bool ok = false;
  Crowd() {
    if (!root.Start({VEQ_PROC_CHILD, "tree", "1", "600"})) return;
    int n = 0;
    while (n < 601 && root.ReadLine()) ++n;
    ok = n == 601;
  }
};

Crowd& crowd() {
  static Crowd c;  // its whole group is killed at exit
  return c;
}

// SuspendTree of a root with two children on the crowded machine, from the call until all three
// are stopped.
void BM_SuspendTree3Crowded(benchmark::State& state) {
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  suspendTreeRounds(state, 2);
  state.counters["processes"] = static_cast<double>(veq::procinfo::Snapshot().value_or(veq::procinfo::Snap{}).size());
}
BENCHMARK(BM_SuspendTree3Crowded)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SnapshotCrowded(benchmark::State& state) {
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(veq::procinfo::Snapshot());
}
BENCHMARK(BM_SnapshotCrowded)->Unit(benchmark::kMillisecond);

// The running copies of one program (this one) on the crowded machine: a stealer's other copies
// are looked for this way after each freeze.
void BM_RunningImageCrowded(benchmark::State& state) {
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  const std::string image = veq::platform::WinPathOf(std::filesystem::read_symlink("/proc/self/exe").string());
  std::size_t found = 0;
  for (auto _ : state) found = veq::procinfo::RunningImage(image).size();
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_RunningImageCrowded)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
