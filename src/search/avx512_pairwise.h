// The coarse probe's query-centroid products with AVX-512 instructions.
//
// The BLAS the library links picks SSE3 kernels on current CPUs, so the products of a probe
// (every query against every centroid) run far below what the CPU can do. These loops are
// compiled for AVX-512 alone and chosen at run time, like avx512_scan.h: callers check
// Avx512ScanAvailable() and use BLAS otherwise. Each product sums its terms in dimension
// order, one fused multiply-add each, so equal points give equal results wherever they sit.
#pragma once

#include <cstddef>
#include <vector>

namespace zelvor::search {

// Points laid out for PairwiseAvx512: groups of 16 points, each group dimension-major (the
// 16 points' values of dimension 0, then of dimension 1, ...), the last group padded with
// zeros. Made once per point set and read by every block of queries.
class PackedPoints {
 public:
  // `n_points` points of `dim` floats each, point i at points + i x dim.
  PackedPoints(const float* points, size_t n_points, size_t dim);

  size_t size() const { return n_points_; }
  size_t dim() const { return dim_; }
  // Group g starts at data() + g x 16 x dim(), 64-byte aligned.
  const float* data() const { return storage_.data() + offset_; }

 private:
  size_t n_points_;
  size_t dim_;
  std::vector<float> storage_;
  size_t offset_ = 0;
};

// out[j x points.size() + i] = (scale x (point_i . query_j) + point_offsets[i]) + query_offsets[j]
// for every point i and query j < n_queries; query j at queries + j x points.dim().
void PairwiseAvx512(const PackedPoints& points, const float* point_offsets, const float* queries,
                    const float* query_offsets, size_t n_queries, float scale, float* out);

}  // namespace zelvor::search
