// Fuzz target: the list of mining pools read from its file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "minertrap/pools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto names = veq::minertrap::ParsePools({reinterpret_cast<const char*>(data), size});
  if (!names) return 0;
  if (names->empty() || names->size() > veq::minertrap::kMaxPools) __builtin_trap();
  for (const auto& n : *names)
    if (!veq::minertrap::ValidPool(n)) __builtin_trap();
  return 0;
}
