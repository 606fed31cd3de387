#include <string>
#include <vector>

#include "search/column_matrix.h"
#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

// Candidates are scalar codes, one per dimension, decoded with the index's quantizer while
// they are scored; decoded candidates are never kept.
template <typename Code, DistanceMetric kMetric>
class SQRanker {
 public:
  static constexpr const char* kName = "RankIVFSQMetric";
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

  void CheckList(uint64_t start, uint64_t end) const {
    if (end <= start || end <= codes_.rows) return;
    FailOutOfRange(std::string(kName) + ": end_index (" + std::to_string(end) + ") > sq_embeddings.rows() (" +
                   std::to_string(codes_.rows) + ")");
  }

  class QueryScorer {
   public:
    QueryScorer(const SQRanker& ranker, size_t q)
        : ranker_(ranker), query_(ranker.in_.queries.row(q)), query_norm_(QueryNorm(query_, ranker.dim_)) {}

    // A list scored as a matrix is decoded into `scratch`, one candidate per row.
    template <typename Emit>
    void ScoreList(uint64_t start, uint64_t end, std::vector<float>& scratch, const Emit& emit) const {
      const size_t dim = ranker_.dim_;
      const size_t m = end - start;
      if (dim > 0 && m >= MatrixPathThreshold(dim)) {
        ranker_.Decode(start, m, scratch);
        const arma::fvec distances = KernelDistances<kMetric>(ColumnsOf(scratch.data(), m, dim), VectorOf(query_, dim));
        for (size_t i = 0; i < m; ++i) emit(static_cast<uint32_t>(start + i), distances[i]);
        return;
      }
      const float* minimum = ranker_.sq_.minimum.data();
      const float* scale = ranker_.sq_.scale.data();
      for (uint64_t r = start; r < end; ++r) {
        emit(static_cast<uint32_t>(r),
             DirectDistanceSQ<kMetric>(query_, query_norm_, ranker_.codes_.row(r), minimum, scale, dim));
      }
    }

    template <typename Emit>
    void ScoreRows(const uint32_t* rows, size_t count, std::vector<float>& scratch, const Emit& emit) const {
      const size_t dim = ranker_.dim_;
      scratch.resize(count * dim);
      for (size_t i = 0; i < count; ++i) ranker_.DecodeRow(rows[i], scratch.data() + i * dim);
      const arma::fvec distances = KernelDistances<kMetric>(ColumnsOf(scratch.data(), count, dim), VectorOf(query_, dim));
      for (size_t i = 0; i < count; ++i) emit(rows[i], distances[i]);
    }

   private:
    const SQRanker& ranker_;
    const float* query_;
    float query_norm_;
  };

  QueryScorer ForQuery(size_t q) const { return QueryScorer(*this, q); }
  // The chunked mode scores every chunk as a matrix, decoded into the thread's scratch.
  QueryScorer ForChunks() const { return QueryScorer(*this, 0); }

 private:
  void DecodeRow(uint64_t row, float* out) const {
    const Code* codes = codes_.row(row);
    const float* minimum = sq_.minimum.data();
    const float* scale = sq_.scale.data();
#pragma omp simd
    for (size_t d = 0; d < dim_; ++d) out[d] = DecodeScalar(codes[d], minimum[d], scale[d]);
  }

  void Decode(uint64_t start, size_t count, std::vector<float>& out) const {
    out.resize(count * dim_);
    for (size_t i = 0; i < count; ++i) DecodeRow(start + i, out.data() + i * dim_);
  }

  const RankingInputs& in_;
  const ScalarQuantizer& sq_;
  Array2DView<const Code> codes_;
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

template RankResults RankIVFSQ<uint8_t>(const RetrieveNeighborsResult&, const std::vector<std::string>&,
                                        const CoarseProbeResult&, Array2DView<const float>, const ScalarQuantizer&,
                                        unsigned, DistanceMetric, const std::vector<int>&);
template RankResults RankIVFSQ<uint16_t>(const RetrieveNeighborsResult&, const std::vector<std::string>&,
                                         const CoarseProbeResult&, Array2DView<const float>, const ScalarQuantizer&,
                                         unsigned, DistanceMetric, const std::vector<int>&);

}  // namespace zelvor::search
