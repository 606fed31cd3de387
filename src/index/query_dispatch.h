// The steps of a query that depend on the index type and state: which probe a trained index
// runs, the single-list probe of an untrained one, the mapping of probed rows back to list
// ids, and which ranker orders the candidates.
//
// Each takes the routine table of the operation (SelectRoutines), so a GPU-flagged index
// fails in the routine itself. Failures are logged at ERROR through `logger` before they are
// thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "core/logger.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "index/quantizer_set.h"
#include "index/search_routines.h"
#include "search/coarse_probe_result.h"
#include "search/rank_results.h"

namespace zelvor {

// Plain IVF probes with list distances (RankCentroids), the other types without
// (ProbeCentroids). Any other type: std::invalid_argument "Unsupported index type for
// quantization.".
[[nodiscard]] SearchRoutines::ProbeFn ProbeRoutineFor(IndexType type, const SearchRoutines& routines, Logger& logger);

// An untrained index keeps everything in list 0: every query probes exactly that list, at
// distance 0.
[[nodiscard]] search::CoarseProbeResult SingleListProbe(size_t n_queries);

// The INFO line of an adaptive probe count: "Adaptive n_probes: 7 (top_k=10,
// difficulty=1.50x, budget=1234.5 items)".
[[nodiscard]] std::string AdaptiveProbeLine(const search::CoarseProbeResult& probe, uint64_t top_k);

// The list id of each probed row, through the pre-filter's mapping (row r stands for list
// mapping[r]). A row outside the mapping: std::out_of_range "Invalid filtered centroid
// index: <row> (mapping size: <size>)".
[[nodiscard]] std::vector<uint32_t> ProbedListIds(const std::vector<uint32_t>& probed_rows,
                                                  const std::vector<uint32_t>& centroid_mapping, Logger& logger);

// What a ranker reads besides the routine table and the quantizers.
struct RankRequest {
  const zelvor_encrypted_index::RetrieveNeighborsResult& candidates;
  const std::vector<std::string>& metadata;  // one text per candidate when `include` holds 1
  const search::CoarseProbeResult& probe;
  Array2DView<const float> queries;
  unsigned top_k;
  DistanceMetric metric;
  const std::vector<int32_t>& include;
};

// Ranks by `kind`: IVF (first top_k in probe order), IVFPQ (the `pq` codebooks), IVFFLAT,
// IVFSQ (the first scalar quantizer, 8 or 16 bits by `sq_bits`). Ranking always reads the
// index's full quantizers, never a pre-filter's reduced set.
// Failures: IVFSQ without a scalar quantizer (std::runtime_error "No SQ quantizers found.
// Please train the index first."), sq_bits other than 8 or 16 (std::invalid_argument
// "Unsupported sq_bits value. Only 8 or 16 are supported."), any other kind
// (std::runtime_error "Unsupported index type for ranking.").
[[nodiscard]] search::RankResults RankCandidates(IndexType kind, const SearchRoutines& routines,
                                                 const RankRequest& request, const QuantizerSet& quantizers,
                                                 uint64_t sq_bits, Logger& logger);

}  // namespace zelvor
