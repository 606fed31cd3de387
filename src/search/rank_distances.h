// The distance of each ranking metric, as a compile-time choice over the direct loops. Both
// Euclidean metrics rank by the squared distance; the Euclidean ranker takes roots only when
// it reports.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/index_config.h"
#include "search/direct_distance.h"
#include "search/distance.h"

namespace zelvor::search {

template <DistanceMetric kMetric>
inline constexpr bool kIsCosine = kMetric == DistanceMetric::Cosine;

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

// The query parts of a scalar-quantized distance: the query itself and its norm for Cosine,
// the query less the quantizer's minimum for the Euclidean metrics.
struct SQQuery {
  const float* values;
  float norm;
  const float* shifted;
};

template <DistanceMetric kMetric, typename Code>
float DirectDistanceSQ(const SQQuery& query, const Code* codes, const float* minimum, const float* scale,
                       size_t dim) {
  if constexpr (kIsCosine<kMetric>) {
    return CosineDirectSQ(query.values, query.norm, codes, minimum, scale, dim);
  } else {
    return SquaredEuclideanDirectSQ(query.shifted, codes, scale, dim);
  }
}

}  // namespace zelvor::search
