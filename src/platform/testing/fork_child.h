// A child process forked from a test, for tests of what several processes do at once (locks,
// shared files). The child runs a function and exits with its result without returning to the
// test runner. Each side can give the other one-byte signals, so neither waits by sleeping.
#pragma once

#include <chrono>
#include <functional>

namespace veq::testing {

class ForkedChild {
 public:
  // Forks; the child runs body(child) and exits with its return value.
  static ForkedChild Fork(const std::function<int(ForkedChild&)>& body);

  ForkedChild(ForkedChild&& o) noexcept;
  ForkedChild& operator=(ForkedChild&&) = delete;
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;
  // Kills and reaps a child that is still running.
  ~ForkedChild();

  // Whether this process may become another account (it runs as root).
  static bool Root();
  // In the child: takes the account's user and group id for good; false when refused.
  static bool BecomeAccount(unsigned uid);

  bool Started() const { return pid_ > 0; }
  int Pid() const { return pid_; }

  // In the child: tell the parent; wait for the parent's go (false on time-out or parent gone).
  void Signal();
  bool WaitGo(std::chrono::milliseconds timeout);
  // In the parent: wait for the child's signal (false on time-out or when the child ended
  // without signalling); give the child its go.
  bool WaitSignal(std::chrono::milliseconds timeout);
  void Go();
  // In the parent: waits for the child to end; its exit code, or 128 + the signal that ended it.
  int Wait();
  // In the parent: kills the child at once (it cannot clean up), then reaps it.
  int Kill();

 private:
  ForkedChild() = default;
  int pid_ = -1;
  int fromChild_ = -1;  // parent reads / child writes
  int toChild_ = -1;    // parent writes / child reads
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace veq::testing
