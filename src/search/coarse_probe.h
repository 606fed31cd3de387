// The coarse probes: which inverted lists each query of a batch probes.
//
// Both probes take the index's coarse codebook (only its first entry is read; its k is the
// number of lists), the requested probe count (0 asks for the adaptive choice, see
// adaptive_probe_count.h), top_k, the item count of each list and their sum, `expand` (0 for
// a plain query; otherwise each query may also probe, up to n_probes + n_probes x expand
// lists, the nearest of the lists that other queries of the batch fetch anyway) and the
// recall target of the adaptive choice.
//
// RankCentroids (plain IVF) also records each query's distance to each of its lists, which
// RankIVF reports as the distance of the list's items; ProbeCentroids (IVFPQ, IVFFLAT, IVFSQ)
// records none, since their rankers score every candidate.
//
// Failures, in this order: no query rows ("No query embeddings provided.",
// std::invalid_argument), an unsupported metric (std::runtime_error), a coarse codebook whose
// shape does not match the queries (std::invalid_argument). All are logged at ERROR first.
// A coarse codebook with no lists gives an empty probe: no list, width 0.
//
// The probes run OpenMP loops on the process-wide team; inputs are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "search/codebook.h"
#include "search/coarse_probe_result.h"

namespace zelvor::search {

// Distances reported: the Euclidean distance for Euclidean, the squared distance for
// SquaredEuclidean, 1 - cosine similarity (unclamped) for Cosine.
[[nodiscard]] CoarseProbeResult RankCentroids(const Array2D<float>& queries,
                                              const std::vector<Codebook>& coarse_codebooks, size_t n_probes,
                                              DistanceMetric metric, size_t top_k,
                                              const std::vector<uint32_t>& list_sizes, size_t total_items,
                                              float expand, double recall_target);

// Chooses exactly the lists RankCentroids chooses under SquaredEuclidean (Euclidean gives the
// same choice) and leaves list_distances empty.
[[nodiscard]] CoarseProbeResult ProbeCentroids(const Array2D<float>& queries,
                                               const std::vector<Codebook>& coarse_codebooks, size_t n_probes,
                                               DistanceMetric metric, size_t top_k,
                                               const std::vector<uint32_t>& list_sizes, size_t total_items,
                                               float expand, double recall_target);

}  // namespace zelvor::search
