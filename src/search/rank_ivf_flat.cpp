#include <string>

#include "search/avx512_scan.h"
#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

static_assert(kQueriesScoredTogether <= kMaxScanQueries);

// Candidates are the payload rows themselves, read as float vectors in place, once for the few
// queries scored against them together: that pass computes their distances (and, for Cosine,
// the candidate's norm, once for those queries).
template <DistanceMetric kMetric>
class FlatRanker {
 public:
  static constexpr const char* kName = "RankIVFFlatMetric";
  static constexpr bool kTakeRoot = kMetric == DistanceMetric::Euclidean;

  explicit FlatRanker(const RankingInputs& in)
      : in_(in), vectors_(ViewAs<float>(in.neighbors.embeddings.view())), dim_(vectors_.cols) {
    if (vectors_.rows > 0 && dim_ == 0) {
      FailInvalidArgument(std::string(kName) + ": embeddings has rows but no cols. rows=" +
                          std::to_string(vectors_.rows) + ", cols=" + std::to_string(dim_));
    }
    CheckIdsMatchRows(in);
    CheckMetadataCount(in, kName);
    if (in.queries.cols != dim_) {
      FailInvalidArgument("Query embedding dimension does not match item embedding.",
                          "Query embedding dimension does not match item embedding");
    }
  }

  void CheckList(uint64_t start, uint64_t end) const {
    if (end <= start || end <= vectors_.rows) return;
    FailOutOfRange(std::string(kName) + ": embedding access out of bounds. start_index=" + std::to_string(start) +
                   ", bucket_size=" + std::to_string(end - start) +
                   ", embeddings.rows()=" + std::to_string(vectors_.rows));
  }

  class QueryScorer {
   public:
    QueryScorer(const FlatRanker& ranker, size_t q)
        : ranker_(ranker),
          query_(ranker.in_.queries.row(q)),
          query_norm_(QueryNorm(query_, ranker.dim_)),
          query_has_nan_(ContainsNaN(query_, ranker.dim_)) {}

    static void Distances(const QueryScorer* const* group, size_t n, uint64_t start, uint64_t end,
                          float* const* out) {
      const FlatRanker& ranker = group[0]->ranker_;
      const size_t dim = ranker.dim_;
      const float* first = ranker.vectors_.row(start);
      if (Avx512ScanAvailable()) {
        const float* queries[kQueriesScoredTogether];
        float norms[kQueriesScoredTogether];
        for (size_t j = 0; j < n; ++j) {
          queries[j] = group[j]->query_;
          norms[j] = group[j]->query_norm_;
        }
        if constexpr (kIsCosine<kMetric>) {
          CosineRunsAvx512(queries, norms, n, first, end - start, dim, out);
        } else {
          SquaredEuclideanRunsAvx512(queries, n, first, end - start, dim, out);
        }
        return;
      }
      for (size_t j = 0; j < n; ++j) {
        for (size_t i = 0; i < end - start; ++i) {
          out[j][i] = DirectDistance<kMetric>(group[j]->query_, group[j]->query_norm_, first + i * dim, dim);
        }
      }
    }

    // A NaN candidate or query makes its distances NaN, so a large list looks for the cause
    // only when a distance came out NaN.
    void CheckNaNDistances(uint64_t start, uint64_t end) const {
      if (end - start >= NaNCheckedListSize(ranker_.dim_)) FailOnNaN(ranker_.vectors_.row(start), (end - start) * ranker_.dim_);
    }

   private:
    // Without a NaN in either operand a Euclidean distance cannot be NaN unless infinities
    // cancel; such a candidate ranks last. A cosine distance can also be NaN from infinite
    // norms, which fails as before.
    void FailOnNaN(const float* list, size_t values) const {
      if (ContainsNaN(list, values)) FailRuntime(std::string(kName) + ": NaN detected in batch embeddings.");
      if (query_has_nan_) FailRuntime(std::string(kName) + ": NaN detected in batch query embedding.");
      if (kIsCosine<kMetric>) FailRuntime(std::string(kName) + ": NaN detected in batch computed distances.");
    }

    const FlatRanker& ranker_;
    const float* query_;
    float query_norm_;
    bool query_has_nan_;
  };

  QueryScorer ForQuery(size_t q) const { return QueryScorer(*this, q); }
  QueryScorer ForChunks() const { return QueryScorer(*this, 0); }

 private:
  const RankingInputs& in_;
  Array2DView<const float> vectors_;
  size_t dim_;
};

template <DistanceMetric kMetric>
void RankIVFFlatMetric(const RankingInputs& in, size_t k, RankResults& results) {
  const FlatRanker<kMetric> ranker(in);
  RankCandidates(ranker, in, k, results);
}

}  // namespace

RankResults RankIVFFlat(const RetrieveNeighborsResult& neighbors, const std::vector<std::string>& metadata,
                        const CoarseProbeResult& probe, Array2DView<const float> queries, unsigned top_k,
                        DistanceMetric metric, const std::vector<int>& include) {
  const RankingInputs in{neighbors, metadata, probe, queries, include};
  return RankByMetric(in, top_k, metric, [&in](auto metric_tag, size_t k, RankResults& results) {
    RankIVFFlatMetric<decltype(metric_tag)::value>(in, k, results);
  });
}

}  // namespace zelvor::search
