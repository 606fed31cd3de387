#include "support/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> largest_allowed{0};  // 0: no limit
std::atomic<size_t> watched_bytes{0};    // 0: no size watched
std::atomic<long> requests_left{0};      // the watched request that takes it from 1 to 0 fails

bool RequestFails(size_t size) {
  const size_t limit = largest_allowed.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) return true;
  return size != 0 && size == watched_bytes.load(std::memory_order_relaxed) &&
         requests_left.fetch_sub(1, std::memory_order_relaxed) == 1;
}

}  // namespace

void* operator new(size_t size) {
  if (RequestFails(size)) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

// The library's nothrow form would take its block from an allocator the deletes below do not
// return it to (a mismatch the address sanitizer reports, in std::stable_sort's buffer).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace zelvor::test_support {

AllocationLimit::AllocationLimit(size_t largest_bytes) { largest_allowed.store(largest_bytes); }
AllocationLimit::~AllocationLimit() { largest_allowed.store(0); }

FailNthAllocationOfSize::FailNthAllocationOfSize(size_t bytes, size_t nth) {
  requests_left.store(static_cast<long>(nth));
  watched_bytes.store(bytes);
}

FailNthAllocationOfSize::~FailNthAllocationOfSize() { watched_bytes.store(0); }

}  // namespace zelvor::test_support
