// Fuzz target: stats.json and lists.json as the RazAriraz views read them (never failing, names
// made safe); the first byte picks the file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/razariraz_cmds.h"
#include "razariraz/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto index = veq::razariraz::ParseIndex(text);
    for (const auto& [id, st] : index) (void)veq::cli::detail::catLabel(id);
    return 0;
  }
  auto view = veq::cli::detail::shieldStatsOf(text);
  (void)veq::razariraz::MarshalStats(view);
  return 0;
}
