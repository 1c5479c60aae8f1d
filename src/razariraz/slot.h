// A shared value that a hot path reads without a lock or a shared write: each thread keeps the
// value it last saw and fetches it again only when the slot's version moved. A value replaced
// stays alive in a thread's copy until that thread next reads the slot.
//
//   razariraz::Slot<Resolver> current;
//   current.Store(resolver);                  // any thread
//   if (const auto& r = current.Get()) ...;   // the query path
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace veq::razariraz {

namespace detail {
inline std::atomic<std::uint64_t> nextSlotID{1};
}

template <class T>
class Slot {
 public:
  void Store(std::shared_ptr<T> v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
    version_.fetch_add(1, std::memory_order_release);
  }
  std::shared_ptr<T> Load() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  // This thread's copy, fetched again when the value changed.
  const std::shared_ptr<T>& Get() const {
    struct Cache {
      std::uint64_t owner = 0;
      std::uint64_t version = 0;
      std::shared_ptr<T> v;
    };
    thread_local Cache c;
    std::uint64_t now = version_.load(std::memory_order_acquire);
    if (c.owner != id_ || c.version != now) {
      std::lock_guard lock(mu_);
      c.v = v_;
      c.version = version_.load(std::memory_order_relaxed);
      c.owner = id_;
    }
    return c.v;
  }

 private:
  const std::uint64_t id_ = detail::nextSlotID.fetch_add(1);
  mutable std::mutex mu_;
  std::shared_ptr<T> v_;
  std::atomic<std::uint64_t> version_{1};
};

}  // namespace veq::razariraz
