#include "encrypted/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t t_allocations = 0;

void* CountedAllocateOrNull(std::size_t size) noexcept {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* CountedAllocate(std::size_t size) {
  if (void* block = CountedAllocateOrNull(size)) return block;
  throw std::bad_alloc();
}
}  // namespace

namespace zelvor_encrypted_index::testing {
size_t AllocationsOnThisThread() { return t_allocations; }
}  // namespace zelvor_encrypted_index::testing

// Replacements of the global allocation functions for this test program. The aligned
// forms keep the library's own versions. The nothrow forms must be replaced too: their
// blocks come back through the replaced (free-based) deletes, as std::stable_sort's
// temporary buffer does.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocateOrNull(size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
