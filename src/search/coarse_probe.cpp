#include "search/coarse_probe.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "core/parallel_errors.h"
#include "search/adaptive_probe_count.h"
#include "search/column_matrix.h"
#include "search/distance_blocks.h"
#include "search/probe_distances.h"
#include "search/failures.h"
#include "search/nearest_lists.h"

namespace zelvor::search {
namespace {

// Queries per distance matrix in the parallel passes: each thread multiplies its own blocks
// against the candidates, so the matrix in memory is bounded by the block, not the batch.
// Blocks are sized to give every thread work, but not so small that a matrix product is no
// longer worth a thread. With many candidates the largest block shrinks towards
// kBlockDistanceFloats per matrix, as in code assignment, so that tens of thousands of lists
// do not cost every thread hundreds of megabytes.
constexpr uint64_t kMinQueryBlock = 16;
constexpr uint64_t kMaxQueryBlock = 256;

uint64_t QueryBlockSize(uint64_t n_queries, size_t n_candidates) {
  const uint64_t threads = static_cast<uint64_t>(omp_get_max_threads());
  const uint64_t most =
      std::clamp<uint64_t>(kBlockDistanceFloats / std::max<size_t>(n_candidates, 1), kMinQueryBlock, kMaxQueryBlock);
  return std::clamp((n_queries + threads - 1) / threads, kMinQueryBlock, most);
}

// The distance a probe orders lists by, and the distance it reports for a chosen list.
struct SquaredEuclideanOrder {
  static constexpr ProbeDistance kDistance = ProbeDistance::SquaredEuclidean;
  static float Report(float squared) { return squared; }
};

struct EuclideanOrder : SquaredEuclideanOrder {
  // The root is monotonic, so lists are ordered by the squared distance and only the
  // reported values take it (after clamp-at-zero, so a query on a centroid gives 0, not NaN).
  static float Report(float squared) { return std::sqrt(std::fmax(squared, 0.0f)); }
};

struct CosineOrder {
  static constexpr ProbeDistance kDistance = ProbeDistance::Cosine;
  static float Report(float distance) { return distance; }
};

struct ProbeArguments {
  const Array2D<float>& queries;
  const std::vector<Codebook>& coarse_codebooks;
  size_t n_probes;
  size_t top_k;
  const std::vector<uint32_t>& list_sizes;
  size_t total_items;
  float expand;
  double recall_target;
};

void FailWithoutQueries(const Array2D<float>& queries) {
  if (queries.rows == 0) FailInvalidArgument("No query embeddings provided.");
}

// The lists of a codebook; 0 for no codebook at all.
size_t ListCount(const std::vector<Codebook>& coarse_codebooks) {
  if (coarse_codebooks.empty() || coarse_codebooks[0].k <= 0) return 0;
  return static_cast<size_t>(coarse_codebooks[0].k);
}

// Every centroid row is read at the query width: both must agree before any row is read.
void CheckCodebookShape(const Codebook& coarse, const Array2D<float>& queries) {
  if (coarse.centroids.rows != static_cast<uint64_t>(coarse.k)) {
    FailInvalidArgument("Coarse codebook holds " + std::to_string(coarse.centroids.rows) + " centroids, expected " +
                        std::to_string(coarse.k));
  }
  if (coarse.centroids.cols != queries.cols) {
    FailInvalidArgument("Query dimension (" + std::to_string(queries.cols) +
                        ") does not match coarse centroid dimension (" + std::to_string(coarse.centroids.cols) + ")");
  }
}

// n_probes + floor(n_probes x expand) in single precision, at most n_lists; a negative or NaN
// product adds nothing.
size_t ProbeCount(size_t n_probes, float expand, size_t n_lists) {
  const float extra = static_cast<float>(n_probes) * expand;
  size_t added = 0;
  if (extra > 0.0f) added = extra >= static_cast<float>(n_lists) ? n_lists : static_cast<size_t>(extra);
  return std::min(n_probes + added, n_lists);
}

template <bool kRecordDistances>
CoarseProbeResult EmptyProbe(uint64_t n_queries) {
  CoarseProbeResult result;
  result.n_queries = n_queries;
  result.list_positions = Array2D<uint32_t>(n_queries, 0);
  if constexpr (kRecordDistances) result.list_distances = Array2D<float>(n_queries, 0);
  return result;
}

// For every query: its distances to the candidate lists (one column of `candidates` each)
// and the `count` nearest of them, handed to visit(query, order, distances, thread). The
// queries are cut into contiguous blocks, spread over the threads with a static schedule;
// each block costs one matrix product.
template <typename Order, typename Visit>
void SelectForEachQuery(const Array2D<float>& queries, const arma::fmat& candidates, size_t count, Visit&& visit) {
  const uint64_t block_size = QueryBlockSize(queries.rows, candidates.n_cols);
  const int64_t n_blocks = static_cast<int64_t>((queries.rows + block_size - 1) / block_size);
  // No more threads than blocks: waking idle threads costs more than a small batch.
  const int n_threads = static_cast<int>(std::min<int64_t>(n_blocks, omp_get_max_threads()));
  const ProbeDistances products(candidates, Order::kDistance, queries.rows);
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel num_threads(n_threads)
  {
    std::vector<uint32_t> order;
    const size_t thread = static_cast<size_t>(omp_get_thread_num());
#pragma omp for schedule(static)
    for (int64_t b = 0; b < n_blocks; ++b) {
      errors.Run([&] {
        const uint64_t first = static_cast<uint64_t>(b) * block_size;
        const size_t block = static_cast<size_t>(std::min(block_size, queries.rows - first));
        const arma::fmat distances = products.Compute(ColumnsOf(queries.row(first), block, queries.cols));
        for (size_t j = 0; j < block; ++j) {
          const float* query_distances = distances.colptr(j);
          SelectNearest(query_distances, candidates.n_cols, count, order);
          visit(first + j, order, query_distances, thread);
        }
      });
    }
  }
  errors.RethrowIfAny();
}

template <typename Order, bool kRecordDistances>
class ProbeEngine {
 public:
  explicit ProbeEngine(const ProbeArguments& args) : args_(args), n_queries_(args.queries.rows) {}

