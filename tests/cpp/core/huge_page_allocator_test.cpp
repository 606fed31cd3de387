#include "core/huge_page_allocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace zelvor {
namespace {

// Blocks from 2 MiB on start on a huge-page boundary and span whole huge pages; smaller ones
// start on a cache line and are rounded up to whole lines.
TEST(HugePageAllocatorTest, BlocksAreAlignedAndRoundedToTheirPageOrLine) {
  struct Case {
    size_t bytes;
    size_t alignment;
    size_t capacity;
  };
  for (const Case& c : {Case{0, 64, 64}, Case{1, 64, 64}, Case{65, 64, 128}, Case{kHugePageBytes - 1, 64, kHugePageBytes},
                        Case{kHugePageBytes, kHugePageBytes, kHugePageBytes},
                        Case{kHugePageBytes + 1, kHugePageBytes, 2 * kHugePageBytes}}) {
    size_t capacity = 0;
    void* block = AllocateHugePageAware(c.bytes, &capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % c.alignment, 0u) << c.bytes;
    EXPECT_EQ(capacity, c.capacity) << c.bytes;
    std::free(block);
  }
}

// A vector keeps its contents while it grows across the huge-page threshold (every block
// released through the allocator, which the AddressSanitizer build checks).
TEST(HugePageAllocatorTest, VectorsGrowAcrossTheThreshold) {
  std::vector<uint64_t, HugePageAllocator<uint64_t>> values;
  const size_t count = 3 * kHugePageBytes / sizeof(uint64_t);
  for (size_t i = 0; i < count; ++i) values.push_back(i * 7);
  for (size_t i = 0; i < count; i += 4099) ASSERT_EQ(values[i], i * 7);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % kHugePageBytes, 0u);
}

// Requests so large that rounding them up to a whole page or line would wrap around are
// refused, never answered with a block smaller than asked for.
TEST(HugePageAllocatorTest, RequestsTooLargeToRoundUpAreRefused) {
  for (const size_t bytes : {SIZE_MAX, SIZE_MAX - kHugePageBytes + 2}) {
    size_t capacity = 0;
    EXPECT_THROW((void)AllocateHugePageAware(bytes, &capacity), std::bad_alloc) << bytes;
  }
  struct Entry {
    uint64_t key;
    uint64_t value;
  };
  EXPECT_THROW((void)HugePageAllocator<Entry>().allocate(SIZE_MAX / sizeof(Entry)), std::bad_alloc);
}

}  // namespace
}  // namespace zelvor
