#include "engine/tasks.h"

namespace veq::engine {

Tasks::~Tasks() {
  std::list<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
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
  tasks_.push_back({done, std::jthread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    })});
}

}  // namespace veq::engine
