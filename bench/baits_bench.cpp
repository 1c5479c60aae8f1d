// Generating the content of every catalog entry's files for one persona, as a full planting does.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "baits/catalog.h"
#include "baits/persona.h"
#include "config/config.h"

namespace {

using veq::baits::Gen;

// The files of the catalog entries for a person with the usual folders.
const std::vector<veq::baits::FileSpec>& CatalogFiles() {
  static const std::vector<veq::baits::FileSpec> files = [] {
    veq::config::UserInfo u;
    u.Profile = "C:\\Users\\ann";
    u.Desktop = u.Profile + "\\Desktop";
    u.Documents = u.Profile + "\\Documents";
    u.LocalAppData = u.Profile + "\\AppData\\Local";
    u.RoamingAppData = u.Profile + "\\AppData\\Roaming";
    u.Variant = "3f9a0c5e7b21d846";
    std::vector<veq::baits::FileSpec> out;
    for (const auto& s : veq::baits::Catalog())
      if (s.Files)
        for (auto& f : s.Files(u)) out.push_back(std::move(f));
    return out;
  }();
  return files;
}

void BM_AllBaitContent(benchmark::State& state) {
  Gen g = veq::baits::NewGen();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& f : CatalogFiles()) {
      std::string content = f.Gen(g);
      bytes += content.size();
      benchmark::DoNotOptimize(content);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_AllBaitContent)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
