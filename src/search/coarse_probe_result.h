// CoarseProbeResult: the lists a query batch probes, as the coarse probes return them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/array2d.h"

namespace zelvor::search {

struct CoarseProbeResult {
  // Number of query vectors (rows of the query matrix).
  uint64_t n_queries = 0;
  // The distinct lists fetched for the whole batch, each below the number of lists. Several
  // queries: sorted ascending by list id. One query: that query's lists, nearest first.
  std::vector<uint32_t> probed_lists;
  // n_queries x probe width. Entry (q, t) indexes probed_lists: the t-th nearest list probed
  // for query q. Every entry is written; a query's lists are distinct and ordered by
  // non-decreasing distance.
  Array2D<uint32_t> list_positions;
  // Same shape as list_positions, filled by RankCentroids only: the query's distance to the
  // list's centroid (Euclidean: the root; SquaredEuclidean: the square; Cosine: 1 - cos,
  // unclamped). ProbeCentroids leaves it 0 x 0 without storage.
  Array2D<float> list_distances;
  // The probe count the adaptive choice made; 0 when it did not run.
  uint64_t n_probes = 0;
  // Difficulty factor of the adaptive choice (0.5, 0.7, 1.0 or 1.5); 1.0 when it did not run.
  double difficulty = 1.0;
  // Item budget of the adaptive choice before the difficulty factor; 0.0 when it did not run.
  double budget = 0.0;

  // The probe width: how many lists each query probes.
  uint64_t width() const { return list_positions.cols; }
};

}  // namespace zelvor::search
