// How many vectors one work item measures against k codewords at once.
//
// A work item holds the distances of its block of vectors to every codeword, block x k
// floats. Large blocks keep the matrix products efficient, but with many codewords (k =
// 65,536 for 16-bit codes) a fixed block would give every thread hundreds of megabytes, so
// the block shrinks as k grows. The size depends only on k, never on the thread count, so
// every thread count does the same arithmetic.
#pragma once

#include <algorithm>
#include <cstddef>

namespace zelvor::search {

// Distances one work item holds: 4 MiB of floats.
inline constexpr size_t kBlockDistanceFloats = size_t{1} << 20;
// Vectors per work item whatever k is, so a product still has rows enough to be efficient.
inline constexpr size_t kMinBlockRows = 64;

// Vectors per work item for k codewords: kBlockDistanceFloats / k, but at least kMinBlockRows
// and at most `most_rows` (REQUIRES: most_rows >= kMinBlockRows). k 0 counts as 1.
inline size_t DistanceBlockRows(size_t k, size_t most_rows) {
  return std::clamp(kBlockDistanceFloats / std::max<size_t>(k, 1), kMinBlockRows, most_rows);
}

}  // namespace zelvor::search
