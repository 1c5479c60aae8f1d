// The general heap's bytes in use (its blocks, and the large ones it maps alone), when the
// allocator is glibc's own; none under a sanitizer, which brings its own heap.
//   auto before = veq::testing::MallocInUse();
#pragma once

#include <cstddef>
#include <optional>

namespace veq::testing {

std::optional<std::size_t> MallocInUse();

}  // namespace veq::testing
