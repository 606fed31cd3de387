/*
 * Builds the codebooks and row-to-list mapping of a probe. The mapping is filtered first, and its
 * order then decides which centroid each copied row holds.
 */
#include "index/reduced_coarse.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zelvor {

ReducedCoarse ReduceCoarseCodebooks(const std::vector<search::Codebook>& coarse,
                                    const std::vector<uint32_t>& candidates) {
  ReducedCoarse reduced;
  // A negative k is clamped before widening; as an unsigned number it would be huge and let every
  // candidate through.
  const uint64_t source_k = coarse.empty() ? 0 : static_cast<uint64_t>(std::max(coarse.front().k, 0));
  std::copy_if(candidates.begin(), candidates.end(), std::back_inserter(reduced.centroid_mapping),
               [source_k](uint32_t c) { return c < source_k; });

  const size_t rows = reduced.centroid_mapping.size();
  reduced.coarse.reserve(coarse.size());
  for (const search::Codebook& source : coarse) {
    search::Codebook copy;
    copy.k = static_cast<int32_t>(rows);
    copy.centroids = Array2D<float>(rows, source.centroids.cols);
    const size_t width = source.centroids.cols;
    for (size_t r = 0; r < rows; ++r) {
      // With k 4 and candidates {3, 7, 1} the mapping is {3, 1}, so row 0 copies source row 3 and
      // row 1 copies source row 1.
      std::memcpy(copy.centroids.data + r * width, source.centroids.data + reduced.centroid_mapping[r] * width,
                  width * sizeof(float));
    }
    reduced.coarse.push_back(std::move(copy));
  }
  return reduced;
}

std::vector<uint32_t> IdentityMapping(size_t k) {
  std::vector<uint32_t> mapping(k);
  std::iota(mapping.begin(), mapping.end(), 0u);
  return mapping;
}

}  // namespace zelvor
