#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include <array>
#include <mutex>
#include <new>

namespace veq::platform {

namespace {
constexpr int kOwnPages = 128 * 1024;  // the smallest block with pages of its own
}  // namespace

void LimitHeaps() {
  // A setting refused leaves the allocator's own, which works, only with more memory: nothing to do.
  (void)mallopt(M_ARENA_MAX, 2);
  // A fixed line for blocks with pages of their own, given back the moment they are freed. Left
  // to itself the line rises to the largest such block freed so far, and a catch's large
  // short-lived blocks then come from the heaps, where the small long-lived blocks made beside them
  // keep their pages from going back.
  (void)mallopt(M_MMAP_THRESHOLD, kOwnPages);
}

void ReturnFreeMemory() { (void)malloc_trim(0); }

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kGrain = 16;            // block sizes are multiples of this
constexpr std::size_t kLargest = 4096;        // larger blocks are pages of their own
constexpr std::size_t kChunk = 64 * 1024;     // what a size's blocks are cut from
constexpr std::size_t kClasses = kLargest / kGrain;

std::size_t pagesOf(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }

// Under AddressSanitizer a block is open only while it is handed out: a use after it was given
// back is reported as on the general heap.
void opened(void* p, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
void closed(void* p, std::size_t n) {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

// Each block taken is written at once, and a chunk is cut from its start; the pages are faulted in
// together rather than one by one as they are first written.
void* mapPages(std::size_t n) {
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

// Blocks of one size are cut from chunks of pages taken for that size alone, and a freed block
// goes on its size's list to be handed out next; the pages are never given back.
struct RecordHeap::Impl {
  struct Free {
    Free* next;
  };
  struct Size {
    Free* free = nullptr;
    char* next = nullptr;  // the uncut rest of the newest chunk
    char* end = nullptr;
  };
  mutable std::mutex mu;
  std::array<Size, kClasses> sizes;
  std::size_t inUse = 0, mapped = 0;

  static std::size_t classOf(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGrain; }

  void* take(std::size_t bytes) {
    Size& s = sizes[classOf(bytes)];
    if (s.free) {
      Free* f = s.free;
      opened(f, sizeof(Free));
      s.free = f->next;
      return f;
    }
    const std::size_t block = (classOf(bytes) + 1) * kGrain;
    if (s.next == nullptr || static_cast<std::size_t>(s.end - s.next) < block) {
      s.next = static_cast<char*>(mapPages(kChunk));
      s.end = s.next + kChunk;
      mapped += kChunk;
    }
    void* p = s.next;
    s.next += block;
    return p;
  }
  void give(void* p, std::size_t bytes) {
    Size& s = sizes[classOf(bytes)];
    s.free = ::new (p) Free{s.free};
    closed(static_cast<char*>(p) + sizeof(Free), (classOf(bytes) + 1) * kGrain - sizeof(Free));
    closed(p, sizeof(Free));  // opened again only to take the block
  }
};

RecordHeap::RecordHeap() : d_(std::make_unique<Impl>()) {}
RecordHeap::~RecordHeap() = default;

void* RecordHeap::Allocate(std::size_t bytes, std::size_t align) {
  if (align > kGrain) throw std::bad_alloc();
  std::lock_guard lock(d_->mu);
  void* p = nullptr;
  if (bytes > kLargest) {
    p = mapPages(pagesOf(bytes));
    d_->mapped += pagesOf(bytes);
  } else {
    p = d_->take(bytes);
    opened(p, bytes);
  }
  d_->inUse += bytes;
  return p;
}

void RecordHeap::Free(void* p, std::size_t bytes, std::size_t) noexcept {
  if (!p) return;
  std::lock_guard lock(d_->mu);
  if (bytes > kLargest) {
    (void)::munmap(p, pagesOf(bytes));
    d_->mapped -= pagesOf(bytes);
  } else {
    d_->give(p, bytes);
  }
  d_->inUse -= bytes;
}

std::size_t RecordHeap::InUse() const {
  std::lock_guard lock(d_->mu);
  return d_->inUse;
}

std::size_t RecordHeap::Mapped() const {
  std::lock_guard lock(d_->mu);
  return d_->mapped;
}

}  // namespace veq::platform
