// SuspendTree on a tree of 50 processes: the time from the call until every one is stopped.
#include <benchmark/benchmark.h>

#include <set>

#include "platform/testing/child_process.h"
#include "procinfo/procinfo.h"

namespace {

using veq::testing::ChildProcess;

void BM_SuspendTree50(benchmark::State& state) {
  ChildProcess tree;
  // A root with 49 children: 50 processes.
  if (!tree.Start({VEQ_PROC_CHILD, "tree", "1", "49"})) {
    state.SkipWithError("could not start the process tree");
    return;
  }
  std::set<std::uint32_t> pids;
  for (int i = 0; i < 50; ++i) {
    auto line = tree.ReadLine();
    if (!line) break;
    pids.insert(static_cast<std::uint32_t>(std::stoul(line->substr(5))));
  }
  if (pids.size() != 50) {
    state.SkipWithError("the process tree did not get ready");
    return;
  }
  for (auto _ : state) {
    auto r = veq::procinfo::SuspendTree(tree.pid());
    for (std::uint32_t p : pids)
      while (!veq::testing::ProcessStopped(p)) {
      }
    state.PauseTiming();
    if (r.PIDs.size() != 50) state.SkipWithError("not every process was suspended");
    for (std::uint32_t p : r.PIDs) (void)veq::procinfo::Resume(p);
    for (std::uint32_t p : pids)
      while (veq::testing::ProcessStopped(p)) {
      }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SuspendTree50)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(9)->ReportAggregatesOnly(true);

// One process list of the whole machine: SuspendTree takes two.
void BM_Snapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(veq::procinfo::Snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
