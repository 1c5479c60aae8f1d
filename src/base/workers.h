// Keyed work on a fixed set of threads: jobs posted under one key (a process id, an alert) run one
// at a time in the order posted; jobs of different keys run side by side, on at most `threads`
// workers. Workers start as work comes and end once they have had nothing to do for `idle`, so a
// flood costs queued jobs, never threads, and a pool left alone after one shrinks back to none.
//
//   Workers pool({.threads = 64, .bound = 65536, .name = "bait events", .log = log});
//   if (pool.Post(pid, [a](std::stop_token) { handle(a); }) == Workers::Posted::kFull) { /* told */ }
//
// A full pool refuses the job and says so (kFull); nothing is dropped without the caller being
// told. Stop() asks running jobs to stop through their token and drops what waits; the destructor
// runs what still waits (unless stopped) and joins every worker, asking the running jobs to stop
// first when `stopAtEnd` is set (what they post on their way out still runs, with the stop asked).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/pool_threads.h"

namespace veq {

class Workers {
 public:
  using Key = std::uint64_t;
  using Job = std::function<void(std::stop_token)>;
  struct Options {
    std::size_t threads = 1;   // workers at most
    std::size_t bound = 1024;  // jobs waiting (not yet begun) at most; more are refused
    std::string name{};        // for the panic line: "PANIC in <name>: <what>"
    std::function<void(std::string_view)> log{};
    std::optional<std::stop_token> stop{};  // an outside stop that stops the pool too
    std::chrono::milliseconds idle = std::chrono::seconds(30);  // a worker idle this long ends; 0: never
    bool stopAtEnd = false;  // the destructor asks running jobs to stop before it joins them
  };
  enum class Posted { kQueued, kFull, kStopped };

  explicit Workers(Options options);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues the job behind the earlier ones of its key. kFull when `bound` jobs wait; kStopped
  // once Stop() was called. A refused job is not run.
  [[nodiscard]] Posted Post(Key key, Job job);
  // Drops the waiting jobs of one key (one running is left to finish); how many were dropped.
  std::size_t Drop(Key key);
  // Asks running jobs to stop, drops every waiting one and refuses new ones. Does not wait.
  void Stop();

  std::size_t Waiting() const;      // jobs queued, not begun
  std::size_t KeysWaiting() const;  // keys with work and no worker on them
  std::size_t Running() const;      // jobs under way
  std::size_t Threads() const;      // workers alive now (never above `threads`)

 private:
  struct Queue {
    std::deque<Job> jobs;
    bool busy = false;  // a worker is on this key
  };
  void loop();
  // Takes the next job of a key under way, or of the next waiting key; false when none.
  bool next(std::unique_lock<std::mutex>& lock, std::optional<Key>& key, Job& job);
  std::vector<Job> dropAll();

  const Options options_;
  std::stop_source stop_;  // the jobs' token
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::unordered_map<Key, Queue> keys_;
  std::deque<Key> ready_;  // keys with jobs and no worker, in the order they came
  std::size_t waiting_ = 0, running_ = 0, idle_ = 0;
  bool stopped_ = false;  // Stop(): nothing waits and nothing more is taken
  bool closing_ = false;  // the destructor began: no new workers
  PoolThreads threads_;  // those that leave when idle are joined by the next Post or the end
  std::optional<std::stop_callback<std::function<void()>>> outside_;  // last: stops before the rest goes
};

}  // namespace veq
