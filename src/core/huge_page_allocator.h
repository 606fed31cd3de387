// Memory that the kernel may back with 2 MiB pages.
//
// Data read at random places (the rows of a large slab, the entries of a large hash table)
// costs a page walk per read once it spans more pages than the TLB maps; under a hypervisor
// each walk is a walk of two page tables. A block of 2 MiB or more is therefore aligned to
// 2 MiB and advised for huge pages (the kernel may still give small pages; nothing depends on
// it). Smaller blocks are aligned to a cache line only.
//
// Thread safety: as malloc; blocks are independent.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zelvor {

inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// A block of at least `bytes` bytes (of `*capacity` bytes, a multiple of its alignment),
// released with std::free. Throws std::bad_alloc when none can be had.
[[nodiscard]] inline void* AllocateHugePageAware(size_t bytes, size_t* capacity) {
  constexpr size_t kLine = 64;
  const size_t alignment = bytes < kHugePageBytes ? kLine : kHugePageBytes;
  // Rounding up would wrap to a block smaller than asked for.
  if (bytes > SIZE_MAX - (alignment - 1)) throw std::bad_alloc();
  *capacity = bytes == 0 ? kLine : (bytes + alignment - 1) / alignment * alignment;
  void* block = std::aligned_alloc(alignment, *capacity);
  if (block == nullptr) throw std::bad_alloc();
  if (alignment == kHugePageBytes) (void)madvise(block, *capacity, MADV_HUGEPAGE);
  return block;
}

// A standard allocator over AllocateHugePageAware, for containers that grow large and are
// read at random places.
template <typename T>
struct HugePageAllocator {
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  explicit HugePageAllocator(const HugePageAllocator<U>&) {}

  [[nodiscard]] T* allocate(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    size_t capacity = 0;
    return static_cast<T*>(AllocateHugePageAware(count * sizeof(T), &capacity));
  }
  void deallocate(T* block, size_t) { std::free(block); }

  template <typename U>
  bool operator==(const HugePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace zelvor
