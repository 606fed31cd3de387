#include "encrypted/allocation_counter.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
thread_local size_t t_allocations = 0;

constexpr size_t kMaxWatchedSecrets = 64;
// Written only while nothing watches; read by deletes while `g_watching` is set.
std::array<uint64_t, kMaxWatchedSecrets> g_secrets{};
size_t g_secret_count = 0;
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_secrets_found{0};

void* CountedAllocateOrNull(std::size_t size) noexcept {
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* CountedAllocate(std::size_t size) {
  if (void* block = CountedAllocateOrNull(size)) return block;
  throw std::bad_alloc();
}

// Blocks come from malloc, so every aligned word up to the usable size may be read.
void SearchThenFree(void* block) noexcept {
  if (block != nullptr && g_watching.load(std::memory_order_acquire)) {
    const size_t words = malloc_usable_size(block) / sizeof(uint64_t);
    const auto* bytes = static_cast<const unsigned char*>(block);
    size_t found = 0;
    for (size_t w = 0; w < words; ++w) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + w * sizeof(uint64_t), sizeof(uint64_t));
      found += static_cast<size_t>(std::count(g_secrets.begin(), g_secrets.begin() + g_secret_count, word));
    }
    if (found > 0) g_secrets_found.fetch_add(found, std::memory_order_relaxed);
  }
  std::free(block);
}
}  // namespace

namespace zelvor_encrypted_index::testing {
size_t AllocationsOnThisThread() { return t_allocations; }

void WatchFreedBlocksFor(std::span<const uint64_t> secrets) {
  g_secret_count = std::min(secrets.size(), kMaxWatchedSecrets);
  std::copy_n(secrets.begin(), g_secret_count, g_secrets.begin());
  g_secrets_found.store(0, std::memory_order_relaxed);
  g_watching.store(true, std::memory_order_release);
}

size_t StopWatchingFreedBlocks() {
  g_watching.store(false, std::memory_order_release);
  return g_secrets_found.load(std::memory_order_relaxed);
}
}  // namespace zelvor_encrypted_index::testing

// Replacements of the global allocation functions for this test program. The aligned
// forms keep the library's own versions. The nothrow forms must be replaced too: their
// blocks come back through the replaced (free-based) deletes, as std::stable_sort's
// temporary buffer does.
void* operator new(std::size_t size) { return CountedAllocate(size); }
void* operator new[](std::size_t size) { return CountedAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocateOrNull(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAllocateOrNull(size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { SearchThenFree(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { SearchThenFree(block); }
void operator delete(void* block) noexcept { SearchThenFree(block); }
void operator delete[](void* block) noexcept { SearchThenFree(block); }
void operator delete(void* block, std::size_t) noexcept { SearchThenFree(block); }
void operator delete[](void* block, std::size_t) noexcept { SearchThenFree(block); }
