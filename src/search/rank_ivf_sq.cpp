/*
 * Ranks probed candidates stored as one integer code per dimension against float queries. The
 * entry point bundles its arguments, RankByMetric turns the run-time metric into a type, and the
 * matching ranker is built and handed to RankCandidates. Construction checks that queries, codes
 * and quantizer agree on the dimension, which the scoring loops then rely on without checking
 * again. A scorer holds what can be computed once per query, and a group of scorers is run over
 * one range of rows, through AVX-512 kernels for byte codes where available and one candidate at a
 * time otherwise.
 */
#include <string>
#include <type_traits>
#include <vector>

#include "search/avx512_scan.h"
#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

// Distances sizes its stack arrays by the first constant and passes them to kernels limited by the
// second.
static_assert(kQueriesScoredTogether <= kMaxScanQueries);

// Candidates are scalar codes, one per dimension, decoded with the index's quantizer while
// they are scored; decoded candidates are never kept.
template <typename Code, DistanceMetric kMetric>
class SQRanker {
 public:
  static constexpr const char* kName = "RankIVFSQMetric";
  // Both non-cosine metrics are scored as squared distances; this flag marks the one whose results
  // still need a root. A root keeps the order, so ranking can work on the squares.
  static constexpr bool kTakeRoot = kMetric == DistanceMetric::Euclidean;

  SQRanker(const RankingInputs& in, const ScalarQuantizer& sq)
      : in_(in), sq_(sq), codes_(ViewAs<Code>(in.neighbors.embeddings.view())), dim_(codes_.cols) {
    if (in.queries.cols != dim_) {
      FailInvalidArgument("Query embedding dimension does not match SQ embedding dimension.",
                          "Query embedding dimension does not match SQ embedding dimension");
    }
    // The quantizer is read at every dimension of a row.
    if (sq.minimum.size() != dim_ || sq.scale.size() != dim_) {
      FailInvalidArgument("Quantized embedding dimension does not match SQ quantizer dimension. Expected " +
                          std::to_string(sq.minimum.size()) + ", got " + std::to_string(dim_));
    }
    CheckIdsMatchRows(in);
    CheckMetadataCount(in, kName);
  }

  // The end is exclusive and empty ranges pass wherever they lie: with 10 rows, 8 to 10 and 12 to
  // 12 pass, while 8 to 11 fails. Distances does no bounds check of its own, so a range has to
  // pass here first.
  void CheckList(uint64_t start, uint64_t end) const {
    if (end <= start || end <= codes_.rows) return;
    FailOutOfRange(std::string(kName) + ": end_index (" + std::to_string(end) + ") > sq_embeddings.rows() (" +
                   std::to_string(codes_.rows) + ")");
  }

  // Each candidate is decoded inside its distance loop, once for the few queries scored against
  // it together. Distances of a NaN query are NaN and rank after all others.
  class QueryScorer {
   public:
    QueryScorer(const SQRanker& ranker, size_t q)
        : ranker_(ranker), shifted_query_(kIsCosine<kMetric> ? 0 : ranker.dim_) {
      const float* query = ranker.in_.queries.row(q);
      // Subtracting the minimum once per query spares doing it for each candidate: a query value
      // of 5.0 with minimum 1.5 is kept as 3.5. For Cosine the vector is empty and the loop does
      // nothing.
      for (size_t d = 0; d < shifted_query_.size(); ++d) shifted_query_[d] = query[d] - ranker.sq_.minimum[d];
      // The stored pointer refers to this scorer's own vector, so the vector must be filled and
      // never resized afterwards. Moving a scorer keeps the buffer, but a copy would still point
      // into the source's.
      query_ = SQQuery{query, QueryNorm(query, ranker.dim_), shifted_query_.data()};
    }

