// One classifier verdict with warm fakes: without ignore rules, and with 500 of them.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "classify/classify.h"
#include "classify/testing/fakes.h"

namespace {

using veq::classify::Bait;
using veq::classify::Classifier;
using veq::classify::testing::Fakes;
using veq::classify::testing::Signed;

const std::string kSys = "C:\\Windows\\System32\\";
const std::string kGame = "C:\\Users\\bob\\Downloads\\game.exe";
const std::string kPython = "C:\\Users\\bob\\AppData\\Local\\Programs\\Python\\Python312\\python.exe";

// explorer -> game.exe (unsigned, Downloads) -> cmd.exe -> python.exe (signed): the launcher walk
// runs to its end, so a verdict asks every function value it can.
Fakes Chain() {
  // The last argument of proc is the parent's pid, so 12 leads to 11, 10 and then 1.
  Fakes f;
  f.proc(1, "C:\\Windows\\explorer.exe").sign("C:\\Windows\\explorer.exe", "Microsoft Windows");
  // No sign call follows for this image, unlike the other three; that makes it the chain's
  // unsigned link.
  f.proc(10, kGame, kGame, 1);
  f.proc(11, kSys + "cmd.exe", "cmd.exe /c python x.py", 10).sign(kSys + "cmd.exe", "Microsoft Windows");
  f.proc(12, kPython, "python.exe x.py", 11).sign(kPython, "Python Software Foundation");
  return f;
}

// The four rule shapes take turns, so 500 rules are 375 path rules and 125 signer rules, each made
// distinct by its number. None fits kPython or its signer, so the verdict is not settled by a
// match here. Zero gives an empty list.
std::vector<veq::config::IgnoreRule> Rules(int n) {
  std::vector<veq::config::IgnoreRule> rules;
  for (int i = 0; i < n; ++i) {
    veq::config::IgnoreRule r;
    switch (i % 4) {
      case 0: r.Path = "C:\\Users\\*\\AppData\\Local\\Tool" + std::to_string(i) + "\\**\\tool.exe"; break;
      case 1: r.Path = "C:\\Program Files\\Vendor" + std::to_string(i) + "\\*.exe"; break;
      case 2: r.Signer = "Vendor " + std::to_string(i) + " Ltd"; break;
      case 3: r.Path = "D:\\games\\g" + std::to_string(i) + "?.exe"; r.Baits = {"chrome"}; break;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

// Fakes, rules and classifier are built once, outside the timed loop. The fakes are declared
// before the classifier and so outlive it.
void Verdict(benchmark::State& state, int rules) {
  Fakes f = Chain();
  Classifier c = f.build(Rules(rules));
  const veq::classify::Sig sig = Signed("Python Software Foundation");
  benchmark::DoNotOptimize(c.Final(kPython, 12, Bait{}, sig));  // warm the pattern cache
  for (auto _ : state) benchmark::DoNotOptimize(c.Final(kPython, 12, Bait{}, sig));
}

// Both wrappers share one chain and one question, so the gap between their times is the cost of
// the rules.
void BM_FinalVerdict(benchmark::State& state) { Verdict(state, 0); }
void BM_FinalVerdict500Rules(benchmark::State& state) { Verdict(state, 500); }

// Nine repetitions are reported only as aggregates such as the median, which one noisy run moves
// little.
BENCHMARK(BM_FinalVerdict)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_FinalVerdict500Rules)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
