// Fuzz target: stats.json, the filter's saved statistics, restored into the counters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "razariraz/stats.h"
#include "razariraz/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto view = veq::razariraz::ParseStats(text);
  if (!view) return 0;
  veq::razariraz::Stats stats;
  stats.Restore(*view);
  stats.Block("ads.example.com", "example.com", "ads");
  (void)veq::razariraz::MarshalStats(stats.Snapshot());
  return 0;
}
