// What the starter of a process records for it (session and elevation of the token it was
// started with), so that the process's token reads as Windows would give it.
#pragma once

#include <cstdint>

#include "platform/account.h"

namespace veq::platform::linux_impl {

// Overlays the recorded session and elevation on the token that the process's uid gives.
void ApplyLaunchRecord(Token& t, std::uint32_t pid, std::uint64_t startTicks);
// The same for this process (read once per machine root).
void ApplyOwnLaunchRecord(Token& t);

}  // namespace veq::platform::linux_impl
