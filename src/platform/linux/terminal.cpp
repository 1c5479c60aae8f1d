// The console session on Linux: termios raw mode, TIOCGWINSZ, SIGWINCH through a self-pipe, poll.
#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/linux/oserror.h"

namespace veq::platform {
namespace {

// Signals after which the process ends (or a handler of its own runs): the console is put back
// first. Faults too, ahead of the crash report when one is routed.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// The table of old actions is indexed by the signal number itself, so every signal in kEndSignals
// must be below this.
constexpr int kMaxSignal = 65;

// What the signal handlers reach: set before they are installed, cleared after they are removed.
struct Globals {
  std::atomic<bool> open{false};     // a session holds the console
  // Taken with an exchange, so of a signal handler and the destructor only the first to arrive
  // puts the console back.
  std::atomic<bool> pending{false};  // modes still to be put back
  int inFd = -1;
  int outFd = STDOUT_FILENO;
  bool raw = false;
  termios saved{};
  // A fixed buffer, so the handler needs no allocation; leaveLen gives its length, not a closing
  // zero.
  char leave[kMaxLeave]{};
  std::size_t leaveLen = 0;
  int pipeWrite = -1;
  struct sigaction old[kMaxSignal]{};
  struct sigaction oldWinch {};
};
Globals g;

// Carries on after short or interrupted writes and gives up silently on other failures, as a
// signal handler has no one to report to.
void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Async-signal-safe: tcsetattr and write only, and only once.
void putBack() {
  if (!g.pending.exchange(false)) return;
  if (g.raw) (void)tcsetattr(g.inFd, TCSANOW, &g.saved);
  writeAll(g.outFd, g.leave, g.leaveLen);
}

void onEnd(int sig, siginfo_t* info, void* ctx) {
  const int savedErrno = errno;
  const struct sigaction& old = g.old[sig];
  const bool chained = (old.sa_flags & SA_SIGINFO) != 0;
  // The two handler fields may share storage, so sa_handler is compared only when SA_SIGINFO is
  // not set.
  if (!chained && old.sa_handler == SIG_IGN) return;  // the process goes on: so does the session
  putBack();
  if (chained) {
    if (old.sa_sigaction) old.sa_sigaction(sig, info, ctx);
  } else if (old.sa_handler != SIG_DFL) {
    old.sa_handler(sig);
  } else {
    // The default action now: a real fault faults again on return, a sent signal is raised anew.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    // The signal is blocked while its own handler runs, so this one stays pending and takes its
    // default action once onEnd returns.
    raise(sig);
  }
  errno = savedErrno;
}

// The pipe is non-blocking, so a full one cannot hang the handler. errno is kept because the
// interrupted code may be about to test it.
void onWinch(int) {
  const int savedErrno = errno;
  const char b = 'r';
  (void)!::write(g.pipeWrite, &b, 1);
  errno = savedErrno;
}

bool isConsole(int fd) {
  termios t{};
  return tcgetattr(fd, &t) == 0;
}

class LinuxTerminal : public Terminal {
 public:
  // Takes over both pipe ends, but inFd only when ownIn is set: standard input is never closed
  // here. OpenTerminal has already changed the modes and installed the handlers.
  LinuxTerminal(int inFd, bool ownIn, int pipeRead, int pipeWrite)
      : inFd_(inFd), ownIn_(ownIn), pipeRead_(pipeRead), pipeWrite_(pipeWrite) {}

  ~LinuxTerminal() override {
    putBack();
    for (int sig : kEndSignals) sigaction(sig, &g.old[sig], nullptr);
    // The old action must return before the pipe closes, or onWinch could write to a closed or
    // reused descriptor.
    sigaction(SIGWINCH, &g.oldWinch, nullptr);
    g.pipeWrite = -1;
    ::close(pipeRead_);
    ::close(pipeWrite_);
    if (ownIn_) ::close(inFd_);
    // Released last: a new session may overwrite g as soon as this is false.
    g.open.store(false);
  }

