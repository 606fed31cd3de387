// The index of the smallest of a run of distances, as every nearest-codeword search of the
// search code takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace zelvor::search {

// Scans from a best value of +infinity and takes an index only when its distance is strictly
// smaller: ties go to the lowest index and NaN never wins, so one NaN codeword cannot
// capture every vector. A run with no value below +infinity (all NaN or +infinity) gives 0.
inline uint64_t NearestIndex(const float* distances, size_t count) {
  float best = std::numeric_limits<float>::infinity();
  uint64_t best_index = 0;
  for (size_t i = 0; i < count; ++i) {
    if (distances[i] < best) {
      best = distances[i];
      best_index = i;
    }
  }
  return best_index;
}

}  // namespace zelvor::search
