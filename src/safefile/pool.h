// The file-look pool: at most 32 look tasks at once (the process has one pool for its life), each
// waited for only up to its caller's time limit. A late task keeps its slot until its file call returns.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace veq::safefile {

inline constexpr int kPoolSize = 32;

// Where the pool's warnings and crash lines go (the service passes its log's print). Unset: nothing
// is logged.
using LogFunc = std::function<void(const std::string& line)>;

struct PoolOptions {
  LogFunc log{};
  // Unix seconds, for the interval between warnings; unset: the wall clock.
  std::function<std::int64_t()> clock{};
  // Run by every look task before its own; a test holds looks past their callers' time limits
  // with it, without sleeping. Unset: none.
  std::function<void()> gate{};
};

// The looks of one pool. The process has one for its life; a test makes its own and puts it in
// place with a ScopedPool.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();  // waits for the looks under way
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Starts fn as a look task; false at once when 32 are under way.
  bool Go(std::function<void()> fn);
  // Replaces the log given at the making.
  void SetLog(LogFunc log);
  int LooksUnderWay() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// Puts a pool made with the options in place of the current one for its scope (the looks of the
// functions below run on it), and the one before back at its end.
class ScopedPool {
 public:
  explicit ScopedPool(PoolOptions options);
  ~ScopedPool();
  ScopedPool(const ScopedPool&) = delete;
  ScopedPool& operator=(const ScopedPool&) = delete;
  Pool& operator*() const { return *mine_; }
  Pool* operator->() const { return mine_.get(); }

 private:
  std::shared_ptr<Pool> mine_;
  std::shared_ptr<Pool> previous_;
};

// The current pool's log (the service sets the process pool's at its start).
void SetLog(LogFunc log);

// Starts fn as a look task on the current pool; false at once when 32 are under way.
bool Go(std::function<void()> fn);

// A bounded look's answer: the function's value and "", or T{} and "VEQ had too many other files
// to look at just then" / "reading it took too long" (also when a stop ended the wait).
template <class T>
struct BoundedAnswer {
  T value{};
  std::string why;
};

template <class T, class F>
BoundedAnswer<T> BoundedWhy(std::chrono::nanoseconds limit, std::stop_token stop, F&& fn) {
  struct Mailbox {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  auto box = std::make_shared<Mailbox>();
  bool started = Go([box, f = std::forward<F>(fn)]() mutable {
    T v = f();
    std::lock_guard lock(box->mu);
    box->value.emplace(std::move(v));
    box->cv.notify_all();
  });
  if (!started) return {T{}, "VEQ had too many other files to look at just then"};
  std::unique_lock lock(box->mu);
  auto until = std::chrono::steady_clock::now() + std::max(limit, std::chrono::nanoseconds(0));
  if (!box->cv.wait_until(lock, stop, until, [&] { return box->value.has_value(); }))
    return {T{}, "reading it took too long"};
  return {std::move(*box->value), std::string()};
}

// The same with no stop: only the limit ends the wait.
template <class T, class F>
BoundedAnswer<T> BoundedWhy(std::chrono::nanoseconds limit, F&& fn) {
  return BoundedWhy<T>(limit, std::stop_token(), std::forward<F>(fn));
}

// The function's value, or nullopt when BoundedWhy gives a why.
template <class T, class F>
std::optional<T> Bounded(std::chrono::nanoseconds limit, std::stop_token stop, F&& fn) {
  auto [v, why] = BoundedWhy<T>(limit, std::move(stop), std::forward<F>(fn));
  if (!why.empty()) return std::nullopt;
  return std::move(v);
}

template <class T, class F>
std::optional<T> Bounded(std::chrono::nanoseconds limit, F&& fn) {
  return Bounded<T>(limit, std::stop_token(), std::forward<F>(fn));
}

namespace detail {
// Test support: the current pool's looks under way.
int LooksUnderWay();
}  // namespace detail

}  // namespace veq::safefile
