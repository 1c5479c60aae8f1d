#include "ui/loop.h"

#include <atomic>
#include <list>
#include <thread>

#include "base/channel.h"
#include "base/runner.h"
#include "base/scope.h"
#include "ui/screen.h"
#include "ui/style.h"

namespace veq::ui {
namespace {

// A command's thread has ended (after its message, if any).
struct CommandEnded {};

// How long an ESC waits for the rest of its sequence before it counts as the key itself.
constexpr std::chrono::milliseconds kEscapeWait{50};
constexpr std::chrono::milliseconds kIdleRead{1000};

std::string enterSequence(bool fullScreen) {
  // Cursor hidden, bracketed paste on; the alternate screen for a full-screen view.
  return fullScreen ? "\x1b[?1049h\x1b[?25l\x1b[?2004h" : "\x1b[?25l\x1b[?2004h";
}

std::string leaveSequence(bool fullScreen) {
  // Ends a synchronized update a signal may have cut, then puts back colours, paste and cursor.
  std::string s = "\x1b[?2026l\x1b[0m\x1b[?2004l\x1b[?25h";
  if (fullScreen) s += "\x1b[?1049l";
  return s;
}

struct Running {
  std::jthread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// The console's input as messages until the stop: keys (an ESC alone once the rest of its
// sequence is overdue), size changes, and the input's end once.
void readInput(const std::stop_token& stop, platform::Terminal& term, Channel<Msg>& ch) {
  auto send = [&ch](Msg m) { (void)ch.Send(std::move(m)); };
  KeyDecoder keys;
  bool ended = false;
  while (!stop.stop_requested()) {
    auto in = term.Read(keys.Waiting() ? kEscapeWait : kIdleRead);
    if (stop.stop_requested()) break;
    for (auto& k : keys.Feed(in.bytes)) send(KeyMsg{std::move(k)});
    if (in.bytes.empty() && !in.resized && !in.woken && keys.Waiting())
      for (auto& k : keys.Flush()) send(KeyMsg{std::move(k)});
    if (in.resized) {
      auto size = term.Size();
      send(ResizeMsg{size.cols, size.rows});
    }
    if (in.ended && !ended) {
      ended = true;
      send(InputEndedMsg{});
    }
  }
}

// A command's work on a thread of its own: its message (if any), then its end, go to the loop.
Running runCommand(Channel<Msg>& ch, std::function<Msg(const CommandContext&)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return {std::jthread([&ch, work = std::move(work), done](std::stop_token stop) {
            CommandContext ctx{stop, [&ch](Msg m) { (void)ch.Send(std::move(m)); }};
            Msg result;
            try {
              result = work(ctx);
            } catch (...) {
              // A command's failure is its own to report as a message; nothing to hand on.
            }
            if (result.has_value()) (void)ch.Send(std::move(result));
            done->store(true);
            (void)ch.Send(CommandEnded{});
          }),
          done};
}

}  // namespace

Command Quit() {
  Command c;
  c.quit_ = true;
  return c;
}

Command Do(std::function<Msg(const CommandContext&)> work) {
  Command c;
  c.work_ = std::move(work);
  return c;
}

Command Batch(std::vector<Command> cmds) {
  Command c;
  for (auto& x : cmds)
    if (x) c.batch_.push_back(std::move(x));
  return c;
}

Command Tick(std::chrono::nanoseconds wait, std::function<Msg(const Time&)> make) {
  return Do([wait, make = std::move(make)](const CommandContext& ctx) -> Msg {
    if (StopWithin(ctx.stop, wait)) return {};
    return make(Now());
  });
}

Error ErrAborted() { return Error("cancelled", codes::kCancelled); }
bool IsAborted(const Error& err) { return Is(err, codes::kCancelled); }

Status Program::Run(Model& model) {
  (void)CurrentProfile();  // found before the session: asking the console's background needs the console
  const std::string leave = leaveSequence(opts_.fullScreen);
  std::unique_ptr<platform::Terminal> own;
  platform::Terminal* term = opts_.terminal;
  if (term == nullptr) {
    auto t = platform::OpenTerminal({.enter = "", .leave = leave, .keys = true});
    if (!t) return veq::Fail(t.error());
    own = std::move(*t);
    term = own.get();
  }
  bool leaveWritten = false;
  ScopeExit putBack([&] {
    if (!leaveWritten) (void)term->Write(leave);  // on an exception; the session's end does it again
  });
  if (auto w = term->Write(enterSequence(opts_.fullScreen)); !w) return w;

  Channel<Msg> ch;  // unbounded: no thread of the loop ever waits to hand in a message
  std::list<Running> running;
  bool quitting = false;

  std::jthread reader([&](std::stop_token stop) { readInput(stop, *term, ch); });
  ScopeExit stopReader([&] {
    reader.request_stop();
    term->Wake();
  });

  auto beginQuit = [&] {
    quitting = true;
    for (auto& r : running) r.thread.request_stop();
  };
  std::function<void(Command)> start = [&](Command c) {
    if (c.quit_) beginQuit();
    for (auto& b : c.batch_) start(std::move(b));
    if (!c.work_ || quitting) return;
    running.push_back(runCommand(ch, std::move(c.work_)));
  };
  auto handle = [&](const Msg& m) {
    if (m.type() == typeid(CommandEnded)) return;
    if (quitting && m.type() == typeid(KeyMsg)) return;
    Command next = model.Update(m);
    if (!quitting) start(std::move(next));
  };

  Status written;
  Screen screen(opts_.fullScreen ? Screen::kFullScreen : Screen::kInline);
  auto draw = [&] {
    auto out = screen.Render(model.View(), term->Size());
    if (!out.empty() && written) written = term->Write(out);
  };

  start(model.Init());
  draw();
  while (!(quitting && running.empty())) {
    auto m = ch.Receive();
    if (!m) break;
    handle(*m);
    while (auto more = ch.TryReceive()) handle(*more);
    running.remove_if([](const Running& r) { return r.done->load(); });
    draw();
  }
  reader.request_stop();
  term->Wake();
  reader.join();
  stopReader.Dismiss();
  auto w = term->Write(screen.Finish() + leave);
  leaveWritten = true;
  if (!written) return written;
  return w;
}

}  // namespace veq::ui
