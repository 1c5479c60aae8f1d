/*
 * Reads lines, writes and captures standard output, and turns control signals into a stop request.
 * Blocked threads are woken through pipes: a capture's copier ends when the write ends close, a
 * line read or a signal guard when a byte arrives. Descriptor 1, the signal handlers and the two
 * atomics belong to the whole process, so one guard has to be gone before the next is made.
 */
#include "platform/console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/linux/oserror.h"
#include "platform/machine.h"

namespace veq::platform {
using linux_impl::OsError;
namespace {

// A write may take only part of the text, so the loop drops what went out and sends the rest: of
// 10 bytes with 4 taken, 6 remain.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed stream loses the rest, as a console would
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class PipeCapture : public OutputCapture {
 public:
  PipeCapture(int saved, int readEnd, int writeEnd, std::size_t keep)
      : saved(saved), readEnd(readEnd), writeEnd(writeEnd) {
    // Started in the body, once the other members are set. Until the join, kept belongs to this
    // thread alone.
    copier = std::jthread([this, keep] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(this->readEnd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // With keep at 100 and 80 held, a read of 50 adds 20. Later bytes are still read and
        // dropped, so a full pipe does not stall the writer.
        std::size_t room = keep - std::min(keep, kept.size());
        kept.append(buf, std::min(room, static_cast<std::size_t>(n)));
      }
    });
  }
  ~PipeCapture() override { (void)Finish(); /* the text is not wanted any more */ }

  void WriteSaved(std::string_view text) override { writeAll(saved >= 0 ? saved : STDOUT_FILENO, text); }

  // Buffered text must reach the pipe before descriptor 1 is put back. With the write ends closed
  // the copier reads end of file, and only after the join may kept be moved out. A second call,
  // such as the destructor's, finds saved at -1 and returns at once.
  std::string Finish() override {
    if (saved < 0) return "";
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);  // also closes the pipe's write end held as fd 1
    ::close(writeEnd);
    copier.join();
    ::close(readEnd);
    ::close(saved);
    saved = -1;
    return std::move(kept);
  }

 private:
  int saved, readEnd, writeEnd;
  std::string kept;
  std::jthread copier;
};

}  // namespace

Result<std::string> ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(OsError("read the path of", "the running program"));
  return WinPathOf(std::string(buf, static_cast<std::size_t>(n)));
}

bool StdinIsTerminal() {
  struct stat st;
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

bool StdoutIsTerminal() {
  struct stat st;
  return ::fstat(STDOUT_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

void ReadLineFromStdin() {
  for (int c = std::getchar(); c != EOF && c != '\n'; c = std::getchar()) {
  }
}

// Gives nothing only when input ends before any byte; a bare newline gives an empty line, and a
// last line without a newline is still returned.
std::optional<std::string> ReadStdinLine() {
  std::string line;
  int c = std::getchar();
  if (c == EOF) return std::nullopt;
  for (; c != EOF && c != '\n'; c = std::getchar()) line += static_cast<char>(c);
  return line;
}

namespace {

// A pipe that wakes a poll from another thread.
struct WakePipe {
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  void Wake() {
    char b = 1;
    (void)!::write(fds[1], &b, 1);  // a full pipe is already a wake
  }
  int fds[2];
};

}  // namespace

// Reads the descriptor a byte at a time, past the stdio buffer, so poll sees what is waiting and
// nothing after the newline is taken.
std::optional<std::string> ReadStdinLine(std::stop_token stop) {
  WakePipe wake;
  if (wake.fds[0] < 0) return std::nullopt;
  // If stop was already requested the callback runs right here, and the first poll returns at
  // once.
  std::stop_callback woken(stop, [&wake] { wake.Wake(); });  // goes before the pipe
  std::string line;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.fds[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // Looked at before the input, so a stop wins over waiting text and drops a half-read line.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    if (c == '\n') return line;
    line += c;
  }
}

void WriteStdout(std::string_view text) {
  std::fflush(stdout);
  writeAll(STDOUT_FILENO, text);
}

Result<std::unique_ptr<OutputCapture>> CaptureStdout(std::size_t keep) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("make", "a pipe"));
  // Text buffered before the capture goes to the real output, not into the pipe.
  std::fflush(stdout);
  int saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0 || ::dup2(fds[1], STDOUT_FILENO) < 0) {
    Error err = OsError("redirect", "standard output");
    if (saved >= 0) ::close(saved);
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(err);
  }
  return std::unique_ptr<OutputCapture>(new PipeCapture(saved, fds[0], fds[1], keep));
}

namespace {

// Ctrl+C (SIGINT), a closed terminal (SIGHUP) and an end request (SIGTERM) reach a waiting thread
// through a pipe: a signal handler may do no more than write to it.
constexpr int kControlSignals[] = {SIGINT, SIGTERM, SIGHUP};
std::atomic<int> g_controlWrite{-1};
std::atomic<int> g_controlsSeen{0};

void onControl(int sig) {
  const int saved = errno;
  if (g_controlsSeen.fetch_add(1) > 0) {
    // Asked again while the first is under way: the default, as without a handler.
    signal(sig, SIG_DFL);
    // The signal is blocked while its own handler runs, so this one takes effect on return.
    raise(sig);
  } else if (int fd = g_controlWrite.load(); fd >= 0) {
    const char c = 1;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

class SignalControlGuard : public ConsoleControlGuard {
 public:
  SignalControlGuard(int readEnd, int writeEnd, std::stop_source stop) : readEnd_(readEnd), writeEnd_(writeEnd) {
    waiter_ = std::jthread([this, stop]() mutable {
      char c = 0;
      for (;;) {
        ssize_t n = ::read(readEnd_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n == 1 && c == 1) stop.request_stop();
        return;  // the guard's own wake (0), or the pipe closed
      }
    });
  }
  // The handlers go first, so that new signals no longer look for the pipe. The 0 ends a waiter
  // that is still reading, and the descriptors are closed only after the join.
  ~SignalControlGuard() override {
    for (int sig : kControlSignals) signal(sig, SIG_DFL);
    g_controlWrite = -1;
    const char c = 0;
    (void)!::write(writeEnd_, &c, 1);
    waiter_.join();
    ::close(readEnd_);
    ::close(writeEnd_);
    g_controlsSeen = 0;
  }

 private:
  int readEnd_, writeEnd_;
  std::jthread waiter_;
};

}  // namespace

Result<std::unique_ptr<ConsoleControlGuard>> StopOnConsoleControl(std::stop_source stop) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail(OsError("pipe", "console control"));
  g_controlsSeen = 0;
  // Set before the handlers are installed, so that the first signal already finds the pipe.
  g_controlWrite = fds[1];
  auto guard = std::make_unique<SignalControlGuard>(fds[0], fds[1], std::move(stop));
  struct sigaction sa {};
  sa.sa_handler = onControl;
  sigemptyset(&sa.sa_mask);
  for (int sig : kControlSignals) sigaction(sig, &sa, nullptr);
  return std::unique_ptr<ConsoleControlGuard>(std::move(guard));
}

}  // namespace veq::platform
