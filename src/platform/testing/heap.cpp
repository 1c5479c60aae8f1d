/*
 * Adds up glibc's counts of bytes in arena blocks and in separately mapped blocks.
 */
#include "platform/testing/heap.h"

#include <malloc.h>

namespace veq::testing {

std::optional<std::size_t> MallocInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return std::nullopt;
#else
  auto m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

}  // namespace veq::testing
