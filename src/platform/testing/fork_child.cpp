/*
 * Forks the test process and joins both sides by two pipes, on which one byte is one signal. One
 * class serves both sides: Signal and WaitGo use the child's pipe ends, WaitSignal and Go the
 * parent's. Wait keeps the status it reaped, so that it and Kill can be called again.
 */
#include "platform/testing/fork_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace veq::testing {

namespace {

bool waitByte(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remainder below one millisecond is cut to 0 and still polled, so a zero timeout can take a
    // byte that is already there.
    if (left.count() < 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;  // 0: the other side closed without signalling
  }
}

void writeByte(int fd) {
  char c = 1;
  while (write(fd, &c, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool ForkedChild::Root() { return ::geteuid() == 0; }

// The group goes first: after setuid the process would no longer have the right to change it.
bool ForkedChild::BecomeAccount(unsigned uid) { return ::setgid(uid) == 0 && ::setuid(uid) == 0; }

ForkedChild ForkedChild::Fork(const std::function<int(ForkedChild&)>& body) {
  ForkedChild c;
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0) return c;
  if (pipe2(down, O_CLOEXEC) != 0) {
    close(up[0]);
    close(up[1]);
    return c;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the ends it doesn't use, so that the death of the other shows as end of
    // file in waitByte.
    close(up[0]);
    close(down[1]);
    c.pid_ = 0;
    c.fromChild_ = up[1];
    c.toChild_ = down[0];
    int code = body(c);
    // Skips the exit handlers and stdio buffers copied from the test runner, which would otherwise
    // run or be written twice.
    _exit(code);
  }
  close(up[1]);
  close(down[0]);
  if (pid < 0) {
    close(up[0]);
    close(down[1]);
    return c;
  }
  c.pid_ = pid;
  c.fromChild_ = up[0];
  c.toChild_ = down[1];
  return c;
}

ForkedChild::ForkedChild(ForkedChild&& o) noexcept
    : pid_(o.pid_), fromChild_(o.fromChild_), toChild_(o.toChild_), reaped_(o.reaped_), status_(o.status_) {
  // The emptied object must neither kill the child nor close the pipes in its destructor.
  o.pid_ = -1;
  o.fromChild_ = o.toChild_ = -1;
}

ForkedChild::~ForkedChild() {
  if (pid_ > 0 && !reaped_) Kill();
  if (fromChild_ >= 0) close(fromChild_);
  if (toChild_ >= 0) close(toChild_);
}

void ForkedChild::Signal() { writeByte(fromChild_); }
bool ForkedChild::WaitGo(std::chrono::milliseconds timeout) { return waitByte(toChild_, timeout); }
bool ForkedChild::WaitSignal(std::chrono::milliseconds timeout) { return waitByte(fromChild_, timeout); }
void ForkedChild::Go() { writeByte(toChild_); }

int ForkedChild::Wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    while (waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  // A child ended by SIGKILL gives 128 + 9 = 137.
  if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
  return -1;
}

int ForkedChild::Kill() {
  if (pid_ <= 0) return -1;
  if (!reaped_) kill(pid_, SIGKILL);
  return Wait();
}

}  // namespace veq::testing
