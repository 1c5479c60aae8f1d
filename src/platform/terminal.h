// The console behind standard output: whether there is one, its size, its background colour, and a
// session in raw mode that reads the bytes typed and puts every mode back on every way out.
//   if (platform::StdoutIsConsole()) {
//     auto t = platform::OpenTerminal({.enter = "\x1b[?25l", .leave = "\x1b[?25h"});
//     auto in = (*t)->Read(std::chrono::milliseconds(50));  // bytes typed, or a resize
//   }
//
// Windows: GetConsoleMode on the output handle, the console screen buffer's window, console input
// with virtual-terminal input. Linux: termios on the terminal, TIOCGWINSZ, SIGWINCH through a
// self-pipe, poll with a deadline.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veq::platform {

// True when standard output is a console at the moment of the call.
bool StdoutIsConsole();
// The same for standard error, where failures are told.
bool StderrIsConsole();

struct ConsoleSize {
  int cols = 0;
  int rows = 0;
};
// The window of the console behind standard output; nullopt when there is none or it can't be read.
std::optional<ConsoleSize> StdoutConsoleSize();

// A colour as the console reports it, each channel 0..255.
struct Rgb {
  int r = 0, g = 0, b = 0;
};
// Asks the console for its background colour (an OSC 11 query) and waits at most `wait` for the
// answer. nullopt when there is no console on both input and output, the process is not in the
// console's foreground, a session is open, or the console does not answer.
std::optional<Rgb> QueryConsoleBackground(std::chrono::milliseconds wait);

struct TerminalOptions {
  // Written when the session opens, and when it closes or the process ends by a signal or a fault.
  // Held to kMaxLeave bytes: the signal handlers write it from a fixed buffer.
  std::string enter;
  std::string leave;
  // Read keys: raw mode (no echo, no line editing, no signals from keys: ctrl+c arrives as a byte).
  bool keys = true;
};
inline constexpr std::size_t kMaxLeave = 256;

// One read's outcome: bytes typed (may be empty), and what else happened meanwhile.
struct TerminalInput {
  std::string bytes;
  bool resized = false;  // the window's size changed
  bool woken = false;    // Wake was called
  bool ended = false;    // the input is closed (or there is none): further reads wait for nothing
};

// A console session. Only one is open at a time in a process.
class Terminal {
 public:
  virtual ~Terminal() = default;  // puts the console back as it was found
  // Waits up to `wait` for input, a resize or a Wake.
  virtual TerminalInput Read(std::chrono::milliseconds wait) = 0;
  // Makes a waiting Read return at once; callable from any thread.
  virtual void Wake() = 0;
  // Writes everything to the console's output.
  virtual Status Write(std::string_view bytes) = 0;
  // The window's size now; 80x24 when it can't be read.
  virtual ConsoleSize Size() = 0;
  // Whether keys can be read (a console input was found).
  virtual bool HasKeys() const = 0;
};

// Opens the session on standard output, with keys from standard input when that is a console,
// else from the process's own console. Fails when standard output is no console or a session is
// already open.
Result<std::unique_ptr<Terminal>> OpenTerminal(TerminalOptions opts);

}  // namespace veq::platform
