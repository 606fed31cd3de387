// k-means training of codebooks: mini-batch k-means started from k-means++ seeds, run
// independently in each of n_subvectors sub-spaces.
//
// The index front trains the coarse codebook (n_subvectors 1, k = n_lists) and, for IVFPQ,
// the product-quantizer codebooks (n_subvectors = pq_dim, k = 2^pq_bits) with it.
//
// Thread safety: a call runs on the caller's thread and spreads its work over OpenMP
// threads; concurrent calls share nothing but armadillo's random generator (random_draws.h).
#pragma once

#include <cstdint>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "search/codebook.h"

namespace zelvor::search {

struct KMeansParams {
  // Number of sub-spaces M, at least 1; the vector dimension must be a multiple of it.
  uint64_t n_subvectors = 1;
  // Centroids per sub-space, at least 1. Stored in Codebook::k as a signed 32-bit value.
  uint64_t k = 0;
  // Set to 0 by the index front; never read.
  int32_t reserved = 0;
  // Mini-batch iterations, run exactly (there is no convergence test); 0 returns the seeds.
  uint64_t iterations = 0;
  // Vectors per iteration, capped at the number of training vectors; 0 means 1024. Larger
  // batches cost proportionally more per iteration and give steadier updates.
  uint64_t batch_size = 0;
  // Copied from the front's training arguments; never read.
  double tolerance = 0.0;
};

// Trains n_subvectors codebooks of k centroids each from the rows of `data` (n vectors of
// dimension dim). Euclidean and SquaredEuclidean train on squared Euclidean distances,
// Cosine on clamped cosine distances.
//
// Refused with std::invalid_argument (logged at ERROR first), before any arithmetic:
//   dim not a multiple of n_subvectors, or n_subvectors 0:
//     "Vector dimension must be divisible by the number of subvectors."
//   k 0: "Number of clusters must be at least 1."
//   no training vectors (n 0 or dim 0): "Training data is empty."
//   a NaN or infinite value: "Training data holds a non-finite value in row <i>." (the first such row)
// An unsupported metric raises std::runtime_error "Unsupported distance metric.".
// When the seeding sample is smaller than k, a warning goes to standard error and training
// continues (the seeds then repeat).
//
// The result is n_subvectors Codebooks in sub-space order, each with newly owned centroids
// of k rows by dim / n_subvectors columns.
std::vector<Codebook> TrainKMeans(const Array2D<float>& data, const KMeansParams& params, DistanceMetric metric);

}  // namespace zelvor::search
