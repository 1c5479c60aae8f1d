// The record heap: what it hands out comes from pages of its own, never from the general heap, and
// what it is given back it hands out again.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/memory.h"

namespace veq::platform {
namespace {

// Once a large block was freed, a smaller one still above the line gets pages of its own (left to
// itself the allocator raises the line to the freed block's size, and takes the next from its heap).
TEST(LimitHeapsTest, LargeBlocksKeepPagesOfTheirOwnAfterLargerOnesWereFreed) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator has no such line";
#endif
  LimitHeaps();
  void* big = std::malloc(4 << 20);
  ASSERT_NE(big, nullptr);
  static_cast<volatile char*>(big)[0] = 1;
  std::free(big);
  const auto before = mallinfo2().hblkhd;
  void* p = std::malloc(512 << 10);
  ASSERT_NE(p, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, before + (512 << 10)) << "a 512 KiB block came from the heap";
  std::free(p);
}

TEST(RecordHeapTest, BlocksComeFromPagesOfItsOwnAndAreHandedOutAgain) {
  RecordHeap heap;
  constexpr int kBlocks = 20'000;
  auto size = [](int i) { return static_cast<std::size_t>(24 + i % 7 * 40); };
  std::vector<void*> first, again;
  first.reserve(kBlocks);
  again.reserve(kBlocks);
  std::size_t total = 0;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const auto general = [] {
    auto m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
  };
  const std::int64_t before = general();
#endif
  for (int i = 0; i < kBlocks; ++i) {
    first.push_back(heap.Allocate(size(i), 8));
    total += size(i);
  }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(general() - before, 64 << 10) << "blocks came from the general heap";
#endif
  EXPECT_EQ(heap.InUse(), total);
  const std::size_t mapped = heap.Mapped();
  // Cut at their own sizes: little beyond the blocks, a chunk partly cut for each size at most.
  EXPECT_GE(mapped, total);
  EXPECT_LE(mapped, total + total / 8 + 7 * (64 << 10));
  for (void* p : first) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 8, 0u);

  for (int i = 0; i < kBlocks; ++i) heap.Free(first[static_cast<std::size_t>(i)], size(i), 8);
  EXPECT_EQ(heap.InUse(), 0u);
  for (int i = 0; i < kBlocks; ++i) again.push_back(heap.Allocate(size(i), 8));
  EXPECT_EQ(heap.Mapped(), mapped) << "freed blocks were not handed out again";
  for (int i = 0; i < kBlocks; ++i) heap.Free(again[static_cast<std::size_t>(i)], size(i), 8);
}

#if defined(__SANITIZE_ADDRESS__)
// Its pages are its own, yet a block given back is closed to use as on the general heap.
TEST(RecordHeapTest, AUseOfABlockGivenBackIsReportedUnderTheSanitizer) {
  RecordHeap heap;
  auto* p = static_cast<char*>(heap.Allocate(48, 8));
  p[40] = 1;
  heap.Free(p, 48, 8);
  EXPECT_DEATH(
      {
        volatile char c = p[40];
        (void)c;
      },
      "use-after-poison");
}
#endif

}  // namespace
}  // namespace veq::platform
