// The ranking frame: what the rankers of every index type share.
//
// A ranker turns the decrypted candidates of a batch (RetrieveNeighborsResult) and the
// lists each query probes (CoarseProbeResult) into each query's nearest k candidates. This
// header holds the steps around the distances: the dispatcher's empty-input and metric
// handling, the walk over each query's probed lists, the two parallel modes, the per-thread
// heaps and their merge, and the extraction into RankResults.
//
// Modes. Normally the queries are ranked in parallel, a few queries per iteration (prepared
// together, then ranked one after the other). A single query with kChunkedModeMinCandidates
// or more candidates would leave every thread but one idle, so its candidates are cut into
// chunks of kChunkSize scored by all threads into per-thread heaps, merged afterwards.
//
// Rankers whose scorers write the distances of a run of rows into an array (see
// ScoresRuns) are ranked list by list instead of query by query: a batch's queries probe
// the same lists many times over, and a list read once for every query of a block that
// probes it is read from the core's cache but the first time. Each query then offers its
// distances in its own probe order, so what it keeps, and the order among equal distances,
// are those of the query-by-query walk.
//
// Failures inside a parallel loop (bad list positions or offsets, NaN checks, memory) are
// logged where they happen, end the loop, and are rethrown to the caller after it.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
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

// The list-by-list mode ranks the queries in blocks whose distances fit this many floats
// (16 MB, which the allocator keeps for the next call instead of mapping it again), and
// reads each list in runs of rows that stay in a core's L1 cache while every query of the
// block that probes the list is scored against them.
inline constexpr size_t kBlockDistances = size_t{1} << 22;
inline constexpr size_t kListRunBytes = size_t{32} << 10;

// Queries of a block that probe the same list are scored against each run of its rows up to
// this many at once, so the rows are loaded once for all of them.
inline constexpr size_t kQueriesScoredTogether = 4;

// The per-query mode prepares up to this many queries of a batch at once (their distance
// tables built together, each codebook value read once for all of them), then ranks them one
// after the other.
inline constexpr size_t kQueriesPreparedTogether = 4;

// In the per-query and list-by-list modes, lists of at least this many candidates of dimension `dim` (about
// 2,048 values) fail on a NaN distance that a NaN candidate or query caused; in smaller lists,
// and in the chunked mode, such candidates rank after all others.
inline size_t NaNCheckedListSize(size_t dim) { return dim == 0 ? 2048 : 2048 / dim; }

// Whether values[0 .. count - 1] holds a NaN; one vector pass, no early exit.
inline bool ContainsNaN(const float* values, size_t count) {
  unsigned found = 0;
#pragma omp simd reduction(| : found)
  for (size_t i = 0; i < count; ++i) found |= values[i] != values[i] ? 1U : 0U;
  return found != 0;
}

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
// distance). Metadata texts are copied by candidate row when include_metadata is set. With
// ids_by_row, the entries' ids are not read: each result's id is ids_by_row[its row], so a
// ranker may offer entries without looking up the ids of the many it later drops.
void ExtractTopK(RankResults& results, size_t query, BoundedTopK& top, const std::vector<std::string>& metadata,
                 bool include_metadata, bool take_root, const std::vector<uint64_t>* ids_by_row = nullptr);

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
//   class QueryScorer;                             per-query state (the query, its tables)
//   std::vector<QueryScorer> ForQueries(size_t first, size_t count) const;
//       the states of queries first .. first + count - 1 (1 <= count <= kQueriesPreparedTogether)
//       void QueryScorer::ScoreList(uint64_t start, uint64_t end, std::vector<float>& scratch,
//                                   Offer offer) const;
//       scores rows start .. end - 1 (end > start), calling offer(first_row, distances, count)
//       for runs of consecutive rows, in row order
//   QueryScorer ForChunks() const;                 query 0's state, shared by every thread
//       void QueryScorer::ScoreRows(const uint32_t* rows, size_t count,
//                                   std::vector<float>& scratch, Emit emit) const;
// `scratch` belongs to the running thread and is reused across queries and chunks.
//
// A QueryScorer may instead provide the two calls of ScoresRuns, its ranker QueryScorer
// ForQuery(size_t q) in place of ForQueries; the ranker is then ranked list by list, and the
// chunked mode scores the runs of consecutive rows of its chunks:
//   static void QueryScorer::Distances(const QueryScorer* const* group, size_t n, uint64_t start,
//                                      uint64_t end, float* const* out);
//       out[j][i] = the distance of row start + i to the query of group[j], for i < end - start
//       (end > start) and j < n (1 <= n <= kQueriesScoredTogether); a query's distances are the
//       same whichever group it is scored in
//   void QueryScorer::CheckNaNDistances(uint64_t start, uint64_t end) const;
//       called when some distance of the list of rows start .. end - 1 came out NaN, after
//       they were offered; may fail (not called in the chunked mode)
template <typename Ranker>
void RankCandidates(const Ranker& ranker, const RankingInputs& in, size_t k, RankResults& results);

