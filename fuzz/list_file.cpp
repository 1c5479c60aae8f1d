// Fuzz target: a stored block-list file read to its end, the way the block set is rebuilt.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "razariraz/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto f = veq::razariraz::ListFile::Open("fuzz", static_cast<std::int64_t>(size),
                                           [&](std::span<char> buf) -> veq::Result<std::size_t> {
                                             std::size_t n = std::min(buf.size(), size - pos);
                                             if (n > 0) std::memcpy(buf.data(), data + pos, n);
                                             pos += n;
                                             return n;
                                           });
  if (!f) return 0;
  std::uint64_t last = 0;
  for (auto block = (*f)->next(); !block.empty(); block = (*f)->next()) {
    for (auto h : block) {
      if (h < last) __builtin_trap();  // a block handed out is always in order
      last = h;
    }
  }
  return 0;
}
