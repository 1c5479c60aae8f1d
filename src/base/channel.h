// A channel between threads: many senders, one or more receivers, first in first out, optionally
// bounded. Closing it wakes everyone: senders are refused, receivers get what is left, then
// nothing.
//   Channel<Msg> ch(64);
//   (void)ch.Send(msg);                         // false once closed
//   while (auto m = ch.Receive(stop)) use(*m);  // nullopt: closed and empty, or stop asked
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace veq {

template <class T>
class Channel {
 public:
  // capacity 0: unbounded.
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits while the channel is full; false (the value dropped) once it is closed or stop is asked.
  bool Send(T value, const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    if (!notFull_.wait(lock, stop, [&] { return closed_ || capacity_ == 0 || items_.size() < capacity_; }))
      return false;
    if (closed_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }

  // The next value; nullopt when the channel is closed and empty, or when stop is asked.
  std::optional<T> Receive(const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // As Receive, giving up after `wait`.
  std::optional<T> ReceiveFor(std::chrono::nanoseconds wait, const std::stop_token& stop = {}) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_for(lock, stop, wait, [&] { return closed_ || !items_.empty(); })) return std::nullopt;
    return popLocked();
  }

  // The next value without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return popLocked();
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::optional<T> popLocked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any notEmpty_, notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace veq
