#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <memory_resource>
#include <mutex>
#include <new>

namespace veq::platform {

void LimitHeaps() { (void)mallopt(M_ARENA_MAX, 2); }

void ReturnFreeMemory() { (void)malloc_trim(0); }

namespace {

constexpr std::size_t kPage = 4096;

// Pages straight from the system, never from malloc.
class Pages final : public std::pmr::memory_resource {
 public:
  std::size_t mapped = 0;

 private:
  static std::size_t rounded(std::size_t n) { return (n + kPage - 1) / kPage * kPage; }
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    if (align > kPage) throw std::bad_alloc();
    void* p = ::mmap(nullptr, rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mapped += rounded(bytes);
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override {
    (void)::munmap(p, rounded(bytes));
    mapped -= rounded(bytes);
  }
  bool do_is_equal(const std::pmr::memory_resource& o) const noexcept override { return this == &o; }
};

}  // namespace

struct RecordHeap::Impl {
  mutable std::mutex mu;
  std::size_t inUse = 0;
  Pages pages;
  // Blocks up to 4 KiB come from chunks of blocks of their size; larger ones are pages of their own.
  std::pmr::unsynchronized_pool_resource pool{{.max_blocks_per_chunk = 0, .largest_required_pool_block = 4096},
                                              &pages};
};

RecordHeap::RecordHeap() : d_(std::make_unique<Impl>()) {}
RecordHeap::~RecordHeap() = default;

void* RecordHeap::Allocate(std::size_t bytes, std::size_t align) {
  std::lock_guard lock(d_->mu);
  void* p = d_->pool.allocate(bytes, align);
  d_->inUse += bytes;
  return p;
}

void RecordHeap::Free(void* p, std::size_t bytes, std::size_t align) noexcept {
  std::lock_guard lock(d_->mu);
  d_->pool.deallocate(p, bytes, align);
  d_->inUse -= bytes;
}

std::size_t RecordHeap::InUse() const {
  std::lock_guard lock(d_->mu);
  return d_->inUse;
}

std::size_t RecordHeap::Mapped() const {
  std::lock_guard lock(d_->mu);
  return d_->pages.mapped;
}

}  // namespace veq::platform
