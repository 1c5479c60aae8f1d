// The admin-prompt trap's share of the Security-log router: the cost of a registry write (4657)
// that is no hijack point, the most common event the trap sees, through the router's hook.
#include <benchmark/benchmark.h>

#include "platform/testing/machine_root.h"
#include "service/elevation.h"

namespace {

veq::evtlog::Event otherWrite() {
  veq::evtlog::Event e;
  e.ID = 4657;
  e.Data = {{"ObjectName", "\\REGISTRY\\USER\\S-1-5-21-1-2-3-1001\\Software\\Vendor\\App\\Settings"},
            {"ObjectValueName", "LastWindowPosition"},
            {"NewValue", "120,80,1024,768"},
            {"OperationType", "%%1905"},
            {"ProcessId", "0x1a2c"},
            {"ProcessName", "C:\\Program Files\\App\\app.exe"},
            {"SubjectUserSid", "S-1-5-21-1-2-3-1001"}};
  return e;
}

void BM_RouteNoHijackWrite(benchmark::State& state) {
  auto root = veq::testing::UseTempMachine();
  if (!root) {
    state.SkipWithError(root.error().message().c_str());
    return;
  }
  veq::service::ElevationDeps d;
  d.storePath = "C:\\ProgramData\\Tessivar\\elevation.json";
  d.systemDrive = "C:";
  {
    veq::service::Elevation el(std::move(d));
    const auto e = otherWrite();
    for (auto _ : state) benchmark::DoNotOptimize(el.heard({}, e));
  }
  veq::testing::RemoveTree(*root);
}
BENCHMARK(BM_RouteNoHijackWrite);

}  // namespace

BENCHMARK_MAIN();