template <typename Scorer>
concept ScoresRuns = requires(const Scorer& scorer, const Scorer* const* group, uint64_t row, float* const* out) {
  Scorer::Distances(group, size_t{1}, row, row, out);
  scorer.CheckNaNDistances(row, row);
};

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

// The rows of list position p: none when its end offset is not past its start.
inline uint64_t ListSize(const std::vector<uint64_t>& offsets, uint64_t p) {
  return offsets[p + 1] > offsets[p] ? offsets[p + 1] - offsets[p] : 0;
}

// Offers the distances of rows first_row .. first_row + count - 1 to `top`. The entries carry
// no id: ExtractTopK finds the kept ones' ids by row, so the many dropped never cost a read of
// the id array.
inline void OfferRun(BoundedTopK& top, uint64_t first_row, const float* distances, size_t count) {
  top.OfferAll(distances, count,
               [&](size_t i) { return TopKEntry{0, distances[i], static_cast<uint32_t>(first_row + i)}; });
}

// How many queries one iteration of the per-query mode prepares together: up to
// kQueriesPreparedTogether, but no fewer iterations than threads while the batch allows.
inline size_t QueriesPerIteration(size_t n_queries) {
  const size_t per_thread = n_queries / static_cast<size_t>(omp_get_max_threads());
  return std::clamp<size_t>(per_thread, 1, kQueriesPreparedTogether);
}

template <typename Ranker>
void RankPerQuery(const Ranker& ranker, const RankingInputs& in, size_t k, bool include_metadata,
                  RankResults& results) {
  const std::vector<uint64_t>& ids = in.neighbors.matching_ids;
  const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
  const Array2D<uint32_t>& positions = in.probe.list_positions;
  const size_t n = in.probe.n_queries;
  const size_t together = QueriesPerIteration(n);
  const int64_t iterations = static_cast<int64_t>((n + together - 1) / together);
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel num_threads(TeamSize(iterations))
  {
    std::vector<float> scratch;  // reused by every query of the thread
#pragma omp for schedule(nonmonotonic : dynamic, 1)
    for (int64_t it = 0; it < iterations; ++it) {
      errors.Run([&] {
        const size_t first = static_cast<size_t>(it) * together;
        const auto scorers = ranker.ForQueries(first, std::min(together, n - first));
        for (size_t j = 0; j < scorers.size(); ++j) {
          BoundedTopK top(k);
          const auto offer = [&](uint64_t first_row, const float* distances, size_t count) {
            OfferRun(top, first_row, distances, count);
          };
          const uint32_t* row_positions = positions.row(first + j);
          for (uint64_t t = 0; t < positions.cols; ++t) {
            const uint64_t p = row_positions[t];
            CheckCentroidIndex(p, offsets.size(), Ranker::kName);
            const uint64_t start = offsets[p];
            const uint64_t end = offsets[p + 1];
            ranker.CheckList(start, end);
            if (end > start) scorers[j].ScoreList(start, end, scratch, offer);
          }
          ExtractTopK(results, first + j, top, in.metadata, include_metadata, Ranker::kTakeRoot, &ids);
        }
      });
    }
  }
  errors.RethrowIfAny();
}

