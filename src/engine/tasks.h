// Tasks an engine starts that may outlive the call that started them (the evidence look): each
// runs on a thread of its own, or, with a limit, on one of at most that many threads, the rest
// waiting their turn in order. Finished threads are joined at the next start, the rest when the
// owner goes away (after every waiting task has run).
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veq::engine {

class Tasks {
 public:
  // limit 0: no limit.
  explicit Tasks(std::size_t limit = 0) : limit_(limit) {}
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();
  void Start(std::function<void()> fn);

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Runs fn, then whatever waits, on the calling thread.
  void runFrom(std::function<void()> fn);

  const std::size_t limit_;
  std::mutex mu_;
  std::list<task> tasks_;
  std::deque<std::function<void()>> waiting_;
  std::size_t running_ = 0;
};

}  // namespace veq::engine
