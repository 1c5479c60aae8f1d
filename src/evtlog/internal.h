// Pieces of evtlog tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/eventlog.h"

namespace veq::evtlog::detail {

// Trimmed text as a number: "0x" (any case) then hexadecimal, else decimal; 0 when it does not
// read or does not fit 32 bits.
std::uint32_t parseNum(std::string_view s);
// Renders an event or bookmark, growing the buffer once to the size the API reports.
Result<std::string> render(const platform::EvtHandle& h, std::uint32_t flag);

}  // namespace veq::evtlog::detail
