// How a long-running process keeps its heap small.
#pragma once

#include <cstddef>
#include <memory>

namespace veq::platform {

// Few heaps for all threads: a heap per thread keeps what its thread freed; and blocks of 128 KiB
// or more always on pages of their own. Called early: heaps made before it stay.
void LimitHeaps();

// Gives memory freed since back to the system; for quiet moments (it walks the heaps).
void ReturnFreeMemory();

// A heap of its own for one kind of record that is kept long and comes in many small blocks
// (the network record's process lives). Its pages hold nothing else: mixed into the general heap,
// a few such blocks left on a page keep the whole page from going back to the system once the
// short-lived work around them is freed. What it frees it hands out again; its pages stay with it.
// Thread-safe.
class RecordHeap {
 public:
  RecordHeap();
  ~RecordHeap();
  RecordHeap(const RecordHeap&) = delete;
  RecordHeap& operator=(const RecordHeap&) = delete;

  void* Allocate(std::size_t bytes, std::size_t align);
  void Free(void* p, std::size_t bytes, std::size_t align) noexcept;
  // The bytes handed out and not given back.
  std::size_t InUse() const;
  // The bytes of the pages it took from the system.
  std::size_t Mapped() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// An allocator for the containers of one kind of record: Kind::Heap() is that kind's heap.
//
//   struct Lives { static RecordHeap& Heap(); };
//   std::vector<Life, RecordAlloc<Life, Lives>> lives;
template <class T, class Kind>
struct RecordAlloc {
  using value_type = T;
  RecordAlloc() noexcept = default;
  template <class U>
  RecordAlloc(const RecordAlloc<U, Kind>&) noexcept {}  // NOLINT: converts like std::allocator
  T* allocate(std::size_t n) { return static_cast<T*>(Kind::Heap().Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { Kind::Heap().Free(p, n * sizeof(T), alignof(T)); }
  template <class U>
  bool operator==(const RecordAlloc<U, Kind>&) const noexcept {
    return true;
  }
};

}  // namespace veq::platform