    static void Distances(const QueryScorer* const* group, size_t n, uint64_t start, uint64_t end,
                          float* const* out) {
      // The group needs at least one scorer, all from the same ranker, and at most
      // kQueriesScoredTogether of them, the size of the arrays below.
      const SQRanker& ranker = group[0]->ranker_;
      // Decided at compile time because the kernels take byte codes; uint16_t codes always use the
      // scalar loop below.
      if constexpr (std::is_same_v<Code, uint8_t>) {
        if (Avx512ScanAvailable()) {
          const float* queries[kQueriesScoredTogether];
          float norms[kQueriesScoredTogether];
          for (size_t j = 0; j < n; ++j) {
            // The Euclidean kernel is given no minimum, so it must get the shifted query. The
            // cosine kernel takes the minimum separately and needs the original values.
            queries[j] = kIsCosine<kMetric> ? group[j]->query_.values : group[j]->query_.shifted;
            norms[j] = group[j]->query_.norm;
          }
          const uint8_t* codes = ranker.codes_.row(start);
          if constexpr (kIsCosine<kMetric>) {
            CosineSQ8RunsAvx512(queries, norms, n, ranker.sq_.minimum.data(), ranker.sq_.scale.data(), codes,
                                end - start, ranker.dim_, out);
          } else {
            SquaredEuclideanSQ8RunsAvx512(queries, n, ranker.sq_.scale.data(), codes, end - start, ranker.dim_, out);
          }
          return;
        }
      }
      for (size_t j = 0; j < n; ++j) {
        // Rows are absolute but output starts at 0: for rows 40 to 43, row 42 goes to out[j][2].
        for (uint64_t r = start; r < end; ++r) out[j][r - start] = group[j]->Distance(r);
      }
    }

    // NaN distances (of a NaN query) are not failures here: they rank after all others.
    void CheckNaNDistances(uint64_t /*start*/, uint64_t /*end*/) const {}

   private:
    float Distance(uint64_t row) const {
      return DirectDistanceSQ<kMetric>(query_, ranker_.codes_.row(row), ranker_.sq_.minimum.data(),
                                       ranker_.sq_.scale.data(), ranker_.dim_);
    }

    const SQRanker& ranker_;
    std::vector<float> shifted_query_;  // query - minimum, for the Euclidean metrics
    SQQuery query_{};
  };

  QueryScorer ForQuery(size_t q) const { return QueryScorer(*this, q); }
  // Prepares query 0 alone, so it fits only a batch of one query.
  QueryScorer ForChunks() const { return QueryScorer(*this, 0); }

 private:
  const RankingInputs& in_;
  const ScalarQuantizer& sq_;
  Array2DView<const Code> codes_;
  // Initialised from codes_, so it must stay declared after it.
  size_t dim_;
};

template <typename Code, DistanceMetric kMetric>
void RankIVFSQMetric(const RankingInputs& in, const ScalarQuantizer& sq, size_t k, RankResults& results) {
  const SQRanker<Code, kMetric> ranker(in, sq);
  RankCandidates(ranker, in, k, results);
}

}  // namespace

template <typename Code>
RankResults RankIVFSQ(const RetrieveNeighborsResult& neighbors, const std::vector<std::string>& metadata,
                      const CoarseProbeResult& probe, Array2DView<const float> queries, const ScalarQuantizer& sq,
                      unsigned top_k, DistanceMetric metric, const std::vector<int>& include) {
  const RankingInputs in{neighbors, metadata, probe, queries, include};
  return RankByMetric(in, top_k, metric, [&](auto metric_tag, size_t k, RankResults& results) {
    RankIVFSQMetric<Code, decltype(metric_tag)::value>(in, sq, k, results);
  });
}

// The template is defined in this source file, so other translation units can link only against
// the code types instantiated here; another type needs its own line.
template RankResults RankIVFSQ<uint8_t>(const RetrieveNeighborsResult&, const std::vector<std::string>&,
                                        const CoarseProbeResult&, Array2DView<const float>, const ScalarQuantizer&,
                                        unsigned, DistanceMetric, const std::vector<int>&);
template RankResults RankIVFSQ<uint16_t>(const RetrieveNeighborsResult&, const std::vector<std::string>&,
                                         const CoarseProbeResult&, Array2DView<const float>, const ScalarQuantizer&,
                                         unsigned, DistanceMetric, const std::vector<int>&);

}  // namespace zelvor::search
