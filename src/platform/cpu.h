// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace veq::platform {

// The processors the process is allowed (its affinity), at least 1.
std::size_t CoresGiven();

}  // namespace veq::platform
