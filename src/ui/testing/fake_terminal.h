// A console for the loop's tests: the bytes it will "type" are queued beforehand (or pushed while
// it runs), and everything written to it is kept.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

#include "platform/terminal.h"

namespace veq::ui::testing {

class FakeTerminal : public platform::Terminal {
 public:
  // endWhenEmpty: once the queued input is read, the input ends (as a closed console would).
  explicit FakeTerminal(bool endWhenEmpty = true, platform::ConsoleSize size = {80, 24})
      : endWhenEmpty_(endWhenEmpty), size_(size) {}

  // Each chunk is one read's bytes.
  void Type(std::string bytes) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  void Resize(platform::ConsoleSize s) {
    std::lock_guard lock(mu_);
    size_ = s;
    resized_ = true;
    cv_.notify_all();
  }
  std::string Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

  platform::TerminalInput Read(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !input_.empty() || woken_ || resized_ || endWhenEmpty_; });
    platform::TerminalInput in;
    if (!input_.empty()) {
      in.bytes = std::move(input_.front());
      input_.pop_front();
    }
    in.resized = std::exchange(resized_, false);
    in.woken = std::exchange(woken_, false);
    in.ended = endWhenEmpty_ && input_.empty() && in.bytes.empty();
    return in;
  }
  void Wake() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    cv_.notify_all();
  }
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    written_ += bytes;
    return {};
  }
  platform::ConsoleSize Size() override {
    std::lock_guard lock(mu_);
    return size_;
  }
  bool HasKeys() const override { return true; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
  std::string written_;
  bool endWhenEmpty_;
  bool woken_ = false, resized_ = false;
  platform::ConsoleSize size_;
};

}  // namespace veq::ui::testing
