// The system's own service as the Service Control Manager knows it: registration, access rules,
// its state in one word, bounded start and stop, deletion, the private control codes, and the
// program the registration runs.
//   if (auto st = svcctl::Send(svcctl::kReload); !st) ...
//   auto s = svcctl::Status();  // s.state == "running", s.err unset
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::svcctl {

inline constexpr std::string_view kServiceName = "Tessivar";
inline constexpr std::string_view kDisplayName = "Tessivar";
inline constexpr std::string_view kDescription = "Monitors file access and reports unusual activity.";
// Only SYSTEM and administrators may start, stop or send codes; people may query.
inline constexpr std::string_view kSddl =
    "D:(A;;CCDCLCSWRPWPDTLOCRRCWD;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWLORC;;;IU)"
    "(A;;CCLCSWLORC;;;SU)";

// What the command asks of the running service.
using Signal = int;
inline constexpr Signal kReload = 0;        // control code 6
inline constexpr Signal kTestPending = 1;   // control code 128
inline constexpr Signal kHoldsChanged = 2;  // control code 129

// The bounded waits (tests shorten them).
struct Options {
  std::chrono::milliseconds startLimit{std::chrono::seconds(20)};
  std::chrono::milliseconds stopLimit{std::chrono::seconds(30)};
};

// The service's state in one word: "running", "stopped", "starting", "stopping",
// "not installed" or "unknown"; err is set only with "unknown".
struct StateReport {
  std::string state;
  std::optional<Error> err;
};
StateReport Status();

// Creates or updates the registration for the program, sets the recovery actions, hardens.
veq::Status InstallOrUpdate(std::string_view programPath);

// Puts the access rules and the description back; changed says whether anything was rewritten
// (also when err is set: what was done before the failure).
struct HardenReport {
  bool changed = false;
  std::optional<Error> err;
};
HardenReport Harden();

veq::Status Start(const Options& opts = {});
// A service that does not exist is no error.
veq::Status Stop(const Options& opts = {});
veq::Status Delete(const Options& opts = {});
// "unknown signal %d" for a value outside the three. A service run in a console (`veq service run
// --console`, the demo) takes no controls: it looks for what they announce by itself, so a signal
// meant for it is done when it runs and the manager's service does not.
veq::Status Send(Signal s);

// The named mutex a service run in a console holds for as long as it runs: the system's and the
// administrators' alone, so that no person's program can hold it and keep the service from
// starting or commands from reaching it.
inline constexpr std::string_view kConsoleMutex = "Global\\VEQConsoleService";
inline constexpr std::string_view kConsoleMutexSDDL = "D:(A;;GA;;;SY)(A;;GA;;;BA)";
// A service runs in a console of this machine now.
bool ConsoleRunning();
// The state word the person's commands tell: Status()'s, but "running" while a service runs in a
// console of this machine (the demo) and the manager's does not.
std::string StateOrConsole();
veq::Status Control(std::uint32_t code);
// The program the registration runs: the first argument of its command line.
Result<std::string> Program();

// The first argument of a command line: quoted (up to the closing quote, or to the end when
// none) or up to the first blank or tab; white space around is dropped.
std::string FirstArgument(std::string_view commandLine);
// The program path as a command line's first argument, quoted only when it needs quoting.
std::string EscapeArg(std::string_view arg);

}  // namespace veq::svcctl
