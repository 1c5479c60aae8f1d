// Telling every top-level window that a setting changed: SendMessageTimeoutW to HWND_BROADCAST
// with WM_SETTINGCHANGE and the area's name ("Environment" after the machine's variables change).
//   BroadcastSettingChange("Environment", kSmtoAbortIfHung, std::chrono::milliseconds(3000));
//
// Linux stand-in: no window takes the message; each broadcast is appended to a log in the
// machine root, which tests read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veq::platform {

inline constexpr std::uint32_t kSmtoAbortIfHung = 0x2;

// WM_SETTINGCHANGE with wParam 0 and lParam the area's name; what the windows answer is not kept.
void BroadcastSettingChange(std::string_view area, std::uint32_t flags, std::chrono::milliseconds timeout);

// Whether the terminal windows opened after the "Environment" broadcast take the machine's Path
// variable as their PATH, so that a folder put there reaches them. Windows: true.
// Linux stand-in: false: the machine's Path is a value of the registry model, and no Linux shell
// reads it.
bool PathReachesTerminals();

// ---- machine image support (tests and demos) ----

// The areas of every broadcast made on this machine, oldest first.
std::vector<std::string> SettingChangeBroadcasts();

}  // namespace veq::platform
