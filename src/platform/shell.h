// The shell's run-as-administrator verb and the process's current folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace veq::platform
