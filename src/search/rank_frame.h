// The ranking frame: what the rankers of every index type share.
//
// A ranker turns the decrypted candidates of a batch (RetrieveNeighborsResult) and the
// lists each query probes (CoarseProbeResult) into each query's nearest k candidates. This
// header holds the steps around the distances: the dispatcher's empty-input and metric
// handling, the walk over each query's probed lists, the two parallel modes, the per-thread
// heaps and their merge, and the extraction into RankResults.
//
// Modes. Normally the queries are ranked in parallel, one query per iteration. A single query
// with kChunkedModeMinCandidates or more candidates would leave every thread but one idle, so
// its candidates are cut into chunks of kChunkSize scored by all threads into per-thread
// heaps, merged afterwards.
//
// Failures inside a parallel loop (bad list positions or offsets, NaN checks, memory) are
// logged where they happen, end the loop, and are rethrown to the caller after it.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "core/parallel_errors.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "search/coarse_probe_result.h"
#include "search/failures.h"
#include "search/rank_results.h"
#include "search/top_k_heap.h"

namespace zelvor::search {

using zelvor_encrypted_index::RetrieveNeighborsResult;

inline constexpr size_t kChunkedModeMinCandidates = 5000;
inline constexpr size_t kChunkSize = 1024;

// In the per-query mode, lists of at least this many candidates of dimension `dim` (about
// 2,048 values) fail on a NaN distance that a NaN candidate or query caused; in smaller lists,
// and in the chunked mode, such candidates rank after all others.
inline size_t NaNCheckedListSize(size_t dim) { return dim == 0 ? 2048 : 2048 / dim; }

// The process-wide team, but no more threads than iterations: waking threads that find
// nothing to do costs more than a small batch takes.
inline int TeamSize(int64_t iterations) {
  return static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(iterations, omp_get_max_threads())));
}

// The code of ResultField "metadata" in a ranker's include list.
inline constexpr int kIncludeMetadata = 1;

// Logs `message` at ERROR, then throws std::out_of_range / std::runtime_error with it.
[[noreturn]] void FailOutOfRange(const std::string& message);
[[noreturn]] void FailRuntime(const std::string& message);

// Returns when position + 1 < offsets_size; otherwise fails with std::out_of_range
// "<ranker_name>: centroid_idx (<position>) + 1 >= centroid_to_matching_indices.size() (<n>)".
void CheckCentroidIndex(uint64_t position, uint64_t offsets_size, const char* ranker_name);

// The candidate rows of the given probed lists, in probe order. REQUIRES: every position
// passed CheckCentroidIndex.
std::vector<uint32_t> CollectCandidateRows(const std::vector<uint64_t>& offsets, const uint32_t* positions,
                                           size_t width, size_t reserve);

// Empties `top` into row `query` of `results`, nearest first, then its NaN candidates while
// the bound leaves room. take_root reports square roots (the Euclidean metric ranks by squared
// distance). Metadata texts are copied by candidate row when include_metadata is set.
void ExtractTopK(RankResults& results, size_t query, BoundedTopK& top, const std::vector<std::string>& metadata,
                 bool include_metadata, bool take_root);

// Merges the per-thread selections of the chunked mode (in thread order) with bound k and
// extracts the result into row 0.
void MergeThreadHeaps(std::vector<BoundedTopK>& heaps, size_t k, const std::vector<std::string>& metadata,
                      bool include_metadata, bool take_root, RankResults& results);

// The inputs every ranker reads. References stay valid for the whole call.
struct RankingInputs {
  const RetrieveNeighborsResult& neighbors;
  const std::vector<std::string>& metadata;
  const CoarseProbeResult& probe;
  Array2DView<const float> queries;
  const std::vector<int>& include;
};

bool IncludesMetadata(const std::vector<int>& include);

// Fails with std::invalid_argument unless the metadata list holds one text per candidate;
// checked only when metadata is asked for.
void CheckMetadataCount(const RankingInputs& in, const char* ranker_name);

// Fails with std::invalid_argument unless there is one payload row per candidate id.
void CheckIdsMatchRows(const RankingInputs& in);

// The dispatcher steps shared by the rankers that score candidates. No queries, no
// candidates or top_k 0 give one empty row per query without looking at the metric.
// Otherwise k = min(top_k, candidates), and `rank_variant(metric_tag, k, results)` fills the
// results, metric_tag being a std::integral_constant<DistanceMetric, ...>.
template <typename RankVariant>
RankResults RankByMetric(const RankingInputs& in, unsigned top_k, DistanceMetric metric, RankVariant&& rank_variant);

// Runs the per-query or the chunked mode for one ranker variant. A Ranker provides:
//   static constexpr const char* kName;           its name in failure texts
//   static constexpr bool kTakeRoot;              reports square roots (Euclidean)
//   void CheckList(uint64_t start, uint64_t end) const;
//       the ranker's check of one list's offsets against its payload rows
//   QueryScorer ForQuery(size_t q) const;          per-query state (the query, its tables)
//       void QueryScorer::ScoreList(uint64_t start, uint64_t end, std::vector<float>& scratch,
//                                   Emit emit) const;
//       scores rows start .. end - 1 (end > start), calling emit(row, distance) in row order
//   QueryScorer ForChunks() const;                 query 0's state, shared by every thread
//       void QueryScorer::ScoreRows(const uint32_t* rows, size_t count,
//                                   std::vector<float>& scratch, Emit emit) const;
// `scratch` belongs to the running thread and is reused across queries and chunks.
template <typename Ranker>
void RankCandidates(const Ranker& ranker, const RankingInputs& in, size_t k, RankResults& results);

