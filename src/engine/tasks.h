// Tasks an engine starts that may outlive the call that started them (the evidence look): each
// runs on its own thread, finished ones are joined at the next start, the rest when the engine
// goes away.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace veq::engine {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks();
  void Start(std::function<void()> fn);

 private:
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;
  std::list<task> tasks_;
};

}  // namespace veq::engine
