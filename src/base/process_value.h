// A process-wide value set rarely (by the entry when the service starts, or by a test around its
// case) and read from any thread without a lock: readers take a snapshot that stays valid while
// they use it, however the value changes meanwhile. The one home for process-wide switches and
// hooks; anything else is passed in as an option.
//
//   inline ProcessValue<std::function<void(std::string_view)>> OnEvent;
//   OnEvent.Set(log);                    // at service start
//   if (auto f = OnEvent.Get()) (*f)(x);  // anywhere
#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace veq {

template <class T>
class ProcessValue {
 public:
  void Set(T value) { p_.store(std::make_shared<const T>(std::move(value))); }
  void Clear() { p_.store(nullptr); }
  // The value as it stands, or nullptr when unset.
  std::shared_ptr<const T> Get() const { return p_.load(); }

 private:
  std::atomic<std::shared_ptr<const T>> p_;
};

}  // namespace veq
