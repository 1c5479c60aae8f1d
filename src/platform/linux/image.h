// The default image of a new machine root.
#pragma once

#include <string>

#include "base/error.h"

namespace veq::platform::linux_impl {

// Creates the default image under `root` unless a complete one is there. Processes that start
// at the same time build it once, under a lock file.
Status EnsureImage(const std::string& root);

}  // namespace veq::platform::linux_impl