// One block of queries, first .. last - 1, whose distances add up to `total`: the scorers,
// then every probed list scored for each query of the block that probes it, then each
// query's offers in its own probe order. REQUIRES: the block's positions and lists passed
// the ranker's checks.
template <typename Ranker>
void RankBlockByLists(const Ranker& ranker, const RankingInputs& in, size_t k, bool include_metadata, size_t first,
                      size_t last, size_t total, RankResults& results) {
  using Scorer = decltype(ranker.ForQuery(0));
  const std::vector<uint64_t>& ids = in.neighbors.matching_ids;
  const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
  const Array2D<uint32_t>& positions = in.probe.list_positions;
  const size_t width = positions.cols;
  const size_t block = last - first;
  const size_t slots = block * width;
  const uint32_t* block_positions = positions.row(first);

  // Slot s = i x width + t is query first + i's t-th list; its distances start at
  // slot_start[s]. by_position lists the slots grouped by list position, position p's from
  // by_position[group_start[p]] on.
  std::vector<size_t> slot_start(slots);
  std::vector<size_t> group_start(offsets.size(), 0);
  for (size_t s = 0, at = 0; s < slots; ++s) {
    slot_start[s] = at;
    at += ListSize(offsets, block_positions[s]);
    ++group_start[block_positions[s] + 1];
  }
  std::vector<uint32_t> scored_positions;
  for (size_t p = 0; p + 1 < offsets.size(); ++p) {
    if (group_start[p + 1] != 0 && ListSize(offsets, p) != 0) scored_positions.push_back(static_cast<uint32_t>(p));
    group_start[p + 1] += group_start[p];
  }
  std::vector<size_t> by_position(slots);
  {
    // A copy of group_start whole: its last entry is never used, but a batch without offsets
    // has no entry to leave out.
    std::vector<size_t> next(group_start);
    for (size_t s = 0; s < slots; ++s) by_position[next[block_positions[s]]++] = s;
  }

  const std::unique_ptr<float[]> distances(new float[total]);
  std::vector<std::optional<Scorer>> scorers(block);
  const size_t run_rows = std::max<size_t>(1, kListRunBytes / std::max<size_t>(1, in.neighbors.embeddings.cols));
  const int64_t n_queries = static_cast<int64_t>(block);
  const int64_t n_lists = static_cast<int64_t>(scored_positions.size());
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel num_threads(TeamSize(n_queries))
  {
#pragma omp for schedule(static)
    for (int64_t i = 0; i < n_queries; ++i) {
      errors.Run([&] { scorers[static_cast<size_t>(i)].emplace(ranker.ForQuery(first + static_cast<size_t>(i))); });
    }
#pragma omp for schedule(nonmonotonic : dynamic, 1)
    for (int64_t l = 0; l < n_lists; ++l) {
      errors.Run([&] {
        const uint32_t p = scored_positions[static_cast<size_t>(l)];
        const uint64_t start = offsets[p];
        const uint64_t size = ListSize(offsets, p);
        for (uint64_t run = 0; run < size; run += run_rows) {
          const uint64_t run_end = std::min<uint64_t>(size, run + run_rows);
          for (size_t g = group_start[p]; g < group_start[p + 1]; g += kQueriesScoredTogether) {
            const size_t together = std::min(kQueriesScoredTogether, group_start[p + 1] - g);
            const Scorer* group[kQueriesScoredTogether];
            float* out[kQueriesScoredTogether];
            for (size_t j = 0; j < together; ++j) {
              const size_t s = by_position[g + j];
              group[j] = &*scorers[s / width];
              out[j] = distances.get() + slot_start[s] + run;
            }
            Scorer::Distances(group, together, start + run, start + run_end, out);
          }
        }
      });
    }
#pragma omp for schedule(nonmonotonic : dynamic, 1)
    for (int64_t i = 0; i < n_queries; ++i) {
      errors.Run([&] {
        BoundedTopK top(k);
        for (size_t t = 0; t < width; ++t) {
          const size_t s = static_cast<size_t>(i) * width + t;
          const uint64_t start = offsets[block_positions[s]];
          const uint64_t size = ListSize(offsets, block_positions[s]);
          const float* list_distances = distances.get() + slot_start[s];
          OfferRun(top, start, list_distances, size);
          if (ContainsNaN(list_distances, size)) scorers[static_cast<size_t>(i)]->CheckNaNDistances(start, start + size);
        }
        ExtractTopK(results, first + static_cast<size_t>(i), top, in.metadata, include_metadata, Ranker::kTakeRoot,
                    &ids);
      });
    }
  }
  errors.RethrowIfAny();
}

template <typename Ranker>
void RankByLists(const Ranker& ranker, const RankingInputs& in, size_t k, bool include_metadata,
                 RankResults& results) {
  const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
  const Array2D<uint32_t>& positions = in.probe.list_positions;
  const size_t n = in.probe.n_queries;
  // Every position and list is checked before any is read, in the order of the per-query walk.
  std::vector<size_t> candidates(n, 0);
  for (size_t q = 0; q < n; ++q) {
    for (uint64_t t = 0; t < positions.cols; ++t) {
      const uint64_t p = positions.row(q)[t];
      CheckCentroidIndex(p, offsets.size(), Ranker::kName);
      ranker.CheckList(offsets[p], offsets[p + 1]);
      candidates[q] += ListSize(offsets, p);
    }
  }
  for (size_t first = 0; first < n;) {
    size_t last = first;
    size_t total = 0;
    while (last < n && (last == first || total + candidates[last] <= kBlockDistances)) total += candidates[last++];
    RankBlockByLists(ranker, in, k, include_metadata, first, last, total, results);
    first = last;
  }
}

// The chunks' rows, run by run of consecutive rows, through Distances.
template <typename Scorer, typename Emit>
void ScoreRowRuns(const Scorer& scorer, const uint32_t* rows, size_t count, std::vector<float>& scratch,
                  const Emit& emit) {
  for (size_t i = 0; i < count;) {
    size_t end = i + 1;
    while (end < count && rows[end] == rows[end - 1] + 1) ++end;
    scratch.resize(end - i);
    const Scorer* group[] = {&scorer};
    float* out[] = {scratch.data()};
    Scorer::Distances(group, 1, rows[i], rows[i] + (end - i), out);
    for (size_t r = i; r < end; ++r) emit(rows[r], scratch[r - i]);
    i = end;
  }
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
        if constexpr (ScoresRuns<std::remove_const_t<decltype(scorer)>>) {
          ScoreRowRuns(scorer, rows.data() + first, count, scratch, emit);
        } else {
          scorer.ScoreRows(rows.data() + first, count, scratch, emit);
        }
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
  } else if constexpr (ScoresRuns<typename Ranker::QueryScorer>) {
    rank_frame_internal::RankByLists(ranker, in, k, include_metadata, results);
  } else {
    rank_frame_internal::RankPerQuery(ranker, in, k, include_metadata, results);
  }
}

}  // namespace zelvor::search
