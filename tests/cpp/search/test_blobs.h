// Small synthetic data for the search tests: Gaussian blobs around well-separated centres.
#pragma once

#include <cstddef>
#include <random>

#include "core/array2d.h"

namespace zelvor::search::testing_data {

struct Blobs {
  Array2D<float> centres;  // one row per blob
  Array2D<float> points;   // point i belongs to blob i % centres.rows
};

// `count` points of dimension `dim` around `blobs` centres drawn with standard deviation
// `spread` (plus `offset` on every coordinate), each point adding noise of standard deviation
// `noise`.
inline Blobs MakeBlobs(size_t blobs, size_t count, size_t dim, float spread, float noise, unsigned seed,
                       float offset = 0.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Blobs result{Array2D<float>(blobs, dim), Array2D<float>(count, dim)};
  for (size_t c = 0; c < blobs; ++c) {
    for (size_t d = 0; d < dim; ++d) result.centres.row(c)[d] = offset + spread * normal(rng);
  }
  for (size_t i = 0; i < count; ++i) {
    const float* centre = result.centres.row(i % blobs);
    for (size_t d = 0; d < dim; ++d) result.points.row(i)[d] = centre[d] + noise * normal(rng);
  }
  return result;
}

}  // namespace zelvor::search::testing_data
