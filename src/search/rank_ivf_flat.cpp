#include <string>

#include "search/column_matrix.h"
#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

bool ContainsNaN(const float* values, size_t count) {
  unsigned found = 0;
#pragma omp simd reduction(| : found)
  for (size_t i = 0; i < count; ++i) found |= values[i] != values[i] ? 1U : 0U;
  return found != 0;
}

// Candidates are the payload rows themselves, read as float vectors in place.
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

    template <typename Emit>
    void ScoreList(uint64_t start, uint64_t end, std::vector<float>& /*scratch*/, const Emit& emit) const {
      const size_t dim = ranker_.dim_;
      const size_t m = end - start;
      const float* first = ranker_.vectors_.row(start);
      if (dim > 0 && m >= MatrixPathThreshold(dim)) {
        if (ContainsNaN(first, m * dim)) FailRuntime(std::string(kName) + ": NaN detected in batch embeddings.");
        if (query_has_nan_) FailRuntime(std::string(kName) + ": NaN detected in batch query embedding.");
        const arma::fvec distances = KernelDistances<kMetric>(ColumnsOf(first, m, dim), VectorOf(query_, dim));
        if (ContainsNaN(distances.memptr(), m)) {
          FailRuntime(std::string(kName) + ": NaN detected in batch computed distances.");
        }
        for (size_t i = 0; i < m; ++i) emit(static_cast<uint32_t>(start + i), distances[i]);
        return;
      }
      for (size_t i = 0; i < m; ++i) {
        emit(static_cast<uint32_t>(start + i), DirectDistance<kMetric>(query_, query_norm_, first + i * dim, dim));
      }
    }

   private:
    const FlatRanker& ranker_;
    const float* query_;
    float query_norm_;
    bool query_has_nan_;
  };

  // The single query of the chunked mode. Rows of consecutive candidates are scored in place;
  // others are gathered into the thread's scratch first.
  class ChunkScorer {
   public:
    explicit ChunkScorer(const FlatRanker& ranker) : ranker_(ranker), query_(ranker.in_.queries.row(0)) {}

    template <typename Emit>
    void ScoreRows(const uint32_t* rows, size_t count, std::vector<float>& scratch, const Emit& emit) const {
      const size_t dim = ranker_.dim_;
      const float* candidates = ranker_.vectors_.row(rows[0]);
      if (rows[count - 1] - rows[0] != count - 1) {
        scratch.resize(count * dim);
        for (size_t i = 0; i < count; ++i) {
          const float* row = ranker_.vectors_.row(rows[i]);
          std::copy(row, row + dim, scratch.data() + i * dim);
        }
        candidates = scratch.data();
      }
      const arma::fvec distances = KernelDistances<kMetric>(ColumnsOf(candidates, count, dim), VectorOf(query_, dim));
      for (size_t i = 0; i < count; ++i) emit(rows[i], distances[i]);
    }

   private:
    const FlatRanker& ranker_;
    const float* query_;
  };

  QueryScorer ForQuery(size_t q) const { return QueryScorer(*this, q); }
  ChunkScorer ForChunks() const { return ChunkScorer(*this); }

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
