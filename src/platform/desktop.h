// What a program in the person's session shows on the desktop: message boxes, the task dialog,
// programs started without a window (the toast's script host), and programs started through the
// shell's run-as-administrator verb without waiting.
//   int answer = platform::ShowMessageBox("VEQ: ...", text, 0x10 | 0x03);  // 6 Yes, 7 No
//
// Linux stand-in, a desktop model in <machine root>/desktop:
//   boxes.jsonl     every message box and task dialog shown, one JSON line each:
//                   {"kind": "box" | "task", "session", "title", "text", "style"}; a task dialog's
//                   text is its heading, a blank line and its body, its style its icon style.
//   answers/<session>  the pressed buttons, one number a line, taken first to last by the boxes
//                   and task dialogs of that session; none left: 0 (no box appeared).
//   no-task-dialog  when present, the task dialog cannot be created.
//   started.jsonl   programs started without a window: {"session", "program", "args", "env"}
//                   with env holding only the VEQ_ variables; nothing runs.
//   runas.jsonl     run-as-administrator requests: {"session", "program", "args"}, the argument
//                   line split back by the Windows rules; nothing starts as administrator.
//   runas-answer    "decline": the requests fail with 1223, as when the person says no.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace veq::platform {

// Message box styles and answers, by their Windows values.
inline constexpr std::uint32_t kMbOk = 0x00;
inline constexpr std::uint32_t kMbYesNoCancel = 0x03;
inline constexpr std::uint32_t kMbYesNo = 0x04;
inline constexpr std::uint32_t kMbIconStop = 0x10;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
inline constexpr std::uint32_t kMbSetForeground = 0x10000;
inline constexpr std::uint32_t kMbTopmost = 0x40000;
inline constexpr int kIdYes = 6;
inline constexpr int kIdNo = 7;
inline constexpr ErrorCode kErrorCancelled = 1223;

// MessageBoxW with no owner window: the pressed button, 0 when no box appeared.
int ShowMessageBox(const std::string& title, const std::string& text, std::uint32_t style);

// A task dialog with one command-link button (id 100, also the default) and Close, brought to
// the top when it appears.
struct TaskDialogSpec {
  std::string title, heading, body, button, note;
  std::uint32_t icon = kMbIconStop;  // kMbIconWarning: the warning icon, else the error icon
};
struct TaskDialogResult {
  bool shown = false;
  bool pressed = false;  // the command link was chosen
};
TaskDialogResult TaskDialog(const TaskDialogSpec& spec);

// CreateProcess with CREATE_NO_WINDOW, not waited for; `env` entries ("NAME=value") are the
// whole environment.
Status StartNoWindow(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env);

// ShellExecuteEx with the "runas" verb, no folder, a normal window; returns once it started.
// kErrorCancelled when the person declined the administrator prompt.
Status ShellRunAsNoWait(const std::string& file, const std::string& params);

}  // namespace veq::platform
