// The search routines an index operation calls, chosen per operation by the GPU flags.
//
// This build has no GPU code. An index created with a GPUConfig bit set routes that
// operation's routines to ThrowCudaUnavailable, which fails with kNoCudaMessage before any
// work: bit 1 (upsert) replaces coarse assignment, bit 2 (train) k-means, bit 4 (query) the
// probes and every ranker. Operations pick their table with SelectRoutines(gpu_flags) when
// they start; an index loaded from storage has gpu_flags 0 and always runs on the CPU.
//
// Thread safety: the table is a value; its routines are the search kernels' own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "core/store_config.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "search/codebook.h"
#include "search/coarse_probe_result.h"
#include "search/kmeans.h"
#include "search/rank_results.h"
#include "search/scalar_quantizer.h"

namespace zelvor {

namespace internal {

template <typename Fn>
struct CudaUnavailable;

template <typename Result, typename... Args>
struct CudaUnavailable<Result (*)(Args...)> {
  [[noreturn]] static Result Run(Args...) { throw std::runtime_error(kNoCudaMessage); }
};

}  // namespace internal

// The stand-in for a routine of type Fn: takes its arguments, ignores them and throws
// std::runtime_error with kNoCudaMessage.
template <typename Fn>
inline constexpr Fn ThrowCudaUnavailable = &internal::CudaUnavailable<Fn>::Run;

struct SearchRoutines {
  using Neighbors = zelvor_encrypted_index::RetrieveNeighborsResult;
  using AssignCodesFn = Array2D<unsigned int> (*)(const Array2D<float>&, const std::vector<search::Codebook>&,
                                                  DistanceMetric);
  using TrainKMeansFn = std::vector<search::Codebook> (*)(const Array2D<float>&, const search::KMeansParams&,
                                                          DistanceMetric);
  using ProbeFn = search::CoarseProbeResult (*)(const Array2D<float>&, const std::vector<search::Codebook>&, size_t,
                                                DistanceMetric, size_t, const std::vector<uint32_t>&, size_t, float,
                                                double);
  using RankIVFFn = search::RankResults (*)(const Neighbors&, const search::CoarseProbeResult&, unsigned);
  using RankIVFFlatFn = search::RankResults (*)(const Neighbors&, const std::vector<std::string>&,
                                                const search::CoarseProbeResult&, Array2DView<const float>,
                                                unsigned, DistanceMetric, const std::vector<int>&);
  using RankIVFPQFn = search::RankResults (*)(const Neighbors&, const std::vector<std::string>&,
                                              const search::CoarseProbeResult&, Array2DView<const float>,
                                              const std::vector<search::Codebook>&, unsigned, DistanceMetric,
                                              const std::vector<int>&);
  using RankIVFSQFn = search::RankResults (*)(const Neighbors&, const std::vector<std::string>&,
                                              const search::CoarseProbeResult&, Array2DView<const float>,
                                              const search::ScalarQuantizer&, unsigned, DistanceMetric,
                                              const std::vector<int>&);

  AssignCodesFn assign_codes;      // upsert: the coarse list of each vector
  TrainKMeansFn train_kmeans;      // training: coarse and product-quantizer codebooks
  ProbeFn rank_centroids;          // query, plain IVF: probe with per-query list distances
  ProbeFn probe_centroids;         // query, other types: probe without distances
  RankIVFFn rank_ivf;
  RankIVFFlatFn rank_ivf_flat;     // also every untrained index
  RankIVFPQFn rank_ivf_pq;
  RankIVFSQFn rank_ivf_sq8;
  RankIVFSQFn rank_ivf_sq16;
};

// The CPU routines, with those of each operation whose bit is set in `gpu_flags` (GPUConfig
// bits) replaced by ThrowCudaUnavailable.
[[nodiscard]] SearchRoutines SelectRoutines(uint8_t gpu_flags);

}  // namespace zelvor
