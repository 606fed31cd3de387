/*
 * Builds the table of functions through which index operations reach the search kernels. Each GPU
 * bit is tested once and steers all routines of its operation together.
 */
#include "index/search_routines.h"

#include "search/assign_codes.h"
#include "search/coarse_probe.h"
#include "search/rankers.h"

namespace zelvor {
namespace {

template <typename Fn>
Fn Route(bool on_gpu, Fn cpu) {
  // Only a pointer is chosen here, so a flagged operation fails when its routine is called, not
  // when the table is built.
  return on_gpu ? ThrowCudaUnavailable<Fn> : cpu;
}

}  // namespace

SearchRoutines SelectRoutines(uint8_t gpu_flags) {
  // Flags of 5 (1 + 4) replace assignment, probes and rankers, leaving only train_kmeans on the
  // CPU.
  const bool upsert = (gpu_flags & GPUConfig::kUpsert) != 0;
  const bool train = (gpu_flags & GPUConfig::kTrain) != 0;
  const bool query = (gpu_flags & GPUConfig::kQuery) != 0;
  using R = SearchRoutines;
  return SearchRoutines{
      .assign_codes = Route<R::AssignCodesFn>(upsert, &search::AssignCodes),
      .train_kmeans = Route<R::TrainKMeansFn>(train, &search::TrainKMeans),
      .rank_centroids = Route<R::ProbeFn>(query, &search::RankCentroids),
      .probe_centroids = Route<R::ProbeFn>(query, &search::ProbeCentroids),
      .rank_ivf = Route<R::RankIVFFn>(query, &search::RankIVF),
      .rank_ivf_flat = Route<R::RankIVFFlatFn>(query, &search::RankIVFFlat),
      .rank_ivf_pq = Route<R::RankIVFPQFn>(query, &search::RankIVFPQ),
      .rank_ivf_sq8 = Route<R::RankIVFSQFn>(query, &search::RankIVFSQ<uint8_t>),
      .rank_ivf_sq16 = Route<R::RankIVFSQFn>(query, &search::RankIVFSQ<uint16_t>),
  };
}

}  // namespace zelvor
