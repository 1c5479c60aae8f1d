// Inside the clipboard model: what the window model asks of its message-only windows.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/window.h"

namespace veq::platform::linux_impl {

// Whether the handle is one of the model's message-only windows.
bool IsMessageWindow(Hwnd w);
// The process of a message-only window that still exists; none when it is gone.
std::optional<std::uint32_t> MessageWindowPid(Hwnd w);

}  // namespace veq::platform::linux_impl
