// A value that lives for the whole process: made on first use, never destroyed, so that threads
// still running at exit (a stuck look, a reader, a lock taken at exit) never meet a dead object.
//
//   Pool& pool() {
//     static NoDestructor<Pool> p(8);  // made once, thread-safe, by the first caller
//     return *p;
//   }
#pragma once

#include <new>
#include <utility>

namespace veq {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // The value's destructor never runs.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  const T& get() const { return *std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return get(); }
  const T& operator*() const { return get(); }
  T* operator->() { return &get(); }
  const T* operator->() const { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace veq
