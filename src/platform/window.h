// Top-level windows of the desktop the caller runs on, and the monitors that show them:
// EnumWindows, GetWindowThreadProcessId, IsWindowVisible, IsIconic, GetWindowRect and
// MonitorFromRect with MONITOR_DEFAULTTONULL.
//   EnumWindows([](Hwnd w) { if (IsWindowVisible(w)) ...; return true; });
//
// Linux stand-in: a model in the machine root (windows.json): each window's session, owning
// process, visibility, minimised flag and rectangle, and the monitors' rectangles (one
// 1920x1080 monitor at the origin when none are listed). The caller's desktop is the one of
// its own session.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"

namespace veq::platform {

struct Rect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
};
struct Hwnd {
  std::uint64_t value = 0;
};

// Calls fn for each top-level window of the caller's desktop until it answers false.
Status EnumWindows(const std::function<bool(Hwnd)>& fn);
// The process that owns the window (a top-level one, or a message-only one of clipboard.h); an
// error when the window or its process is gone.
Result<std::uint32_t> GetWindowThreadProcessId(Hwnd w);
bool IsWindowVisible(Hwnd w);
bool IsIconic(Hwnd w);
Result<Rect> GetWindowRect(Hwnd w);
// Whether some monitor shows part of the rectangle (no nearest monitor is made up).
bool MonitorFromRect(const Rect& r);

// GetShellWindow: the desktop shell's window of the caller's session; value 0 when there is none.
// Linux stand-in: the window the model marks as the shell; a caller in session 0 (root, which
// also stands for an elevated person at the console) is given the first shell of a person's session.
Hwnd GetShellWindow();

// ---- machine image support (tests and demos) ----
struct WindowModel {
  std::uint32_t session = 0;
  std::uint32_t pid = 0;  // 0: its process is gone
  bool visible = true;
  bool minimized = false;
  Rect rect;
  bool rectReadable = true;
  bool shell = false;  // the desktop shell's window
};
Status SetWindows(const std::vector<WindowModel>& windows, const std::vector<Rect>& monitors = {});

}  // namespace veq::platform
