#include "encrypted/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t t_allocations = 0;

void* CountedAllocate(std::size_t size) {
  ++t_allocations;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
}  // namespace

namespace zelvor_encrypted_index::testing {
size_t AllocationsOnThisThread() { return t_allocations; }
}  // namespace zelvor_encrypted_index::testing

// Replacements of the global allocation functions for this test program. The aligned
// forms keep the library's own versions.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
