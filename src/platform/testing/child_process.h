// A child process for tests: started in a process group of its own with pipes on its standard
// input and output; killed with its whole group and reaped when the object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veq::testing {

class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Starts argv[0] (a path) with the given extra environment entries ("NAME=value").
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  // The next line of its standard output; nullopt at end of output or when the deadline passes.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(10));
  bool WriteLine(std::string_view line);
  void CloseInput();
  // Waits (bounded) for the child to end and reaps it: the signal that ended it, or 0 after a
  // normal exit; nullopt when it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Kills every process of its group and reaps the child.
  void KillGroup();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
};

// A command line that runs argv as the account of uid (its own group, no other groups):
//   child.Start(AsAccount(1000, {program, "opener", file}));
std::vector<std::string> AsAccount(std::uint32_t uid, const std::vector<std::string>& argv);

// Polls a condition until it holds or the deadline passes; the last answer.
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds wait = std::chrono::seconds(10));

// Whether a process is stopped (by a stop signal or a freezer), read from the host.
bool ProcessStopped(std::uint32_t pid);
// Whether a process still exists and is not a zombie.
bool ProcessRunning(std::uint32_t pid);
// Stops a process with the kernel's own calls alone (a process descriptor, its stop signal, its
// close): the floor that a stop made by this system's code is measured beside.
bool KernelStop(std::uint32_t pid);

}  // namespace veq::testing
