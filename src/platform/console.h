// The program's own console streams and file: capturing standard output, the terminal test, and
// the running executable's path.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// The running executable, as a Windows path.
Result<std::string> ExecutablePath();

// True when standard input is a character device (a console).
bool StdinIsTerminal();

// True when standard output is a character device (a console).
bool StdoutIsTerminal();

// Reads standard input up to the first newline or its end.
void ReadLineFromStdin();
// The next line of standard input without its newline; none at the end of the input.
std::optional<std::string> ReadStdinLine();
// The same, also none once the stop is asked for (a line begun is dropped). It reads the input
// unbuffered: one input is read with this form or the one above, never both.
std::optional<std::string> ReadStdinLine(std::stop_token stop);

// Standard output redirected into an anonymous pipe that a copier task drains, keeping the first
// `keep` bytes and throwing the rest away so that writers never block on a full pipe.
class OutputCapture {
 public:
  virtual ~OutputCapture() = default;
  // Writes to the standard output that was in place before the capture (flushed at once).
  virtual void WriteSaved(std::string_view text) = 0;
  // Ends the capture: closes the pipe's write end, waits for the copier, puts standard output back
  // and gives the kept text. Later calls give "".
  virtual std::string Finish() = 0;
};

// Starts a capture of standard output; an error (no pipe) leaves standard output unchanged.
Result<std::unique_ptr<OutputCapture>> CaptureStdout(std::size_t keep);

// Writes to standard output as it is now, flushed at once.
void WriteStdout(std::string_view text);

// SetConsoleCtrlHandler for a program run in a console: while the returned guard lives, Ctrl+C,
// Ctrl+Break, closing the console and the system's end request ask for `stop` instead of ending
// the process; a second one while the first is under way ends it as before. Dropping the guard
// puts the default back.
class ConsoleControlGuard {
 public:
  virtual ~ConsoleControlGuard() = default;
};
Result<std::unique_ptr<ConsoleControlGuard>> StopOnConsoleControl(std::stop_source stop);

}  // namespace veq::platform
