// What the engine costs a stealer's read before it is frozen: the access decision (HandleAccess of
// a plain read by an unsigned program in Downloads, with a warm fake host, from the call to the
// freeze request, the host's SuspendTree) and the instant road's decision (below). Each reports
// its median as "median_us".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "engine/testing/fake_host.h"
#include "platform/testing/machine_root.h"

namespace {

using veq::engine::testing::FakeClock;
using veq::engine::testing::FakeHost;
using veq::engine::testing::TestEngine;

constexpr char kSeed[] = R"(C:\Users\alex\Documents\seed.txt)";
constexpr char kStealer[] = R"(C:\Users\alex\Downloads\x.exe)";

// The state of one planted, audited bait: the seed phrase.
veq::config::State seedState() {
  veq::config::State state = veq::config::NewState();
  veq::config::BaitState b;
  b.ID = "seed-phrase";
  b.Name = "Seed phrase";
  b.Status = "ok";
  veq::config::BaitFile f;
  f.Path = kSeed;
  f.Audit = true;
  b.Files.push_back(f);
  state.Baits[b.ID] = b;
  return state;
}

// Warms the host, the classifier and the maps with 20 rounds, then times each iteration's round
// (one() gives its seconds) and reports the median as "median_us".
template <class Round>
void timeMedian(benchmark::State& st, Round& one) {
  for (int i = 0; i < 20; i++) (void)one();  // warm-up rounds are not counted
  std::vector<double> samples;
  for (auto _ : st) {
    double s = one();
    st.SetIterationTime(s);
    samples.push_back(s);
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) st.counters["median_us"] = samples[samples.size() / 2] * 1e6;
}

// A temporary machine root for one benchmark, removed when it ends (made first, so it goes last).
struct TempRoot {
  std::string path = veq::testing::MakeTempMachineRoot();
  TempRoot() { setenv("VEQ_MACHINE_ROOT", path.c_str(), 1); }
  ~TempRoot() { veq::testing::RemoveTree(path); }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
};

void AccessToFreeze(benchmark::State& st) {
  TempRoot root;
  FakeClock clock;
  FakeHost host(clock);
  veq::config::Config cfg;
  cfg.Responses["critical"] = {"freeze", "kill"};
  veq::config::State state = seedState();

  std::chrono::steady_clock::time_point frozenAt;
  host.OnSuspendTree([&](std::uint32_t) { frozenAt = std::chrono::steady_clock::now(); });
  TestEngine eng(host, clock);
  eng.Configure(cfg, state);

  std::uint32_t pid = 10000;
  auto one = [&] {
    pid++;
    host.Add({.pid = pid, .created = pid, .image = kStealer});
    veq::detect::Access a;
    a.Time = clock.Now();
    a.Op = veq::detect::Op::Read;
    a.Path = kSeed;
    a.PID = pid;
    a.Image = kStealer;
    auto start = std::chrono::steady_clock::now();
    eng.HandleAccess(a);
    host.Exit(pid);
    return std::chrono::duration<double>(frozenAt - start).count();
  };
  timeMedian(st, one);
}
BENCHMARK(AccessToFreeze)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The instant road's decision while the opener waits inside its open: DecideInstantOpWhy for the
// first open by an unknown unsigned program, with a warm fake host. Reports the median as
// "median_us".
void InstantDecision(benchmark::State& st) {
  TempRoot root;
  FakeClock clock;
  FakeHost host(clock);
  veq::config::Config cfg;
  cfg.InstantFreeze = true;
  cfg.Responses["critical"] = {"freeze", "kill"};
  veq::config::State state = seedState();
  TestEngine eng(host, clock);
  eng.Configure(cfg, state);

  std::uint32_t pid = 10000;
  auto one = [&] {
    pid++;
    host.Add({.pid = pid, .created = pid, .image = kStealer});
    auto start = std::chrono::steady_clock::now();
    auto answer = eng.DecideInstantOpWhy(pid, kSeed, veq::detect::Op::Read);
    auto end = std::chrono::steady_clock::now();
    if (!answer.freeze) st.SkipWithError(answer.why.c_str());
    host.Exit(pid);
    clock.Advance(std::chrono::minutes(3));  // the openers' claims and sweep records age out, as they do
    return std::chrono::duration<double>(end - start).count();
  };
  timeMedian(st, one);
}
BENCHMARK(InstantDecision)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
