// Runs a function when the scope ends unless dismissed; a release that its holder owns.
#pragma once

#include <functional>
#include <utility>

namespace veq {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void Dismiss() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

// Something taken (a lock, a slot, a record) and the step that gives it back, owned by whoever
// holds it: run once, early by Run() or at the latest when the holder goes, on every way out,
// a throw included. The step must not throw.
class Release {
 public:
  Release() = default;
  explicit Release(std::function<void()> f) : f_(std::move(f)) {}
  Release(Release&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  Release& operator=(Release&& o) noexcept {
    if (this != &o) {
      Run();
      f_ = std::exchange(o.f_, nullptr);
    }
    return *this;
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  ~Release() { Run(); }

  void Run() {
    if (auto f = std::exchange(f_, nullptr)) f();
  }
  explicit operator bool() const { return static_cast<bool>(f_); }

 private:
  std::function<void()> f_;
};

}  // namespace veq
