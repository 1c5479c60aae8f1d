#include "engine/tasks.h"

namespace veq::engine {

Tasks::~Tasks() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins; each thread runs what waits before it ends
}

void Tasks::runFrom(std::function<void()> fn) {
  for (;;) {
    fn();
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    fn = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void Tasks::Start(std::function<void()> fn) {
  std::list<task> finished;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), tasks_, it);
    it = next;
  }
  if (limit_ != 0 && running_ >= limit_) {
    waiting_.push_back(std::move(fn));
    return;
  }
  ++running_;
  tasks_.push_back({done, std::jthread([this, fn = std::move(fn), done]() mutable {
                      runFrom(std::move(fn));
                      done->store(true);
                    })});
}

}  // namespace veq::engine
