// The distance of each ranking metric, as a compile-time choice: the matrix kernel for lists
// scored as one matrix, the direct loops for the rest. Both Euclidean metrics rank by the
// squared distance; the Euclidean ranker takes roots only when it reports.
#pragma once

#include <armadillo>
#include <cmath>
#include <cstddef>

#include "core/index_config.h"
#include "search/direct_distance.h"
#include "search/distance.h"

namespace zelvor::search {

template <DistanceMetric kMetric>
inline constexpr bool kIsCosine = kMetric == DistanceMetric::Cosine;

// Distances from the columns of `candidates` to `query`.
template <DistanceMetric kMetric>
arma::fvec KernelDistances(const arma::fmat& candidates, const arma::fvec& query) {
  if constexpr (kIsCosine<kMetric>) {
    return CosineToVector(candidates, query);
  } else {
    return SquaredEuclideanToVector(candidates, query);
  }
}

// What the direct loops need of a query besides its values: its norm, for Cosine.
inline float QueryNorm(const float* query, size_t dim) { return std::sqrt(SquaredNorm(query, dim)); }

template <DistanceMetric kMetric>
float DirectDistance(const float* query, float query_norm, const float* candidate, size_t dim) {
  if constexpr (kIsCosine<kMetric>) {
    return CosineDirect(query, query_norm, candidate, dim);
  } else {
    return SquaredEuclideanDirect(query, candidate, dim);
  }
}

template <DistanceMetric kMetric, typename Code>
float DirectDistanceSQ(const float* query, float query_norm, const Code* codes, const float* minimum,
                       const float* scale, size_t dim) {
  if constexpr (kIsCosine<kMetric>) {
    return CosineDirectSQ(query, query_norm, codes, minimum, scale, dim);
  } else {
    return SquaredEuclideanDirectSQ(query, codes, minimum, scale, dim);
  }
}

}  // namespace zelvor::search
