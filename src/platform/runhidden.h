// Programs run with a hidden window and without a console of their own (CREATE_NO_WINDOW), their
// standard output and error collected together, waited for to their end.
//   auto run = RunHidden("powershell.exe", {"-NoProfile", "-NonInteractive", "-Command", script});
//   if (run && run->exitCode == 0) ... run->output ...
//
// Linux stand-in: only "powershell.exe" runs, answered by a model of the network-adapter scripts
// the system uses, over the adapters in <root>/net/adapters.json
// ({"adapters": [{"name": "Ethernet", "status": "Up"}, ...]}; status "Up", "Disconnected",
// "Disabled" or "Not Present"; other keys of an adapter are kept as they are). No real network
// interface is touched. Known scripts, with the -NoProfile -NonInteractive -Command arguments:
//   Get-NetAdapter | Where-Object Status -ne 'Disabled' | ForEach-Object { $_.Name }
//   Disable-NetAdapter -Name '<a>','<b>' -Confirm:$false   (each "'" in a name doubled)
//   Enable-NetAdapter -Name '<a>' -Confirm:$false
// Switching needs an administrator. A name that no adapter has is reported and fails the run
// (exit code 1) after the others were switched; any other script fails with exit code 1.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace veq::platform {

struct HiddenRun {
  std::uint32_t exitCode = 0;
  std::string output;  // standard output and error, as written
};
// An error only when the program could not be started; its own failures come back as its exit
// code and output.
Result<HiddenRun> RunHidden(std::string_view program, const std::vector<std::string>& args);

}  // namespace veq::platform
