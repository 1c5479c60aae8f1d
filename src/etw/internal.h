// Inside the event-tracing session: the structures handed to Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/etw.h"

namespace veq::etw::detail {

// The event-ID filter: filter-in, a reserved byte, the count and the IDs, all little-endian.
std::string EventIdFilter(const std::vector<std::uint16_t>& ids);
// The property block every call uses (sizes and the offsets of the two names).
platform::TracePropertiesBuffer PropertyBlock();
// The property block that starts a real-time session with system-time stamps.
platform::TracePropertiesBuffer StartProperties();

inline constexpr std::string_view kDroppedWhy = "Windows dropped some of its reports (it was too busy)";
inline constexpr std::string_view kBusyReading = "another ETW session is already being read in this process";

}  // namespace veq::etw::detail