// ---------------------------------------------------------------------------------------------
// Implementation.

template <typename RankVariant>
RankResults RankByMetric(const RankingInputs& in, unsigned top_k, DistanceMetric metric, RankVariant&& rank_variant) {
  const size_t n = in.probe.n_queries;
  if (in.neighbors.embeddings.rows == 0 || n == 0 || in.queries.rows == 0 || top_k == 0) return RankResults(n, 0);
  if (in.queries.rows != n || in.probe.list_positions.rows != n) {
    FailInvalidArgument("Query batch shape does not match the coarse probe: " + std::to_string(in.queries.rows) +
                        " query rows and " + std::to_string(in.probe.list_positions.rows) +
                        " rows of list positions for " + std::to_string(n) + " queries");
  }
  const size_t k = std::min<size_t>(top_k, in.neighbors.matching_ids.size());
  RankResults results(n, k);
  switch (metric) {
    case DistanceMetric::Cosine:
      rank_variant(std::integral_constant<DistanceMetric, DistanceMetric::Cosine>{}, k, results);
      break;
    case DistanceMetric::Euclidean:
      rank_variant(std::integral_constant<DistanceMetric, DistanceMetric::Euclidean>{}, k, results);
      break;
    case DistanceMetric::SquaredEuclidean:
      rank_variant(std::integral_constant<DistanceMetric, DistanceMetric::SquaredEuclidean>{}, k, results);
      break;
    default:
      FailUnsupportedMetric();
  }
  return results;
}

namespace rank_frame_internal {


template <typename Ranker>
void RankPerQuery(const Ranker& ranker, const RankingInputs& in, size_t k, bool include_metadata,
                  RankResults& results) {
  const std::vector<uint64_t>& ids = in.neighbors.matching_ids;
  const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
  const Array2D<uint32_t>& positions = in.probe.list_positions;
  const int64_t n = static_cast<int64_t>(in.probe.n_queries);
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel num_threads(TeamSize(n))
  {
    std::vector<float> scratch;  // reused by every query of the thread
#pragma omp for schedule(nonmonotonic : dynamic, 1)
    for (int64_t q = 0; q < n; ++q) {
      errors.Run([&] {
        BoundedTopK top(k);
        const auto scorer = ranker.ForQuery(static_cast<size_t>(q));
        const auto emit = [&](uint32_t row, float distance) {
          if (!top.Refuses(distance)) top.Offer({ids[row], distance, row});
        };
        const uint32_t* row_positions = positions.row(static_cast<uint64_t>(q));
        for (uint64_t t = 0; t < positions.cols; ++t) {
          const uint64_t p = row_positions[t];
          CheckCentroidIndex(p, offsets.size(), Ranker::kName);
          const uint64_t start = offsets[p];
          const uint64_t end = offsets[p + 1];
          ranker.CheckList(start, end);
          if (end > start) scorer.ScoreList(start, end, scratch, emit);
        }
        ExtractTopK(results, static_cast<size_t>(q), top, in.metadata, include_metadata, Ranker::kTakeRoot);
      });
    }
  }
  errors.RethrowIfAny();
}

template <typename Ranker>
void RankChunked(const Ranker& ranker, const RankingInputs& in, size_t k, bool include_metadata,
                 RankResults& results) {
  const std::vector<uint64_t>& ids = in.neighbors.matching_ids;
  const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
  const Array2D<uint32_t>& positions = in.probe.list_positions;
  // The same checks as the per-query walk, made once on this thread: the rows must exist.
  for (uint64_t t = 0; t < positions.cols; ++t) {
    const uint64_t p = positions.row(0)[t];
    CheckCentroidIndex(p, offsets.size(), Ranker::kName);
    ranker.CheckList(offsets[p], offsets[p + 1]);
  }
  const std::vector<uint32_t> rows = CollectCandidateRows(offsets, positions.row(0), positions.cols, ids.size());
  const auto scorer = ranker.ForChunks();
  const int64_t n_chunks = static_cast<int64_t>((rows.size() + kChunkSize - 1) / kChunkSize);
  std::vector<BoundedTopK> heaps(static_cast<size_t>(TeamSize(n_chunks)), BoundedTopK(k));
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel num_threads(static_cast<int>(heaps.size()))
  {
    std::vector<float> scratch;
    BoundedTopK& top = heaps[static_cast<size_t>(omp_get_thread_num())];
    const auto emit = [&](uint32_t row, float distance) {
      if (!top.Refuses(distance)) top.Offer({ids[row], distance, row});
    };
#pragma omp for schedule(nonmonotonic : dynamic, 1)
    for (int64_t c = 0; c < n_chunks; ++c) {
      errors.Run([&] {
        const size_t first = static_cast<size_t>(c) * kChunkSize;
        const size_t count = std::min(kChunkSize, rows.size() - first);
        scorer.ScoreRows(rows.data() + first, count, scratch, emit);
      });
    }
  }
  errors.RethrowIfAny();
  MergeThreadHeaps(heaps, k, in.metadata, include_metadata, Ranker::kTakeRoot, results);
}

}  // namespace rank_frame_internal

template <typename Ranker>
void RankCandidates(const Ranker& ranker, const RankingInputs& in, size_t k, RankResults& results) {
  const bool include_metadata = IncludesMetadata(in.include);
  if (in.probe.n_queries == 1 && in.neighbors.matching_ids.size() >= kChunkedModeMinCandidates) {
    rank_frame_internal::RankChunked(ranker, in, k, include_metadata, results);
  } else {
    rank_frame_internal::RankPerQuery(ranker, in, k, include_metadata, results);
  }
}

}  // namespace zelvor::search
