// The event loop of the interactive screens: a model is started (Init), changed by each message
// (Update) and drawn (View), all on the loop's own thread. Work that takes time runs as a command
// on a thread the loop owns and comes back as a message; keys, resizes and timer ticks are
// messages too.
//   class Clock : public ui::Model { ... };
//   Clock m;
//   if (auto st = ui::Program({.fullScreen = true}).Run(m); !st) ...
//
// Ending: a Quit command ends the loop at once for the model, which sees no more keys; the loop
// then asks every running command to stop and waits for each (no thread is left behind), still
// handing their messages to Update and drawing, and returns after the last one.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/timex.h"
#include "platform/terminal.h"
#include "ui/keys.h"

namespace veq::ui {

// A message: any copyable value. Models test for their own with std::any_cast.
using Msg = std::any;

struct KeyMsg {
  Key key;
};
struct ResizeMsg {
  int cols = 0, rows = 0;
};
// The console's input has ended (or there is none to read keys from).
struct InputEndedMsg {};

// What a command's work gets: the loop's stop request, and a way to send messages while it runs.
struct CommandContext {
  std::stop_token stop;
  std::function<void(Msg)> send;
};

// What Update asks of the loop next: nothing, quitting, work on a thread, or several at once.
class Command {
 public:
  Command() = default;
  explicit operator bool() const { return quit_ || work_ || !batch_.empty(); }

 private:
  friend Command Quit();
  friend Command Do(std::function<Msg(const CommandContext&)> work);
  friend Command Batch(std::vector<Command> cmds);
  friend class Program;

  bool quit_ = false;
  std::function<Msg(const CommandContext&)> work_;
  std::vector<Command> batch_;
};

Command Quit();
// Runs the work on a thread of the loop; a value it returns is handed to Update.
Command Do(std::function<Msg(const CommandContext&)> work);
Command Batch(std::vector<Command> cmds);
// After the wait (cut short by the loop's end), the message made from the time then.
Command Tick(std::chrono::nanoseconds wait, std::function<Msg(const Time&)> make);

class Model {
 public:
  virtual ~Model() = default;
  virtual Command Init() = 0;
  virtual Command Update(const Msg& msg) = 0;
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  bool fullScreen = false;  // the alternate screen; the person's scroll-back comes back on exit
  // The console to use; unset: the process's own (platform::OpenTerminal).
  platform::Terminal* terminal = nullptr;
};

class Program {
 public:
  explicit Program(ProgramOptions opts = {}) : opts_(opts) {}
  // Runs until the model quits; the console is put back however it ends. An error only when the
  // console can't be had or written.
  Status Run(Model& model);

 private:
  ProgramOptions opts_;
};

// The error of a form or question the person ended with ctrl+c (code kCancelled).
Error ErrAborted();
bool IsAborted(const Error& err);

}  // namespace veq::ui
