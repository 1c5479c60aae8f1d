// Fuzz target: lists.json, the store's index of downloaded lists, read and written back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "razariraz/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto index = veq::razariraz::ParseIndex(text);
  for (const auto& [id, st] : index) (void)veq::razariraz::Due(veq::Time::FromUnix(1750000000), st);
  return 0;
}
