// The crash report of a process that dies of a hardware fault (access violation, bus error,
// illegal instruction, arithmetic fault): what faulted, where, and the faulting thread's stack,
// appended to a file that the process keeps open for the rest of its life.
//   (void)RouteCrashReport(dataDir + "\\crash.log", "--- service dev started ...\n");
//
// Linux: handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE, run on an alternate stack, write the
// report with async-signal-safe calls only; then the signal's default action ends the process,
// so its exit still shows the signal.
#pragma once

#include <string_view>

#include "base/error.h"

namespace veq::platform {

// Opens the file for appending (created when missing, write-only), writes firstLine, and from
// then on sends the process's fatal-fault report there. An error, with nothing routed, when the
// file does not open. A later call replaces the file the report goes to.
Status RouteCrashReport(std::string_view path, std::string_view firstLine);

}  // namespace veq::platform
