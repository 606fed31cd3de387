/*
 * Replaces the global operator new with malloc behind a process-wide size check, which an
 * AllocationLimit switches on and off.
 */
#include "allocation_limit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> largest_allowed{0};  // 0: no limit

}  // namespace

void* operator new(size_t size) {
  const size_t limit = largest_allowed.load(std::memory_order_relaxed);
  if (limit != 0 && size > limit) throw std::bad_alloc();
  // malloc(0) may return null, which would pass for a failure, so an empty request asks for one
  // byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }

namespace zelvor_encrypted_index::testing_support {

AllocationLimit::AllocationLimit(size_t largest_bytes) { largest_allowed.store(largest_bytes); }
AllocationLimit::~AllocationLimit() { largest_allowed.store(0); }

}  // namespace zelvor_encrypted_index::testing_support
