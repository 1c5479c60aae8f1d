// SuspendTree on a tree of 50 processes: the time from the call until every one is stopped; the
// stop of an opener held in its open, beside the kernel's own calls; on a crowded machine, the
// freeze of a small tree, one process list, the copies search, and the steps after a freeze with
// their process lists shared or not; the hold of a stopped opener.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/process.h"
#include "platform/testing/child_process.h"
#include "platform/testing/machine_root.h"
#include "procinfo/procinfo.h"
#include "procinfo/stops.h"

#include <cstdlib>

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

// The stop of a reader held in its open, the call alone, on a lone child that stays stopped (each
// stop after the first finds it stopped: the kernel's work is the same every time). Arg 0: the
// kernel's calls and none of our code (a pidfd, its signal, its close); 1: the platform's open and
// stop signal, without the look at the service's own line or the note; 2: SuspendHeld, as the
// service stops an opener, with the stops noted in a file of their own.
void BM_StopOpener(benchmark::State& state) {
  namespace pi = veq::procinfo;
  namespace pl = veq::platform;
  // A machine root of the bench's own, where the stops are noted; removed at the program's end.
  static const struct Root {
    std::string dir = veq::testing::MakeTempMachineRoot();
    Root() {
      setenv("VEQ_MACHINE_ROOT", dir.c_str(), 1);
      pl::ResetMachineCache();
      (void)pl::EnsureMachine();  // one that can't be made fails the note below, which says so
    }
    ~Root() { veq::testing::RemoveTree(dir); }
  } root;
  ChildProcess reader;
  if (!reader.Start({VEQ_PROC_CHILD, "tree", "1", "0"}) || !reader.ReadLine()) return state.SkipWithError("no reader");
  const std::uint32_t pid = reader.pid();
  const int mode = static_cast<int>(state.range(0));
  if (mode == 2 && !pi::NoteStopsIn("C:\\ProgramData\\stopped.txt", {})) return state.SkipWithError("cannot note stops");
  for (auto _ : state) {
    if (mode == 0) {
      if (!veq::testing::KernelStop(pid)) return state.SkipWithError("kernel stop failed");
    } else if (mode == 1) {
      auto h = pl::OpenProcess(pl::kProcessSuspendResume, pid);
      if (!h || !pl::NtSuspendHeldProcess(*h).ok()) return state.SkipWithError("stop failed");
    } else if (!pi::SuspendHeld(pid)) {
      return state.SkipWithError("SuspendHeld failed");
    }
  }
}
BENCHMARK(BM_StopOpener)
    ->ArgName("ours")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(20000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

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

// SuspendTree of a lone process on the crowded machine, as a reader without children is frozen.
void BM_SuspendTree1Crowded(benchmark::State& state) {
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  suspendTreeRounds(state, 0);
}
BENCHMARK(BM_SuspendTree1Crowded)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(5)->ReportAggregatesOnly(true);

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

// The reach of one freeze after the reader's tree is frozen, on the crowded machine, and the
// alert's process facts after it: the start chain, the copies of a starter and of the reader, the
// programs beside it, then the parent chain and tree for the alert. This process is the reader,
// its parent the starter. Arg 0: each step takes a list of its own; 1: the reach shares one
// list and the alert's facts take another; 2: all read one list.
void BM_FreezeReachCrowded(benchmark::State& state) {
  namespace pi = veq::procinfo;
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  const std::uint32_t self = veq::platform::CurrentProcessId();
  const std::string image = veq::platform::WinPathOf(std::filesystem::read_symlink("/proc/self/exe").string());
  const std::string starter = pi::ImagePath(pi::ParentPID(self)).value_or("");
  const auto window = std::chrono::seconds(60);
  const int mode = static_cast<int>(state.range(0));
  std::size_t found = 0;
  for (auto _ : state) {
    std::optional<pi::Snap> shared;
    if (mode > 0) shared = pi::Snapshot().value_or(pi::Snap{});
    auto chain = mode > 0 ? pi::Ancestors(*shared, self, 8) : pi::Ancestors(self, 8);
    auto copies = mode > 0 ? pi::RunningImage(*shared, starter) : pi::RunningImage(starter);
    auto readers = mode > 0 ? pi::RunningImage(*shared, image) : pi::RunningImage(image);
    auto beside = mode > 0 ? pi::Siblings(*shared, self, window) : pi::Siblings(self, window);
    pi::Snap own;
    if (mode < 2) own = pi::Snapshot().value_or(pi::Snap{});
    const pi::Snap& facts = mode < 2 ? own : *shared;
    auto parents = pi::ParentChain(facts, self, 4);
    auto tree = pi::Tree(facts, self);
    found = chain.size() + copies.size() + readers.size() + beside.size() + parents.size() + tree.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FreezeReachCrowded)
    ->ArgName("lists_shared")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The parent chain of one process (this one) on the crowded machine, as a decision asks for it
// (its verdict and its sweep exemption each ask). Arg 0: walked over a process list without names,
// taken for it; 1: read upwards one process at a time.
void BM_AncestorsCrowded(benchmark::State& state) {
  namespace pi = veq::procinfo;
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  const std::uint32_t self = veq::platform::CurrentProcessId();
  std::size_t found = 0;
  for (auto _ : state) {
    std::vector<pi::Ancestor> chain;
    if (state.range(0) == 0) {
      pi::Snap list;
      for (const auto& e : veq::platform::ProcessLineage().value_or(std::vector<veq::platform::ProcessEntry>{}))
        list[e.pid] = pi::Entry{e.pid, e.ppid, e.exeFile, e.createTime};
      chain = pi::Ancestors(list, self, 8);
    } else {
      chain = pi::Ancestors(self, 8);
    }
    found = chain.size();
    benchmark::DoNotOptimize(chain);
  }
  state.counters["ancestors"] = static_cast<double>(found);
}
BENCHMARK(BM_AncestorsCrowded)
    ->ArgName("upwards")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The connections of a caught tree (this process and its parent) on the crowded machine, as the
// alert's facts ask for them. Arg 0: the four whole tables, every process's descriptors looked
// through for each, then the tree's rows kept; 1: the tables of the tree's processes only.
void BM_ConnectionsCrowded(benchmark::State& state) {
  namespace pi = veq::procinfo;
  namespace pf = veq::platform;
  if (!crowd().ok) {
    state.SkipWithError("could not start the crowd");
    return;
  }
  const std::uint32_t self = pf::CurrentProcessId();
  const std::vector<std::uint32_t> tree{self, pi::ParentPID(self)};
  const bool treeOnly = state.range(0) == 1;
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    if (treeOnly) {
      found = pi::Connections(tree).size();
    } else {
      auto mine = [&](std::uint32_t pid) { return pid == tree[0] || pid == tree[1]; };
      for (int family : {pf::kAfInet, pf::kAfInet6}) {
        for (const auto& r : pf::GetExtendedTcpTable(family).value_or(std::vector<pf::TcpRow>{})) found += mine(r.pid);
        for (const auto& r : pf::GetExtendedUdpTable(family).value_or(std::vector<pf::UdpRow>{})) found += mine(r.pid);
      }
    }
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_ConnectionsCrowded)->ArgName("tree_only")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The hold of an opener stopped in its open, from the call until it is held (its release after,
// not counted): what the instant road waits for before it lets a frozen opener's open go.
void BM_HoldStopped(benchmark::State& state) {
  namespace pi = veq::procinfo;
  ChildProcess reader;
  if (!reader.Start({VEQ_PROC_CHILD, "tree", "1", "0"}) || !reader.ReadLine()) return state.SkipWithError("no reader");
  const std::uint32_t pid = reader.pid();
  const std::int64_t ct = pi::CreateTime(pid).value_or(0);
  if (!pi::SuspendHeld(pid)) return state.SkipWithError("the reader could not be stopped");
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!pi::HoldUnrecorded(pid, ct)) return state.SkipWithError("hold failed");
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    // A hold left in place would make the next one a look-up: the figure would be wrong.
    if (!pi::DropHolds(veq::Now().Add(std::chrono::hours(1)), [](const std::string&) { return false; }))
      return state.SkipWithError("the hold could not be let go");
  }
}
BENCHMARK(BM_HoldStopped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