  // Returns after the first round of events, or with nothing set on a timeout. Resizes, wakes and
  // keys that are ready together come back in one result.
  TerminalInput Read(std::chrono::milliseconds wait) override {
    TerminalInput in;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      pollfd fds[2] = {{pipeRead_, POLLIN, 0}, {inFd_, POLLIN, 0}};
      // An ended input would show as ready on each poll and cut the wait short, so only the pipe
      // is watched from then on.
      const nfds_t n = (inFd_ >= 0 && !ended_) ? 2 : 1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Clamped to 0 because a negative timeout makes poll wait without limit.
      int r = ::poll(fds, n, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      // SIGWINCH interrupts poll; going round again finds the byte onWinch wrote. The time left is
      // worked out from the fixed deadline, so interruptions do not lengthen the wait.
      if (r < 0 && errno == EINTR) {
        if (std::chrono::steady_clock::now() < deadline) continue;
        r = 0;
      }
      if (r <= 0) break;
      if (fds[0].revents & POLLIN) {
        char buf[64];
        ssize_t got = ::read(pipeRead_, buf, sizeof buf);
        // Repeated signals merge: "rrw" sets resized and woken once each. Bytes beyond the buffer
        // stay for the next Read.
        for (ssize_t i = 0; i < got; i++) (buf[i] == 'r' ? in.resized : in.woken) = true;
      }
      if (n == 2 && fds[1].revents != 0) {
        char buf[4096];
        // A hang-up or error without readable data counts as 0 bytes, which ends the input below.
        ssize_t got = (fds[1].revents & POLLIN) ? ::read(inFd_, buf, sizeof buf) : 0;
        if (got > 0) {
          in.bytes.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          ended_ = true;
        }
      }
      break;
    }
    in.ended = ended_ || inFd_ < 0;
    return in;
  }

  // The byte waits in the pipe, so a wake sent before Read starts still ends that Read at once.
  void Wake() override {
    const char b = 'w';
    (void)!::write(pipeWrite_, &b, 1);
  }

  Status Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t w = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(linux_impl::OsError("write", "the console"));
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
  }

  ConsoleSize Size() override { return StdoutConsoleSize().value_or(ConsoleSize{80, 24}); }

  bool HasKeys() const override { return inFd_ >= 0; }

 private:
  int inFd_;
  bool ownIn_;
  int pipeRead_, pipeWrite_;
  bool ended_ = false;
};

// The console's input: standard input when it is one, else the process's own console.
int consoleInput(bool& own) {
  own = false;
  if (isConsole(STDIN_FILENO)) return STDIN_FILENO;
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0 && isConsole(fd)) {
    own = true;
    return fd;
  }
  if (fd >= 0) ::close(fd);
  return -1;
}

// "rgb:RRRR/GGGG/BBBB" after "\x1b]11;", each channel 1 to 4 hex digits, scaled to 0..255.
std::optional<Rgb> parseBackground(std::string_view s) {
  // Searching, rather than matching at the start, skips keys typed before the answer came.
  auto at = s.find("\x1b]11;rgb:");
  if (at == std::string_view::npos) return std::nullopt;
  s.remove_prefix(at + 9);
  int ch[3];
  for (int i = 0; i < 3; i++) {
    unsigned v = 0;
    std::size_t digits = 0;
    while (digits < s.size() && digits < 4 && std::isxdigit(static_cast<unsigned char>(s[digits]))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[digits])));
      v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
      digits++;
    }
    if (digits == 0) return std::nullopt;
    const unsigned max = (1u << (4 * digits)) - 1;
    // Rounds to nearest: "8" gives (8 * 255 + 7) / 15 = 136, and "8000" gives (32768 * 255 +
    // 32767) / 65535 = 128.
    ch[i] = static_cast<int>((v * 255 + max / 2) / max);
    s.remove_prefix(digits);
    if (i < 2) {
      if (s.empty() || s[0] != '/') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  return Rgb{ch[0], ch[1], ch[2]};
}

}  // namespace

bool StdoutIsConsole() { return isConsole(STDOUT_FILENO); }
bool StderrIsConsole() { return isConsole(STDERR_FILENO); }

