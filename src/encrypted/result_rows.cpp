#include "encrypted/result_rows.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include "core/huge_page_allocator.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

constexpr size_t kAlignment = 64;
// A previous block more than this many times the bytes needed is released, not kept.
constexpr size_t kMostReusedWaste = 4;

// Frees a block made by ResultRows. Being of this type is what marks a block as ours; it
// carries the block's size and how much of it the last retrieval wrote.
struct ResultBlockRelease {
  size_t capacity = 0;
  size_t written = 0;
  void operator()(void* block) const { std::free(block); }
};

// A block from AllocateHugePageAware: its first touch faults once per 2 MiB instead of once
// per 4 KiB when the kernel gives huge pages.
zelvor::Array2D<uint8_t> FreshRows(size_t rows, size_t cols, size_t bytes) {
  size_t capacity = 0;
  void* block = zelvor::AllocateHugePageAware(bytes, &capacity);
  // If the control block cannot be allocated, shared_ptr frees `block` and rethrows.
  std::shared_ptr<void> owner(block, ResultBlockRelease{capacity, bytes});
  return {rows, cols, static_cast<uint8_t*>(block), std::move(owner)};
}

}  // namespace

zelvor::Array2D<uint8_t> ResultRows(size_t rows, size_t cols, zelvor::Array2D<uint8_t> previous) {
  size_t bytes = 0;
  // A product that wraps would make a block far smaller than the rows written into it.
  if (__builtin_mul_overflow(rows, cols, &bytes)) throw std::bad_alloc();
  ResultBlockRelease* release = std::get_deleter<ResultBlockRelease>(previous.owner);
  const bool reusable = release != nullptr && previous.owner.use_count() == 1 &&
                        previous.data == previous.owner.get() && bytes <= release->capacity &&
                        release->capacity <= kMostReusedWaste * std::max(bytes, kAlignment);
  if (!reusable) {
    previous = zelvor::Array2D<uint8_t>();
    return FreshRows(rows, cols, bytes);
  }
  if (release->written > bytes) OPENSSL_cleanse(previous.data + bytes, release->written - bytes);
  release->written = bytes;
  return {rows, cols, previous.data, std::move(previous.owner)};
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
