/*
 * Posts each task to the worker pool under a fresh key, and runs refused ones on the caller's
 * thread when asked.
 */
#include "engine/tasks.h"

namespace veq::engine {

Tasks::Tasks(std::size_t workers, std::size_t waiting) : workers_({.threads = workers, .bound = waiting}) {}

bool Tasks::Start(std::function<void()> fn) {
  return workers_.Post(next_++, [fn = std::move(fn)](std::stop_token) { fn(); }) == Workers::Posted::kQueued;
}

void Tasks::StartOrRunHere(std::function<void()> fn) {
  if (!Start(fn)) fn();
}

}  // namespace veq::engine
