// Tasks an engine starts that may outlive the call that started them (the evidence look, the
// autopsy): each runs on one of a fixed set of workers, the rest waiting their turn in order. The
// owner going away runs whatever still waits and joins the workers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/workers.h"

namespace veq::engine {

inline constexpr std::size_t kTaskWorkers = 16;
inline constexpr std::size_t kTasksWaiting = 1024;

class Tasks {
 public:
  explicit Tasks(std::size_t workers = kTaskWorkers, std::size_t waiting = kTasksWaiting);
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;

  // False, with fn not run, when `waiting` tasks already wait.
  [[nodiscard]] bool Start(std::function<void()> fn);
  // Starts fn, or runs it on the calling thread when too many wait: work that must happen (a
  // frozen process ended after its autopsy) is slowed by a flood, never lost.
  void StartOrRunHere(std::function<void()> fn);

 private:
  std::atomic<std::uint64_t> next_{0};  // each task its own key: tasks run side by side
  Workers workers_;
};

}  // namespace veq::engine