  CoarseProbeResult Run() {
    const size_t n_lists = ListCount(args_.coarse_codebooks);
    if (n_lists == 0) return EmptyProbe<kRecordDistances>(n_queries_);
    const Codebook& coarse = args_.coarse_codebooks[0];
    CheckCodebookShape(coarse, args_.queries);

    size_t n_probes = args_.n_probes;
    float expand = args_.expand;
    CapAtListCount(n_lists, n_probes, expand);
    AdaptiveChoice adaptive;
    if (args_.top_k != 0 && n_probes == 0 && args_.total_items != 0 && !args_.list_sizes.empty()) {
      adaptive = ChooseAdaptively(coarse, n_lists);
      n_probes = adaptive.n_probes;
      CapAtListCount(n_lists, n_probes, expand);
    }

    CoarseProbeResult result;
    if (n_probes == 0) {
      result = EmptyProbe<kRecordDistances>(n_queries_);
    } else if (n_queries_ == 1) {
      result = ProbeOneQuery(coarse, n_lists, n_probes);
    } else {
      result = ProbeBatch(coarse, n_lists, n_probes, ProbeCount(n_probes, expand, n_lists), expand != 0.0f);
    }
    result.n_probes = adaptive.n_probes;
    result.difficulty = adaptive.difficulty;
    result.budget = adaptive.budget;
    return result;
  }

 private:
  struct AdaptiveChoice {
    uint64_t n_probes = 0;
    double difficulty = 1.0;
    double budget = 0.0;
  };

  // Probing every list leaves nothing to widen into.
  static void CapAtListCount(size_t n_lists, size_t& n_probes, float& expand) {
    if (n_probes >= n_lists) {
      n_probes = n_lists;
      expand = 0.0f;
    }
  }

  // Only the first query decides, with Euclidean distances whatever the metric.
  AdaptiveChoice ChooseAdaptively(const Codebook& coarse, size_t n_lists) const {
    const std::vector<float> distances =
        ComputeCentroidDistances(args_.queries.row(0), args_.queries.cols, coarse.centroids);
    AdaptiveChoice choice;
    choice.n_probes = ComputeAdaptiveNProbes(args_.top_k, distances, args_.list_sizes, args_.total_items, n_lists,
                                             args_.recall_target);
    choice.difficulty = ProbeDifficulty(distances);
    choice.budget =
        AdaptiveItemBudget(args_.top_k, args_.list_sizes, args_.total_items, n_lists, args_.recall_target);
    return choice;
  }

