// The update's download and apply of a 20 MiB release from a loopback update host, beside the
// floors they stand on: SHA-256 of the same bytes, and a plain copy of the program as many times
// as the apply copies it (backup, command program, service program).
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "base/sha256.h"
#include "platform/fs.h"
#include "platform/testing/machine_root.h"
#include "update/internal.h"
#include "update/testing/release_site.h"

namespace {

using namespace veq;
// This is 20 * 1,048,576 = 20,971,520 bytes, the one size all three benchmarks report throughput
// against.
constexpr std::size_t kSize = 20u << 20;

// Each byte is the low byte of its index times the constant, shifted right by 13, so every run
// gets the same data: index 1 gives 2654435761 >> 13 = 324027, whose low byte is 0xBB.
std::string Payload() {
  std::string s(kSize, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

// The root member is initialised before the constructor body runs, so setenv sees the finished
// path. The overwrite flag of 1 lets a later benchmark replace the root left by an earlier one.
struct Machine {
  std::string root = veq::testing::MakeTempMachineRoot();
  Machine() { setenv("VEQ_MACHINE_ROOT", root.c_str(), 1); }
  ~Machine() { veq::testing::RemoveTree(root); }
};

void BM_Sha256(benchmark::State& state) {
  const std::string data = Payload();
  for (auto _ : state) benchmark::DoNotOptimize(Sha256Hex(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Sha256)->Unit(benchmark::kMillisecond);

void BM_PlainCopy(benchmark::State& state) {
  Machine m;
  (void)platform::MkdirAll("C:\\veq");
  (void)platform::WriteFile("C:\\veq\\src.exe", Payload());
  for (auto _ : state)
    for (const char* to : {"C:\\veq\\a.exe", "C:\\veq\\b.exe", "C:\\veq\\c.exe"})
      if (!platform::CopyFile("C:\\veq\\src.exe", to)) state.SkipWithError("copy failed");
  // The three copies count as one release: an iteration writes 60 MiB but reports 20 MiB, which
  // keeps this rate on the same scale as the apply's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond);

void BM_DownloadAndApply(benchmark::State& state) {
  Machine m;
  update::testing::Keys keys;
  update::testing::WriteSettings(m.root, keys);
  update::testing::Site site;
  if (!site.ok()) {
    state.SkipWithError("no loopback update host");
    return;
  }
  // This is a reference, so the assignments below change the shared table itself, not a copy of
  // it.
  auto& ops = update::Operations();
  ops.UpdatesDir = [] { return std::string("C:\\veq\\updates"); };
  ops.InstalledCLI = [] { return std::string("C:\\veq\\veq.exe"); };
  ops.InstalledService = [] { return std::string("C:\\veq\\tevsvc.exe"); };
  ops.PoolsFile = [] { return std::string(); };
  ops.CopyFile = [](std::string_view from, std::string_view to) { return platform::CopyFile(from, to); };
  ops.StopService = []() -> Status { return {}; };
  ops.StartService = []() -> Status { return {}; };
  (void)platform::MkdirAll("C:\\veq");
  (void)platform::WriteFile("C:\\veq\\tevsvc.exe", "old");
  site.Publish("stable", "v2.0.0", {{update::AssetName("v2.0.0"), Payload()}}, keys.Trusted[0]);
  // The context is made once, outside the loop, so the five minutes cover Find and all five
  // iterations together.
  auto ctx = update::Context::WithTimeout(std::chrono::minutes(5));
  auto rel = update::Find(ctx, "stable");
  if (!rel) {
    state.SkipWithError(rel.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto file = update::Download(ctx, *rel, update::Dir(), "stable", "v1.0.0");
    if (!file) {
      state.SkipWithError(file.error().message().c_str());
      break;
    }
    if (auto st = update::Apply(*file, "v1.0.0"); !st) {
      state.SkipWithError(st.error().message().c_str());
      break;
    }
  }
  // Both breaks above land here, so the operations are reset after a failed download or apply too.
  ops = update::DefaultOps();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadAndApply)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
