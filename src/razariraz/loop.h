// An event loop on one thread: socket readiness, timers and work posted from other threads.
// The listener runs one per thread given; a handler that answers later (a forwarded query)
// keeps its sockets and timers on the loop of the query, so no thread is held per query.
//
//   loop.Watch(sock, platform::Poller::kRead, &watcher);  // watcher.OnReady runs on the loop
//   Timer t(loop, [] { ... });  t.After(400ms);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/net.h"

namespace veq::razariraz {

// What a loop reports a socket's readiness to.
class Watcher {
 public:
  virtual void OnReady(const platform::Poller::Event& e) = 0;

 protected:
  ~Watcher() = default;
};

// Work in flight on a loop that must end when the loop shuts down.
class Task {
 public:
  virtual ~Task() = default;
  // The loop is shutting down: end now (answer what can be answered, close what is open).
  virtual void Abandon() = 0;

 private:
  friend class Loop;
  Task* prev_ = nullptr;
  Task* next_ = nullptr;
};

class Timer;

class Loop {
 public:
  using Clock = std::chrono::steady_clock;

  static Result<std::unique_ptr<Loop>> Create(std::size_t index = 0);
  ~Loop();

  std::size_t Index() const { return index_; }
  Clock::time_point Now() const { return Clock::now(); }

  Status Watch(const platform::Socket& s, std::uint32_t interest, Watcher* w, bool exclusive = false);
  Status Change(const platform::Socket& s, std::uint32_t interest, Watcher* w);
  void Unwatch(const platform::Socket& s);

  // Runs fn on the loop's thread at its next turn; safe from any thread.
  void Post(std::function<void()> fn);
  void Wake() const { poller_.Wake(); }
  // Runs fn at the end of every turn (flushing batched output).
  void AtTurnEnd(std::function<void()> fn) { turnEnd_.push_back(std::move(fn)); }

  void Track(Task* t);
  void Untrack(Task* t);
  // Ends every tracked task (Abandon), newest first.
  void AbandonAll();
  // Keeps an object alive until the end of the turn: a finished watcher may still have events in
  // the batch being handled.
  void Retire(std::shared_ptr<void> p) { retired_.push_back(std::move(p)); }

  // A 64 KiB buffer for reads on this loop's thread; its content lasts until the next read.
  std::span<std::uint8_t> Scratch() { return scratch_; }

  // One turn: waits for events (at most `most`, less when a timer is due), then handles them,
  // the timers that are due and the posted work.
  void Turn(std::optional<std::chrono::milliseconds> most);

 private:
  friend class Timer;
  Loop(platform::Poller p, std::size_t index) : poller_(std::move(p)), index_(index), scratch_(65536) {}

  platform::Poller poller_;
  std::size_t index_;
  std::multimap<Clock::time_point, Timer*> timers_;
  std::mutex postMu_;
  std::vector<std::function<void()>> posted_;
  std::vector<std::function<void()>> turnEnd_;
  std::vector<std::shared_ptr<void>> retired_;
  Task* tasks_ = nullptr;
  std::vector<std::uint8_t> scratch_;
};

// A one-shot timer on a loop, cancelled when destroyed. Used on the loop's thread only.
class Timer {
 public:
  Timer(Loop& loop, std::function<void()> fn) : loop_(&loop), fn_(std::move(fn)) {}
  ~Timer() { Cancel(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void At(Loop::Clock::time_point when);
  void After(Loop::Clock::duration d) { At(Loop::Clock::now() + d); }
  void Cancel();
  bool Armed() const { return armed_; }

 private:
  friend class Loop;
  Loop* loop_;
  std::function<void()> fn_;
  std::multimap<Loop::Clock::time_point, Timer*>::iterator it_;
  bool armed_ = false;
};

}  // namespace veq::razariraz
