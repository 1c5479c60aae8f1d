// The threads of a pool that grows as work comes and shrinks when idle: started one at a time,
// a thread that had nothing to do for a while leaves, and whatever left or is still there is
// joined (never detached). The Workers pool (and the runner built on it) keeps its threads here.
//
// Not locked itself: every call but the joins is made under the owning pool's lock, and the
// threads handed back by Ended() and TakeAll() are joined once that lock is let go.
//
//   std::vector<std::jthread> ended;  // joined after the lock below
//   std::lock_guard lock(mu_);
//   ended = threads_.Ended();
//   threads_.Start([this](std::stop_token stop) { loop(stop); });
#pragma once

#include <cstddef>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace veq {

class PoolThreads {
 public:
  // Starts one more thread running fn(stop_token); throws std::system_error when none can be made.
  template <class F>
  void Start(F&& fn) {
    threads_.emplace_back(std::forward<F>(fn));
  }
  // The calling thread leaves the pool (it had nothing to do): it is handed to the next Ended()
  // or TakeAll() to join. Nothing happens when TakeAll() has taken it already (the end began).
  void Leave();
  // The threads that left, to join outside the lock.
  std::vector<std::jthread> Ended() { return std::exchange(ended_, {}); }
  // Every thread, those that left too, to stop and join outside the lock.
  std::vector<std::jthread> TakeAll();
  // Threads in the pool now (those that left not counted).
  std::size_t Size() const { return threads_.size(); }
  bool Empty() const { return threads_.empty(); }

 private:
  std::vector<std::jthread> threads_;
  std::vector<std::jthread> ended_;
};

}  // namespace veq
