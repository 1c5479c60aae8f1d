// Work run beside the caller on one shared pool, and the caller's wait for its answer: the wait
// ends when the answer comes, when the caller's stop is asked for or at its deadline, whichever
// is first. The work owns what it uses (captures by value, or shares it): a caller that stops
// waiting goes on at once, and the work ends by itself once what it waits on is gone (a pipe it
// reads closes when the caller ends the process behind it).
//
//   Task<std::string> reader("a helper's answer", [out = std::move(out)]() mutable { return readAll(out); });
//   if (auto text = reader.Wait(stop, deadline)) use(*text); else helper.Terminate(1);
//
// The shared pool keeps its workers as work comes and lets them go when idle; it lives for the
// process, so work stuck in an outside call never holds up the program's exit. A throw in the
// work is caught and logged (when a log is given) as "PANIC in <name>: <what>"; the wait then
// ends at once with no answer, and the pool goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/runner.h"

namespace veq {

using TaskLog = std::function<void(std::string_view)>;

// Runs work on the shared pool; false, with the work not run, when the pool can take no more.
// The work may own what can only be moved (a pipe's end).
[[nodiscard]] bool RunBeside(std::string name, std::move_only_function<void()> work, TaskLog log = {});

template <class T>
class Task {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the work at once.
  Task(std::string name, std::move_only_function<T()> work, TaskLog log = {}) : state_(std::make_shared<State>()) {
    std::string label = name;  // for the pool's own panic line (none comes: the throw is caught below)
    auto ran = RunBeside(std::move(label), [state = state_, name = std::move(name), work = std::move(work),
                                            log = std::move(log)]() mutable {
      std::optional<T> value;
      (void)RunGuarded(name, [&] { value = work(); }, log);  // a panic is logged before the wait ends
      std::lock_guard lock(state->mu);
      state->value = std::move(value);
      state->over = true;
      state->cv.notify_all();
    });
    if (!ran) state_->over = true;  // refused: no answer will come
  }

  // The answer once the work gave it; nothing when the stop or the deadline came first, or when
  // the work threw or was refused.
  std::optional<T> Wait(const std::stop_token& stop, Clock::time_point deadline = Clock::time_point::max()) {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_until(lock, stop, deadline, [&] { return state_->over; });
    return state_->value;
  }
  std::optional<T> Wait(const std::stop_token& stop, Clock::duration most) { return Wait(stop, Clock::now() + most); }

  // True once the work ended (or was refused).
  bool Over() const {
    std::lock_guard lock(state_->mu);
    return state_->over;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
    bool over = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace veq