  // One query probes its lists in distance order, and they are what the batch fetches.
  CoarseProbeResult ProbeOneQuery(const Codebook& coarse, size_t n_lists, size_t n_probes) const {
    const arma::fmat centroids = ColumnsOf(coarse.centroids);
    const arma::fmat distances = ProbeDistances(centroids, Order::kDistance, 1).Compute(ColumnsOf(args_.queries));
    std::vector<uint32_t> order;
    SelectNearest(distances.colptr(0), n_lists, n_probes, order);
    CoarseProbeResult result = AllocateResult(n_probes);
    for (size_t t = 0; t < n_probes; ++t) {
      result.list_positions.row(0)[t] = static_cast<uint32_t>(t);
      if constexpr (kRecordDistances) result.list_distances.row(0)[t] = Order::Report(distances[order[t]]);
    }
    result.probed_lists = std::move(order);
    return result;
  }

  // Pass one picks every query's n_probes nearest lists; their union is what the batch
  // fetches. Then either each query keeps its own lists (widen = false), or pass two picks each
  // query's `probe_count` nearest among the whole union, which costs no extra fetching.
  CoarseProbeResult ProbeBatch(const Codebook& coarse, size_t n_lists, size_t n_probes, size_t probe_count,
                               bool widen) const {
    Array2D<uint32_t> nearest(n_queries_, n_probes);
    Array2D<float> nearest_distances(kRecordDistances ? n_queries_ : 0, n_probes);
    std::vector<uint32_t> probed_lists =
        UnionOf(SelectNearestLists(coarse, n_probes, nearest, nearest_distances), n_lists);
    if (!widen) return MapToUnion(std::move(probed_lists), nearest, nearest_distances, n_lists, n_probes);
    const size_t width = std::min(probe_count, probed_lists.size());
    return SelectWithinUnion(coarse, std::move(probed_lists), width);
  }

  // Pass one: each query's n_probes nearest lists (and their distances) into the scratch rows;
  // returns the lists each thread picked.
  std::vector<std::vector<uint32_t>> SelectNearestLists(const Codebook& coarse, size_t n_probes,
                                                        Array2D<uint32_t>& nearest,
                                                        Array2D<float>& nearest_distances) const {
    std::vector<std::vector<uint32_t>> thread_lists(static_cast<size_t>(omp_get_max_threads()));
    SelectForEachQuery<Order>(args_.queries, ColumnsOf(coarse.centroids), n_probes,
                              [&](uint64_t q, const std::vector<uint32_t>& order, const float* distances,
                                  size_t thread) {
                                for (size_t t = 0; t < n_probes; ++t) {
                                  nearest.row(q)[t] = order[t];
                                  if constexpr (kRecordDistances) nearest_distances.row(q)[t] = distances[order[t]];
                                  thread_lists[thread].push_back(order[t]);
                                }
                              });
    return thread_lists;
  }

  // The distinct lists of all threads, ascending.
  static std::vector<uint32_t> UnionOf(const std::vector<std::vector<uint32_t>>& thread_lists, size_t n_lists) {
    std::vector<char> probed(n_lists, 0);
    for (const std::vector<uint32_t>& lists : thread_lists) {
      for (uint32_t list : lists) probed[list] = 1;
    }
    std::vector<uint32_t> lists;
    for (size_t list = 0; list < n_lists; ++list) {
      if (probed[list] != 0) lists.push_back(static_cast<uint32_t>(list));
    }
    return lists;
  }

  CoarseProbeResult MapToUnion(std::vector<uint32_t> probed_lists, const Array2D<uint32_t>& nearest,
                               const Array2D<float>& nearest_distances, size_t n_lists, size_t width) const {
    std::vector<uint32_t> position_of(n_lists, 0);
    for (size_t i = 0; i < probed_lists.size(); ++i) position_of[probed_lists[i]] = static_cast<uint32_t>(i);
    CoarseProbeResult result = AllocateResult(width);
    for (uint64_t q = 0; q < n_queries_; ++q) {
      for (size_t t = 0; t < width; ++t) {
        result.list_positions.row(q)[t] = position_of[nearest.row(q)[t]];
        if constexpr (kRecordDistances) result.list_distances.row(q)[t] = Order::Report(nearest_distances.row(q)[t]);
      }
    }
    result.probed_lists = std::move(probed_lists);
    return result;
  }