std::optional<ConsoleSize> StdoutConsoleSize() {
  winsize ws{};
  // Zero columns count as an unknown size, while zero rows alone fall back to 24.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ConsoleSize{ws.ws_col, ws.ws_row > 0 ? ws.ws_row : 24};
}

Result<std::unique_ptr<Terminal>> OpenTerminal(TerminalOptions opts) {
  if (!StdoutIsConsole()) return Fail("standard output is not a console", codes::kInvalidHandle);
  if (opts.leave.size() > kMaxLeave) return Fail("the console's closing sequence is too long", codes::kInvalidParameter);
  // Claims the globals in one step. Each failure after this must release them: the pipe's does so
  // by hand, a later one through the session's destructor.
  if (g.open.exchange(true)) return Fail("the console is already in use", codes::kBusy);
  bool ownIn = false;
  int inFd = opts.keys ? consoleInput(ownIn) : -1;
  if (inFd >= 0 && tcgetpgrp(inFd) != getpgrp()) {
    // In the background: changing the console's modes would stop the process; no keys then.
    if (ownIn) ::close(inFd);
    inFd = -1;
    ownIn = false;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
    if (ownIn) ::close(inFd);
    g.open.store(false);
    return Fail(linux_impl::OsError("make", "the console's wake-up pipe"));
  }

  g.inFd = inFd;
  // g outlives a session, so the last one's value must not make putBack restore modes that were
  // not changed.
  g.raw = false;
  if (inFd >= 0 && tcgetattr(inFd, &g.saved) == 0) {
    termios raw = g.saved;
    raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    // Without ISIG, Ctrl-C arrives as byte 3 instead of raising SIGINT; without ICANON, keys
    // arrive before Enter is pressed.
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cflag |= CS8;
    // read then waits for at least one byte, so Read can take a result of 0 as the end of input.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g.raw = tcsetattr(inFd, TCSANOW, &raw) == 0;
  }
  std::memcpy(g.leave, opts.leave.data(), opts.leave.size());
  g.leaveLen = opts.leave.size();
  g.pipeWrite = p[1];
  // Set once the modes, closing bytes and descriptors are in place, and before the handlers that
  // use them are installed.
  g.pending.store(true);

  struct sigaction sa {};
  sa.sa_sigaction = onEnd;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kEndSignals) sigaction(sig, &sa, &g.old[sig]);
  struct sigaction winch {};
  winch.sa_handler = onWinch;
  // Lets other interrupted calls resume; poll returns EINTR all the same, which Read relies on.
  winch.sa_flags = SA_RESTART;
  sigemptyset(&winch.sa_mask);
  sigaction(SIGWINCH, &winch, &g.oldWinch);

  auto t = std::make_unique<LinuxTerminal>(inFd, ownIn, p[0], p[1]);
  if (auto w = t->Write(opts.enter); !w) return Fail(w.error());  // the session closes, putting back
  return std::unique_ptr<Terminal>(std::move(t));
}

std::optional<Rgb> QueryConsoleBackground(std::chrono::milliseconds wait) {
  if (!StdoutIsConsole()) return std::nullopt;
  bool own = false;
  int in = consoleInput(own);
  if (in < 0) return std::nullopt;
  // Checked first, since OpenTerminal would drop the keys in the background and the answer could
  // not be read.
  const bool foreground = tcgetpgrp(in) == getpgrp();
  if (own) ::close(in);
  if (!foreground) return std::nullopt;
  auto t = OpenTerminal({});
  if (!t) return std::nullopt;
  // Every console answers the device-attributes request: its answer ends the wait early when
  // the background question goes unanswered.
  if (!(*t)->Write("\x1b]11;?\x1b\\\x1b[c")) return std::nullopt;
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto r = (*t)->Read(left);
    got += r.bytes;
    // The size limit stops the loop when input keeps coming without the expected reply.
    if (r.ended || got.size() > 4096) break;
    // Searches all that has been gathered, so a reply split over several reads is still found.
    auto da = got.find("\x1b[?");
    if (da != std::string::npos && got.find('c', da) != std::string::npos) break;
  }
  return parseBackground(got);
}

}  // namespace veq::platform
