// The clipboard of the caller's desktop session, the message-only windows that own it and hear
// its changes, and the session's last-input time: OpenClipboard, EmptyClipboard,
// SetClipboardData, GetClipboardData, EnumClipboardFormats, GetClipboardSequenceNumber,
// GetClipboardOwner, GetOpenClipboardWindow, RegisterClipboardFormat, AddClipboardFormatListener;
// RegisterClassEx and CreateWindowEx(HWND_MESSAGE), PeekMessage, DispatchMessage,
// MsgWaitForMultipleObjects; GetLastInputInfo and GetTickCount.
//   auto w = CreateMessageWindow("MyClass");
//   if (OpenClipboard(*w)) { auto text = GetClipboardData(kCfUnicodeText); CloseClipboard(); }
//
// Linux stand-in: one clipboard per session in the machine root (<root>/clipboard/<session>):
// its formats, sequence number, owner, opener and listeners in a small state file changed under
// a lock, each format's bytes in a file of their own, and the exclusive open as a lock held from
// OpenClipboard to CloseClipboard (released when the opener dies). A message-only window is a
// datagram socket in the session's folder that the thread which made it reads when it pumps.
// WM_DESTROYCLIPBOARD is sent to the owner when the clipboard is emptied: the emptier waits up
// to 1 s for the owner's thread to run its window procedure (a window of the emptier's own
// thread is called directly); WM_CLIPBOARDUPDATE is posted to each listener when a clipboard
// that changed is closed. Sent messages are handled inside PeekMessage, as Windows does. Nothing
// converts between text formats: what was set is what is there. The session's person and the
// system share its clipboard, and nobody else can reach it; registered format names are the
// session's. The last-input tick is a file that tests write.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/eventobject.h"
#include "platform/window.h"

namespace veq::platform {

// Messages.
inline constexpr std::uint32_t kWmDestroyClipboard = 0x0307;
inline constexpr std::uint32_t kWmClipboardUpdate = 0x031D;
// Predefined clipboard formats; registered ones are numbered from 0xC000.
inline constexpr std::uint32_t kCfText = 1;
inline constexpr std::uint32_t kCfBitmap = 2;
inline constexpr std::uint32_t kCfOemText = 7;
inline constexpr std::uint32_t kCfUnicodeText = 13;
inline constexpr std::uint32_t kCfHdrop = 15;
inline constexpr std::uint32_t kCfLocale = 16;
inline constexpr std::uint32_t kFirstRegisteredFormat = 0xC000;
// Errors.
inline constexpr ErrorCode kErrorInvalidWindowHandle = 1400;
inline constexpr ErrorCode kErrorCannotFindWndClass = 1407;
inline constexpr ErrorCode kErrorClassAlreadyExists = 1410;
inline constexpr ErrorCode kErrorClipboardNotOpen = 1418;

// ---- windows and messages ----

struct Msg {
  Hwnd hwnd;
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
};
using WndProc = std::function<std::int64_t(Hwnd, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam)>;

// RegisterClassEx for this process. kErrorClassAlreadyExists when the name is taken.
Status RegisterWindowClass(std::string_view className, WndProc proc);
// CreateWindowEx of a message-only window of a registered class, owned by the calling thread.
Result<Hwnd> CreateMessageWindow(std::string_view className);
Status DestroyWindow(Hwnd w);
std::int64_t DefWindowProc(Hwnd w, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
// PeekMessage(NULL, 0, 0, PM_REMOVE) over the calling thread's windows: handles the sent messages
// that arrived and gives the next posted one; false when none is waiting.
bool PeekMessage(Msg& out);
// Calls the window procedure of the message's window.
std::int64_t DispatchMessage(const Msg& m);
// MsgWaitForMultipleObjects(QS_ALLINPUT) with at most one event: what ended the wait. An
// auto-reset event is reset by the wait that it ends. No timeout: no limit.
enum class Woken { Event, Message, Timeout };
Result<Woken> MsgWaitForMultipleObjects(const EventObject* event, std::optional<std::chrono::milliseconds> timeout);

// ---- the clipboard ----

// Opens the clipboard for the window (none: for no window). ERROR_ACCESS_DENIED when another
// window has it open.
Status OpenClipboard(Hwnd owner);
// Closes it; when its content changed, posts WM_CLIPBOARDUPDATE to the listeners.
Status CloseClipboard();
// Frees every format and makes the opener the owner (WM_DESTROYCLIPBOARD to the old one first).
Status EmptyClipboard();
// SetClipboardData with the bytes of a movable memory block (at least one byte is kept).
Status SetClipboardData(std::uint32_t format, std::string_view data);
// The bytes of a format; kErrorClipboardNotOpen unless this process has the clipboard open,
// kFileNotFound when the format is not there.
Result<std::string> GetClipboardData(std::uint32_t format);
// The format after `format` in the order they were set (0 starts, 0 ends); the clipboard open.
std::uint32_t EnumClipboardFormats(std::uint32_t format);
int CountClipboardFormats();
bool IsClipboardFormatAvailable(std::uint32_t format);
std::uint32_t GetClipboardSequenceNumber();
// The owner's and the opener's windows; Hwnd{} when none (or the window is gone).
Hwnd GetClipboardOwner();
Hwnd GetOpenClipboardWindow();
// The number registered for a name (names compare without regard to case); 0 on failure.
std::uint32_t RegisterClipboardFormat(std::string_view name);
// The name of a registered format; "" for a predefined or unknown one.
std::string GetClipboardFormatName(std::uint32_t format);
Status AddClipboardFormatListener(Hwnd w);
Status RemoveClipboardFormatListener(Hwnd w);

// ---- input ----

// Milliseconds since the system started, wrapping at 2^32.
std::uint32_t GetTickCount();
// The tick of the last keyboard or mouse input of the caller's session (0: none since start).
Result<std::uint32_t> GetLastInputInfo();

// ---- model controls (tests) ----

// Sets the last-input tick of the caller's session, as if the person had just used the PC.
Status SetLastInputTickForTests(std::uint32_t tick);
// The next n SetClipboardData calls of this process fail as out of memory.
void FailClipboardSetsForTests(int n);

}  // namespace veq::platform
