// The shell's run-as-administrator verb and the process's current folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// The current folder, as a Windows path ("" when unreadable).
std::string CurrentDirectory();

// Starts `file` elevated with the argument line `params` (Windows quoting) in `dir`, shown as
// `show` (1 normal, 7 minimised), and waits for it with no time limit. Gives its exit code, or
// none when no process handle came back. ERROR_CANCELLED (1223) when the person declined.
// Linux stand-in: the prompt is sudo's; the line is split back into arguments by the Windows rules.
Result<std::optional<std::uint32_t>> ShellExecuteRunAs(const std::string& file, const std::string& params,
                                                      const std::string& dir, int show);

// Opens an address in the person's browser through the shell's "open" verb, shown normally.
Status ShellOpen(std::string_view url);
// Starts explorer.exe of the Windows folder with the address as its one argument, without
// waiting: from an elevated process the browser then opens with the person's normal rights.
Status OpenWithExplorer(std::string_view url);
// Linux stand-in of both: the desktop model appends {url, how ("open" or "explorer"), session}
// as one JSON line to <machine root>/desktop/opened.jsonl, the url cut to its scheme and host (its
// path may be a one-time page's secret, and every account reads that file), and, when
// <machine root>/desktop/browser names a program (its first line; further lines are its first
// arguments), starts it without waiting, as the caller, or as the person at the desktop when the
// caller is the system account (the one whose sudo started it, else the active session's). The
// program reads the address as one line on its standard input: never on its command line, which
// every account can read.

}  // namespace veq::platform
