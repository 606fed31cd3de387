/*
 * Turns an index's type and state into the concrete steps of a query. A trained index takes its
 * probe function from the routine table, while an untrained one gets a ready-made probe of list 0.
 * Rows probed in a pre-filtered codebook are translated back to list ids, and the ranker matching
 * the index type then orders the candidates. Nothing is kept between calls.
 */
#include "index/query_dispatch.h"

#include <stdexcept>

#include "core/log_and_throw.h"

namespace zelvor {

SearchRoutines::ProbeFn ProbeRoutineFor(IndexType type, const SearchRoutines& routines, Logger& logger) {
  switch (type) {
    case IndexType::IVF:
      return routines.rank_centroids;
    case IndexType::IVFPQ:
    case IndexType::IVFFLAT:
    case IndexType::IVFSQ:
      return routines.probe_centroids;
  }
  // The switch has no default, so any type outside the four cases lands here; this call must
  // throw, as there is no value left to return.
  LogAndThrow<std::invalid_argument>(logger, "Unsupported index type for quantization.");
}

search::CoarseProbeResult SingleListProbe(size_t n_queries) {
  search::CoarseProbeResult probe;
  probe.n_queries = n_queries;
  probe.probed_lists = {0};
  probe.list_positions = Array2D<uint32_t>(n_queries, 1);
  probe.list_distances = Array2D<float>(n_queries, 1);
  return probe;
}

std::string AdaptiveProbeLine(const search::CoarseProbeResult& probe, uint64_t top_k) {
  // The decimal text is cut, not rounded: a difficulty of 1.999 becomes "1.999000" and prints as
  // 1.99x.
  return "Adaptive n_probes: " + std::to_string(probe.n_probes) + " (top_k=" + std::to_string(top_k) +
         ", difficulty=" + std::to_string(probe.difficulty).substr(0, 4) + "x" +
         ", budget=" + std::to_string(probe.budget).substr(0, 6) + " items)";
}

std::vector<uint32_t> ProbedListIds(const std::vector<uint32_t>& probed_rows,
                                    const std::vector<uint32_t>& centroid_mapping, Logger& logger) {
  std::vector<uint32_t> lists;
  lists.reserve(probed_rows.size());
  for (uint32_t row : probed_rows) {
    // Rows are unsigned, so the upper bound suffices: with mapping {4, 9}, row 1 gives list 9 and
    // row 2 throws.
    if (row >= centroid_mapping.size()) {
      LogAndThrow<std::out_of_range>(logger, "Invalid filtered centroid index: " + std::to_string(row) +
                                                 " (mapping size: " + std::to_string(centroid_mapping.size()) + ")");
    }
    lists.push_back(centroid_mapping[row]);
  }
  return lists;
}

search::RankResults RankCandidates(IndexType kind, const SearchRoutines& routines, const RankRequest& request,
                                   const QuantizerSet& quantizers, uint64_t sq_bits, Logger& logger) {
  const RankRequest& r = request;
  switch (kind) {
    case IndexType::IVF:
      return routines.rank_ivf(r.candidates, r.probe, r.top_k);
    case IndexType::IVFPQ:
      return routines.rank_ivf_pq(r.candidates, r.metadata, r.probe, r.queries, quantizers.pq, r.top_k, r.metric,
                                  r.include);
    case IndexType::IVFFLAT:
      return routines.rank_ivf_flat(r.candidates, r.metadata, r.probe, r.queries, r.top_k, r.metric, r.include);
    case IndexType::IVFSQ: {
      // Must precede the call below, where front() on an empty vector would be undefined.
      if (quantizers.sq.empty()) {
        LogAndThrow<std::runtime_error>(logger, "No SQ quantizers found. Please train the index first.");
      }
      // With a table from SelectRoutines, null means only an unsupported width: a GPU-flagged
      // index gets a non-null routine that throws when called.
      const auto rank = sq_bits == 8 ? routines.rank_ivf_sq8 : sq_bits == 16 ? routines.rank_ivf_sq16 : nullptr;
      if (rank == nullptr) {
        LogAndThrow<std::invalid_argument>(logger, "Unsupported sq_bits value: " + std::to_string(sq_bits),
                                           "Unsupported sq_bits value. Only 8 or 16 are supported.");
      }
      return rank(r.candidates, r.metadata, r.probe, r.queries, quantizers.sq.front(), r.top_k, r.metric, r.include);
    }
  }
  LogAndThrow<std::runtime_error>(logger, "Unsupported index type for ranking.");
}

}  // namespace zelvor
