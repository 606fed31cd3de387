// Helpers for the OpenMP regions of the encrypted layer.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zelvor_encrypted_index::internal::cryptography {

// Items [begin, end) of one thread when n items are split into contiguous chunks of
// ceil(n / threads); threads past the end get an empty range.
struct ItemRange {
  size_t begin = 0;
  size_t end = 0;
};

inline ItemRange ChunkForThread(size_t thread, size_t threads, size_t n) {
  const size_t chunk = (n + threads - 1) / threads;
  const size_t begin = std::min(n, thread * chunk);
  return {begin, std::min(n, begin + chunk)};
}

}  // namespace zelvor_encrypted_index::internal::cryptography
