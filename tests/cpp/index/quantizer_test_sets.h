// Quantizer sets for the index tests: values that differ per set, so a test can tell which
// set it got back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "index/quantizer_set.h"

namespace zelvor::testing {

inline search::Codebook CountingCodebook(int32_t k, uint64_t cols, float first) {
  std::vector<float> values(static_cast<size_t>(k) * cols);
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<float>(i);
  return {k, Array2D<float>(values, cols)};
}

// A trained-looking set: one coarse codebook, two PQ codebooks and one scalar quantizer,
// every value derived from `seed`.
inline QuantizerSet SampleSet(float seed) {
  QuantizerSet set;
  set.coarse.push_back(CountingCodebook(3, 5, seed));
  set.pq.push_back(CountingCodebook(4, 2, seed + 100.0f));
  set.pq.push_back(CountingCodebook(4, 3, seed + 200.0f));
  set.sq.push_back({8, {seed, seed + 1.0f}, {0.5f, 0.25f}});
  return set;
}

inline bool SameCodebooks(const std::vector<search::Codebook>& a, const std::vector<search::Codebook>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const Array2D<float>& x = a[i].centroids;
    const Array2D<float>& y = b[i].centroids;
    if (a[i].k != b[i].k || x.rows != y.rows || x.cols != y.cols) return false;
    if (!std::equal(x.data, x.data + x.size(), y.data)) return false;
  }
  return true;
}

inline bool SameSet(const QuantizerSet& a, const QuantizerSet& b) {
  if (!SameCodebooks(a.coarse, b.coarse) || !SameCodebooks(a.pq, b.pq) || a.sq.size() != b.sq.size()) return false;
  for (size_t i = 0; i < a.sq.size(); ++i) {
    if (a.sq[i].bits != b.sq[i].bits || a.sq[i].minimum != b.sq[i].minimum || a.sq[i].scale != b.sq[i].scale) {
      return false;
    }
  }
  return true;
}

}  // namespace zelvor::testing
