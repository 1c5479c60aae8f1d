// Event XML from Defender's log, as the tamper watch reads it.
#include <string_view>

#include "defblind/defblind.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto changes = veq::defblind::ParseDefender(std::string_view(reinterpret_cast<const char*>(data), size));
  if (changes.size() > 1) std::abort();
  for (const auto& c : changes)
    if (c.Key.empty() || c.What.empty()) std::abort();
  return 0;
}
