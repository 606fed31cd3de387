// The distances of blocks of queries to one set of candidate lists, for the coarse probe.
#pragma once

#include <armadillo>
#include <cstdint>
#include <optional>

#include "search/avx512_pairwise.h"

namespace zelvor::search {

enum class ProbeDistance { SquaredEuclidean, Cosine };

// Made once per set of candidates and shared (read-only) by every thread. With AVX-512 and
// enough queries to repay it, the candidates are packed once and each block costs one pass
// of PairwiseAvx512; otherwise each block is one BLAS product (PairwiseSquaredEuclidean,
// PairwiseCosine), which reads the candidates in place.
class ProbeDistances {
 public:
  // One candidate per column of `candidates` (dim x n), which must outlive this object;
  // `n_queries` is how many queries all blocks together will bring.
  ProbeDistances(const arma::fmat& candidates, ProbeDistance distance, uint64_t n_queries);

  // The distances of the `queries` (one per column, dim x m) as an n x m matrix: column j
  // holds query j's distance to every candidate.
  arma::fmat Compute(const arma::fmat& queries) const;

 private:
  const arma::fmat& candidates_;
  ProbeDistance distance_;
  std::optional<PackedPoints> packed_;
  arma::fvec offsets_;
};

}  // namespace zelvor::search
