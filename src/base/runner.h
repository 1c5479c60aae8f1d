// The guarded runner: runs jobs on threads of its own, at most a fixed number at once. A job that
// throws is caught and logged as "PANIC in <job name>: <what it threw>", and the runner goes on.
//
//   GuardedRunner runner({.limit = 8, .log = log});
//   if (!runner.Go("a path look", [h](std::stop_token) { lookUp(h); })) { /* all busy */ }
//
// No thread is ever detached: the runner is a Workers pool with one key per job and as many workers
// as jobs at once, and its destructor asks the jobs to stop and joins them. A runner whose jobs may
// hang in an outside call lives for the process (held in a NoDestructor), so a stuck job can't hold
// up the program's exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/workers.h"

namespace veq {

// Runs fn, catching anything it throws; a throw is logged (when log is set) as
// "PANIC in <name>: <what>". True when fn returned normally.
bool RunGuarded(std::string_view name, const std::function<void()>& fn,
                const std::function<void(std::string_view)>& log);

// Waits for the duration or until a stop is asked for; true when the stop came.
bool StopWithin(const std::stop_token& stop, std::chrono::nanoseconds d);

class GuardedRunner {
 public:
  using Job = std::function<void(std::stop_token)>;
  struct Options {
    std::size_t limit = 1;                        // jobs at once; more are refused
    std::function<void(std::string_view)> log{};  // where panic lines go; unset: nowhere
    std::chrono::milliseconds idle = std::chrono::seconds(30);  // a worker idle this long ends; 0: never
  };

  explicit GuardedRunner(Options options);
  ~GuardedRunner();  // asks every job to stop and waits for them
  GuardedRunner(const GuardedRunner&) = delete;
  GuardedRunner& operator=(const GuardedRunner&) = delete;

  // Starts the job at once on an idle worker or a new one. False, with the job not run, when
  // `limit` jobs are under way or no worker could be made for it.
  [[nodiscard]] bool Go(std::string name, Job job);

  // Jobs started and not yet ended.
  std::size_t Running() const;
  // Workers alive now.
  std::size_t Threads() const;

 private:
  void release();

  const Options options_;
  mutable std::mutex mu_;
  std::size_t running_ = 0;  // admitted jobs, queued or under way
  Workers::Key next_ = 0;    // each job its own key: none waits behind another
  Workers pool_;             // last: its end stops and joins the jobs before the rest goes
};

// One job on one thread; asks made while it runs are merged into a single next run.
class Coalescer {
 public:
  using Job = std::function<void(unsigned flags, std::stop_token)>;

  Coalescer(std::string name, Job job, std::function<void(std::string_view)> log = {});
  ~Coalescer();  // Stop()
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // Asks for a run with these flags (never 0: 0 counts as 1). Does nothing once stopped.
  void Ask(unsigned flags = 1);
  // Drops what was asked and not begun, asks a run under way to stop and waits for it to end.
  void Stop();
  // True while a run is asked for or under way (tests wait on it).
  bool Busy() const;

 private:
  void loop(std::stop_token stop);

  const std::string name_;
  const Job job_;
  const std::function<void(std::string_view)> log_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  unsigned asked_ = 0;  // flags of the next run
  bool running_ = false;
  bool stopped_ = false;
  std::jthread worker_;  // last: it starts once everything above is made
};

}  // namespace veq
