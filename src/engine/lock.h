// The engine's one lock, shared by the engine and the collaborators that keep its records.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace veq::engine {

// A mutex that knows whether the calling thread holds it, so hosts in tests can check that no
// operation is called under it.
class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id());
  }
  void unlock() {
    owner_.store(std::thread::id());
    mu_.unlock();
  }
  bool HeldHere() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace veq::engine
