// A first full bait sync: every default bait that fits planted for one person on a fresh machine.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <string>

#include "baits/availability.h"
#include "baits/catalog.h"
#include "config/config.h"
#include "install/sync.h"
#include "platform/account.h"
#include "platform/machine.h"
#include "platform/testing/machine_root.h"

namespace {

// Builds a new machine root on every call and hands its path back through `root`, which the caller
// must remove.
veq::config::Config freshMachine(std::string& root) {
  root = veq::testing::MakeTempMachineRoot();
  setenv("VEQ_MACHINE_ROOT", root.c_str(), 1);
  setenv("VEQ_EMPTY_IMAGE", "1", 1);
  // Must follow the setenv calls and precede EnsureMachine, so that a machine cached by an earlier
  // pass is not used for the new root.
  veq::platform::ResetMachineCache();
  (void)veq::platform::EnsureMachine();  // a failure shows as a failed sync
  auto a = veq::platform::AddAccount("alex", 1000, false);
  veq::config::Config cfg;
  auto& u = cfg.User;
  const std::string p = "C:\\Users\\alex";
  u.SID = a ? a->sid.str() : "";
  u.Name = "alex";
  u.Profile = p;
  u.Desktop = p + "\\Desktop";
  u.Documents = p + "\\Documents";
  u.Downloads = p + "\\Downloads";
  u.LocalAppData = p + "\\AppData\\Local";
  u.RoamingAppData = p + "\\AppData\\Roaming";
  std::set<std::string> ids;
  for (const auto& av : veq::baits::Plan({}, u))
    if (av.Available && av.Spec.Default) {
      cfg.Baits.push_back({av.Spec.ID, ""});
      ids.insert(av.Spec.ID);
    }
  // The choice sees just the ids put in cfg.Baits above, so it fits the baits this run plants.
  u.DecoyBrowser = veq::baits::ChooseHost(ids);
  return cfg;
}

// Only plantBaits is timed; each pass gets its own root, since a second sync on the same one would
// no longer be a first.
void BM_FirstFullSync(benchmark::State& state) {
  std::size_t baits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string root;
    auto cfg = freshMachine(root);
    baits = cfg.Baits.size();
    state.ResumeTiming();
    auto said = veq::install::plantBaits(cfg, {});
    state.PauseTiming();
    // Removed before the result is checked, so a failed pass leaves no tree behind.
    veq::testing::RemoveTree(root);
    if (!said) {
      state.SkipWithError(said.error().message().c_str());
      break;
    }
    // The next pass opens with PauseTiming, which needs a running timer.
    state.ResumeTiming();
  }
  state.counters["baits"] = static_cast<double>(baits);
}
BENCHMARK(BM_FirstFullSync)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
