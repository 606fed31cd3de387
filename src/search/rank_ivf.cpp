/*
 * Answers each query with the first k candidates met in its probed lists, without scoring any
 * candidate: each one reports the distance of the list it came from. The entry point settles empty
 * input, checks the probe's shape, then walks the queries in parallel, every query writing only
 * its own result row. Failures inside the loop are collected and rethrown once it ends.
 */
#include <algorithm>

#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

constexpr const char* kRankIVFName = "RankIVF";

// RankIVF reads the distances RankCentroids wrote beside the positions; a probe without
// them (ProbeCentroids leaves them empty) would be read out of bounds.
void CheckProbeShape(const CoarseProbeResult& probe) {
  const Array2D<uint32_t>& positions = probe.list_positions;
  const Array2D<float>& distances = probe.list_distances;
  if (positions.rows == probe.n_queries && distances.rows == positions.rows && distances.cols == positions.cols) {
    return;
  }
  FailInvalidArgument(std::string(kRankIVFName) + ": coarse probe shape mismatch: " + std::to_string(probe.n_queries) +
                      " queries, list_positions " + std::to_string(positions.rows) + " x " +
                      std::to_string(positions.cols) + ", list_distances " + std::to_string(distances.rows) + " x " +
                      std::to_string(distances.cols));
}

// The walk of one query: lists in probe order, candidates in stored order, until k.
void RankIVFBody(const RetrieveNeighborsResult& neighbors, const CoarseProbeResult& probe, size_t k, size_t q,
                 RankResults& results) {
  const std::vector<uint64_t>& ids = neighbors.matching_ids;
  const std::vector<uint64_t>& offsets = neighbors.centroid_to_matching_indices;
  const uint32_t* positions = probe.list_positions.row(q);
  const float* distances = probe.list_distances.row(q);
  size_t found = 0;
  // Lists after the one that fills k are never visited, so their positions and offsets go
  // unchecked.
  for (uint64_t t = 0; t < probe.list_positions.cols && found < k; ++t) {
    const uint64_t p = positions[t];
    CheckCentroidIndex(p, offsets.size(), kRankIVFName);
    const uint64_t end = offsets[p + 1];
    // Checked before the walk, since ids[r] below is read unchecked for every r under end.
    if (end > ids.size()) {
      FailOutOfRange(std::string(kRankIVFName) + ": end_idx (" + std::to_string(end) + ") > matching_ids.size() (" +
                     std::to_string(ids.size()) + ")");
    }
    // With k = 5 and lists of 3 and 4 candidates, this takes 3 from the first and 2 from the
    // second, giving distances d0, d0, d0, d1, d1.
    for (uint64_t r = offsets[p]; r < end && found < k; ++r, ++found) {
      results.ids[q].push_back(ids[r]);
      results.distances[q].push_back(distances[t]);
    }
  }
  // Stays below k when the probed lists hold fewer candidates.
  results.counts[q] = static_cast<int32_t>(found);
}

}  // namespace

RankResults RankIVF(const RetrieveNeighborsResult& neighbors, const CoarseProbeResult& probe, unsigned top_k) {
  const size_t n = probe.n_queries;
  // Comes before the shape check, so an empty request succeeds even when the probe carries no
  // distances.
  if (neighbors.matching_ids.empty() || n == 0 || top_k == 0) return RankResults(n, 0);
  CheckProbeShape(probe);
  const size_t k = std::min<size_t>(top_k, neighbors.matching_ids.size());
  RankResults results(n, k);
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel for schedule(nonmonotonic : dynamic, 1) num_threads(TeamSize(static_cast<int64_t>(n)))
  for (int64_t q = 0; q < static_cast<int64_t>(n); ++q) {
    errors.Run([&] { RankIVFBody(neighbors, probe, k, static_cast<size_t>(q), results); });
  }
  errors.RethrowIfAny();
  return results;
}

}  // namespace zelvor::search
