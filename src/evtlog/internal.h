// Pieces of evtlog tested on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/eventlog.h"

namespace veq::evtlog::detail {

// Renders an event or bookmark, growing the buffer once to the size the API reports.
Result<std::string> render(const platform::EvtHandle& h, std::uint32_t flag);

}  // namespace veq::evtlog::detail