  // Pass two. The union's centroids are gathered in union order, so a query's pick among them
  // is directly its position in probed_lists.
  CoarseProbeResult SelectWithinUnion(const Codebook& coarse, std::vector<uint32_t> probed_lists,
                                     size_t width) const {
    const size_t dim = coarse.centroids.cols;
    arma::fmat gathered(dim, probed_lists.size());
    for (size_t i = 0; i < probed_lists.size(); ++i) {
      const float* centroid = coarse.centroids.row(probed_lists[i]);
      std::copy(centroid, centroid + dim, gathered.colptr(i));
    }
    CoarseProbeResult result = AllocateResult(width);
    SelectForEachQuery<Order>(args_.queries, gathered, width,
                              [&](uint64_t q, const std::vector<uint32_t>& order, const float* distances,
                                  size_t /*thread*/) {
                                for (size_t t = 0; t < width; ++t) {
                                  result.list_positions.row(q)[t] = order[t];
                                  if constexpr (kRecordDistances) {
                                    result.list_distances.row(q)[t] = Order::Report(distances[order[t]]);
                                  }
                                }
                              });
    result.probed_lists = std::move(probed_lists);
    return result;
  }

  CoarseProbeResult AllocateResult(size_t width) const {
    CoarseProbeResult result;
    result.n_queries = n_queries_;
    result.list_positions = Array2D<uint32_t>(n_queries_, width);
    if constexpr (kRecordDistances) result.list_distances = Array2D<float>(n_queries_, width);
    return result;
  }

  const ProbeArguments& args_;
  const uint64_t n_queries_;
};

// The plain-IVF probe records each query's distance to its lists; the other probe does not.
template <typename Order>
CoarseProbeResult RankCentroidsMetric(const ProbeArguments& args) {
  return ProbeEngine<Order, true>(args).Run();
}

template <typename Order>
CoarseProbeResult ProbeCentroidsMetric(const ProbeArguments& args) {
  return ProbeEngine<Order, false>(args).Run();
}

}  // namespace

CoarseProbeResult RankCentroids(const Array2D<float>& queries, const std::vector<Codebook>& coarse_codebooks,
                                size_t n_probes, DistanceMetric metric, size_t top_k,
                                const std::vector<uint32_t>& list_sizes, size_t total_items, float expand,
                                double recall_target) {
  FailWithoutQueries(queries);
  const ProbeArguments args{queries, coarse_codebooks, n_probes, top_k, list_sizes, total_items, expand, recall_target};
  switch (metric) {
    case DistanceMetric::Cosine:
      return RankCentroidsMetric<CosineOrder>(args);
    case DistanceMetric::Euclidean:
      return RankCentroidsMetric<EuclideanOrder>(args);
    case DistanceMetric::SquaredEuclidean:
      return RankCentroidsMetric<SquaredEuclideanOrder>(args);
  }
  FailUnsupportedMetric();
}

CoarseProbeResult ProbeCentroids(const Array2D<float>& queries, const std::vector<Codebook>& coarse_codebooks,
                                 size_t n_probes, DistanceMetric metric, size_t top_k,
                                 const std::vector<uint32_t>& list_sizes, size_t total_items, float expand,
                                 double recall_target) {
  FailWithoutQueries(queries);
  const ProbeArguments args{queries, coarse_codebooks, n_probes, top_k, list_sizes, total_items, expand, recall_target};
  switch (metric) {
    case DistanceMetric::Cosine:
      return ProbeCentroidsMetric<CosineOrder>(args);
    case DistanceMetric::Euclidean:
    case DistanceMetric::SquaredEuclidean:
      return ProbeCentroidsMetric<SquaredEuclideanOrder>(args);
  }
  FailUnsupportedMetric();
}

}  // namespace zelvor::search
