// Shortcut bytes from anywhere: the reader must never read outside them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "baits/lnk.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)veq::baits::LnkTarget(bytes);
  (void)veq::baits::utf16z(bytes);
  return 0;
}
