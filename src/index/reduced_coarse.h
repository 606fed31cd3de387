// The coarse codebook a pre-filtered query probes: only the centroids that may hold a match,
// and, for each of its rows, the centroid (list id) it stands for.
//
// The probes number lists by codebook row, so every row of the reduced codebook must have an
// entry in the mapping and the reverse: rows == k == mapping size always holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "search/codebook.h"

namespace zelvor {

struct ReducedCoarse {
  // One codebook per source coarse codebook, each with storage of its own.
  std::vector<search::Codebook> coarse;
  // Entry r: the centroid id of row r.
  std::vector<uint32_t> centroid_mapping;
};

// Rows of `coarse` (read through its first codebook's k) for each candidate below that k,
// in candidate order; candidates at or above k are dropped from rows and mapping alike.
// No candidates give codebooks of k 0 and no rows.
[[nodiscard]] ReducedCoarse ReduceCoarseCodebooks(const std::vector<search::Codebook>& coarse,
                                                  const std::vector<uint32_t>& candidates);

// 0, 1, ..., k - 1: the mapping of an unfiltered probe.
[[nodiscard]] std::vector<uint32_t> IdentityMapping(size_t k);

}  // namespace zelvor
