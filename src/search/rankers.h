// The rankers: one per index type, each turning a batch's decrypted candidates into every
// query's nearest top_k, nearest first (see rank_results.h for the result's shape).
//
// Common contract:
//   - `neighbors` holds the candidates of the lists in `probe.probed_lists`, in that order;
//     `probe.list_positions` says which of them each query probes.
//   - No queries, no candidates or top_k 0: one empty row per query, count 0, and the metric is
//     not examined. Otherwise at most min(top_k, candidates) results per query.
//   - Euclidean ranks by squared distance and reports square roots; SquaredEuclidean reports
//     squared distances; Cosine reports 1 - cosine similarity. Candidates whose distance is NaN
//     rank after all others.
//   - `include` lists ResultField codes; when it holds 1 (metadata) each result carries the
//     text of its candidate row in `metadata`, which must then hold one text per candidate.
//   - Input errors throw std::invalid_argument before any work; bad list positions or offsets
//     throw std::out_of_range; an unsupported metric throws std::runtime_error. Every failure
//     is logged at ERROR first (except the row-size error of ViewAs).
//
// The rankers run OpenMP loops on the process-wide team and may be called from any thread;
// the inputs are only read.
#pragma once

#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "search/codebook.h"
#include "search/coarse_probe_result.h"
#include "search/rank_results.h"
#include "search/scalar_quantizer.h"

namespace zelvor::search {

// Plain IVF: no candidate is scored. The candidates of each query's lists are taken in probe
// order, nearest list first and stored order within a list, each with the query's distance to
// its list's centroid (probe.list_distances, as RankCentroids fills it), until top_k.
[[nodiscard]] RankResults RankIVF(const zelvor_encrypted_index::RetrieveNeighborsResult& neighbors,
                                  const CoarseProbeResult& probe, unsigned top_k);

// IVFFLAT, and every index type while untrained: payload rows are float vectors, ranked by
// their exact distance to the query.
[[nodiscard]] RankResults RankIVFFlat(const zelvor_encrypted_index::RetrieveNeighborsResult& neighbors,
                                      const std::vector<std::string>& metadata, const CoarseProbeResult& probe,
                                      Array2DView<const float> queries, unsigned top_k, DistanceMetric metric,
                                      const std::vector<int>& include);

// IVFPQ: payload rows hold one uint32 code per sub-space of `pq`. A candidate's distance is
// the sum over sub-spaces of the distance from the query's sub-vector to the codeword its
// code names (for Cosine a sum of sub-space cosine distances, between 0 and 2M).
[[nodiscard]] RankResults RankIVFPQ(const zelvor_encrypted_index::RetrieveNeighborsResult& neighbors,
                                    const std::vector<std::string>& metadata, const CoarseProbeResult& probe,
                                    Array2DView<const float> queries, const std::vector<Codebook>& pq,
                                    unsigned top_k, DistanceMetric metric, const std::vector<int>& include);

// IVFSQ: payload rows hold one scalar code per dimension (Code = uint8_t for 8-bit codes,
// uint16_t for 16-bit little-endian ones), ranked by the exact distance of the decoded vector
// (minimum + code x scale) to the query.
template <typename Code>
[[nodiscard]] RankResults RankIVFSQ(const zelvor_encrypted_index::RetrieveNeighborsResult& neighbors,
                                    const std::vector<std::string>& metadata, const CoarseProbeResult& probe,
                                    Array2DView<const float> queries, const ScalarQuantizer& sq, unsigned top_k,
                                    DistanceMetric metric, const std::vector<int>& include);

extern template RankResults RankIVFSQ<uint8_t>(const zelvor_encrypted_index::RetrieveNeighborsResult&,
                                               const std::vector<std::string>&, const CoarseProbeResult&,
                                               Array2DView<const float>, const ScalarQuantizer&, unsigned,
                                               DistanceMetric, const std::vector<int>&);
extern template RankResults RankIVFSQ<uint16_t>(const zelvor_encrypted_index::RetrieveNeighborsResult&,
                                                const std::vector<std::string>&, const CoarseProbeResult&,
                                                Array2DView<const float>, const ScalarQuantizer&, unsigned,
                                                DistanceMetric, const std::vector<int>&);

}  // namespace zelvor::search
