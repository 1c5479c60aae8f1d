// Memory from anywhere, cut into chunks by the input itself: the scanner must never read outside
// a chunk, and what it records must make an address list.
#include <cstddef>
#include <cstdint>
#include <span>

#include "autopsy/autopsy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte sets the chunk sizes; the second how often a chunk does not continue the last.
  std::size_t step = (data[0] % 64) + 1;
  unsigned breaks = data[1];
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  veq::autopsy::Scanner memory, file;
  for (std::size_t at = 0, n = 0; at < rest.size(); at += step, ++n) {
    auto chunk = rest.subspan(at, std::min(step, rest.size() - at));
    if (breaks && n % (breaks % 8 + 1) == 0 && (breaks & 0x80)) memory.Break();
    memory.Feed(chunk);
    step = (step * 5 + chunk[0]) % 97 + 1;
  }
  file.Feed(rest);
  for (const auto& a : veq::autopsy::Addresses(memory.Found(), file.Found()))
    (void)veq::autopsy::Shareable(a.Kind, a.Value, a.Where);
  return 0;
}
