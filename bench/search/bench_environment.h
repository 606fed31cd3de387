// The data every search benchmark shares (machine facts: common/machine_context.h).
//
// Header-only; used by the bench_* programs of this folder only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "common/machine_context.h"
#include "core/array2d.h"

namespace zelvor::bench {

// FAISS's id and count type: int64_t in every release, though the alias moved between them
// (faiss::Index::idx_t, later faiss::idx_t).
using FaissIndex = int64_t;

inline constexpr size_t kBlobDim = 128;
inline constexpr size_t kBlobCentres = 1000;
inline constexpr float kBlobCentreSpread = 4.0f;
inline constexpr unsigned kBlobSeed = 20240611;

struct Blobs {
  Array2D<float> points;
  Array2D<float> queries;    // drawn like the points, after them
  double noise_floor = 0.0;  // mean squared distance of a point to its own centre
};

// n points and n_queries queries of kBlobDim floats: Gaussian blobs around kBlobCentres
// centres drawn with standard deviation kBlobCentreSpread, unit noise, seed kBlobSeed. The
// points do not depend on n_queries.
inline Blobs MakeBlobs(size_t n, size_t n_queries = 0) {
  std::mt19937 rng(kBlobSeed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, kBlobCentres - 1);
  std::vector<float> centres(kBlobCentres * kBlobDim);
  for (float& c : centres) c = kBlobCentreSpread * normal(rng);
  const auto draw = [&](Array2D<float>& out, double* floor) {
    for (size_t i = 0; i < out.rows; ++i) {
      const float* centre = centres.data() + pick(rng) * kBlobDim;
      for (size_t d = 0; d < kBlobDim; ++d) {
        const float noise = normal(rng);
        out.row(i)[d] = centre[d] + noise;
        if (floor != nullptr) *floor += static_cast<double>(noise) * noise;
      }
    }
  };
  Blobs blobs{Array2D<float>(n, kBlobDim), Array2D<float>(n_queries, kBlobDim)};
  double floor = 0.0;
  draw(blobs.points, &floor);
  draw(blobs.queries, nullptr);
  blobs.noise_floor = n == 0 ? 0.0 : floor / static_cast<double>(n);
  return blobs;
}

}  // namespace zelvor::bench
