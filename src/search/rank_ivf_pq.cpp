#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

// Sum over sub-spaces s = 0, 1, ... of table[s][codes[s]], added in that order. Kept scalar:
// the vectoriser turns the in-order sum into gathers and shuffles, which cost more than the
// plain loads they replace.
[[gnu::optimize("no-tree-vectorize")]] float TableSum(const float* table, const uint32_t* codes, size_t n_subspaces,
                                                      size_t codebook_size) {
  float sum = 0.0f;
  for (size_t s = 0; s < n_subspaces; ++s, table += codebook_size) sum += table[codes[s]];
  return sum;
}

// Candidates are product-quantizer codes: the first M uint32 values of each payload row.
template <DistanceMetric kMetric>
class PQRanker {
 public:
  static constexpr const char* kName = "RankIVFPQMetric";
  static constexpr bool kTakeRoot = kMetric == DistanceMetric::Euclidean;

  PQRanker(const RankingInputs& in, const std::vector<Codebook>& pq)
      : in_(in), pq_(pq), codes_(ViewAs<uint32_t>(in.neighbors.embeddings.view())) {
    CheckCodebooks();
    if (in.queries.cols != n_subspaces_ * sub_dim_) {
      FailInvalidArgument("Query embedding dimension does not match product quantizer.",
                          "Query embedding dimension does not match product quantizer");
    }
    CheckIdsMatchRows(in);
    CheckMetadataCount(in, kName);
    CheckRowWidth();
    use_tables_ = in.neighbors.matching_ids.size() >= codebook_size_;
    // Compared as 32-bit values, which the check's vector loop keeps narrow.
    largest_code_ = static_cast<uint32_t>(std::min<uint64_t>(codebook_size_ - 1, UINT32_MAX));
  }

  void CheckList(uint64_t /*start*/, uint64_t end) const {
    if (end <= codes_.rows) return;
    FailOutOfRange(std::string(kName) + ": end_index (" + std::to_string(end) + ") > pq_embeddings.rows() (" +
                   std::to_string(codes_.rows) + ")");
  }

  // Sub-space distances of one query: from its table when one is built, else computed from
  // the codebooks for each candidate.
  class QueryScorer {
   public:
    QueryScorer(const PQRanker& ranker, size_t q, bool build_table)
        : ranker_(ranker), query_(ranker.in_.queries.row(q)), sub_norms_(ranker.n_subspaces_) {
      for (size_t s = 0; s < ranker.n_subspaces_; ++s) sub_norms_[s] = QueryNorm(SubVector(s), ranker.sub_dim_);
      if (build_table) BuildTable();
    }

    template <typename Emit>
    void ScoreList(uint64_t start, uint64_t end, std::vector<float>& /*scratch*/, const Emit& emit) const {
      Score(end - start, [start](size_t i) { return static_cast<uint32_t>(start + i); }, emit);
    }

    template <typename Emit>
    void ScoreRows(const uint32_t* rows, size_t count, std::vector<float>& /*scratch*/, const Emit& emit) const {
      Score(count, [rows](size_t i) { return rows[i]; }, emit);
    }

   private:
    const float* SubVector(size_t s) const { return query_ + s * ranker_.sub_dim_; }

    float SubspaceDistance(size_t s, uint32_t code) const {
      const float* codeword = ranker_.pq_[s].centroids.row(code);
      return DirectDistance<kMetric>(SubVector(s), sub_norms_[s], codeword, ranker_.sub_dim_);
    }

    void BuildTable() {
      const size_t k_sub = ranker_.codebook_size_;
      table_.resize(ranker_.n_subspaces_ * k_sub);
      for (size_t s = 0; s < ranker_.n_subspaces_; ++s) FillSubspaceTable(s, table_.data() + s * k_sub);
    }

    // The distances from sub-vector s to every codeword of its codebook. Sub-vectors are short
    // (often 4 to 16 values), so the loop is vectorised across codewords, each lane summing its
    // own codeword's dimensions in order.
    void FillSubspaceTable(size_t s, float* out) const {
      const float* q = SubVector(s);
      const float* codewords = ranker_.pq_[s].centroids.data;
      const size_t sub_dim = ranker_.sub_dim_;
      const size_t k_sub = ranker_.codebook_size_;
      if constexpr (kIsCosine<kMetric>) {
        const float query_norm = sub_norms_[s];
#pragma omp simd
        for (size_t j = 0; j < k_sub; ++j) {
          float dot = 0.0f;
          float cc = 0.0f;
          for (size_t d = 0; d < sub_dim; ++d) {
            const float c = codewords[j * sub_dim + d];
            dot += q[d] * c;
            cc += c * c;
          }
          out[j] = CosineFromParts(dot, query_norm, cc);
        }
      } else {
#pragma omp simd
        for (size_t j = 0; j < k_sub; ++j) {
          float sum = 0.0f;
          for (size_t d = 0; d < sub_dim; ++d) {
            const float diff = q[d] - codewords[j * sub_dim + d];
            sum += diff * diff;
          }
          out[j] = sum;
        }
      }
    }

    // The candidates row_at(0 .. count - 1), emitted in that order; sub-spaces are added in
    // order from 0.
    template <typename RowAt, typename Emit>
    void Score(size_t count, RowAt row_at, const Emit& emit) const {
      const size_t n_subspaces = ranker_.n_subspaces_;
      const size_t k_sub = ranker_.codebook_size_;
      for (size_t i = 0; i < count; ++i) {
        const uint32_t row = row_at(i);
        const uint32_t* codes = ranker_.CheckedCodes(row);
        float sum = 0.0f;
        if (table_.empty()) {
          for (size_t s = 0; s < n_subspaces; ++s) sum += SubspaceDistance(s, codes[s]);
        } else {
          sum = TableSum(table_.data(), codes, n_subspaces, k_sub);
        }
        emit(row, sum);
      }
    }

    const PQRanker& ranker_;
    const float* query_;
    std::vector<float> sub_norms_;  // |query sub-vector s|, for Cosine
    std::vector<float> table_;      // n_subspaces x codebook_size, or empty
  };

  QueryScorer ForQuery(size_t q) const { return QueryScorer(*this, q, use_tables_); }
  // The chunked mode builds its single table whatever the batch size.
  QueryScorer ForChunks() const { return QueryScorer(*this, 0, /*build_table=*/true); }

 private:
  // Every sub-space must have a codebook of the first one's shape: rows are read as codewords
  // of their own sub-space, and the query is cut into sub-vectors of the first one's width.
  void CheckCodebooks() {
    if (pq_.empty()) FailInvalidArgument(std::string(kName) + ": no product quantizer codebooks");
    n_subspaces_ = pq_.size();
    codebook_size_ = pq_[0].centroids.rows;
    sub_dim_ = pq_[0].centroids.cols;
    for (size_t s = 0; s < n_subspaces_; ++s) {
      const Array2D<float>& centroids = pq_[s].centroids;
      if (codebook_size_ == 0 || centroids.rows != codebook_size_ || centroids.cols != sub_dim_) {
        FailInvalidArgument(std::string(kName) + ": codebook " + std::to_string(s) + " is " +
                            std::to_string(centroids.rows) + " x " + std::to_string(centroids.cols) +
                            ", expected " + std::to_string(codebook_size_) + " x " + std::to_string(sub_dim_));
      }
    }
  }

  // Rows must hold a code per sub-space.
  void CheckRowWidth() const {
    if (codes_.rows == 0 || codes_.cols >= n_subspaces_) return;
    FailOutOfRange(std::string(kName) + ": payload rows hold " + std::to_string(codes_.cols) +
                   " codes, fewer than the " + std::to_string(n_subspaces_) + " sub-spaces");
  }

  // The codes of a candidate row, once each is known to name a codeword: a payload that is not
  // codes of this quantizer (float vectors, codes of another one) would index outside the
  // codebooks and the tables.
  const uint32_t* CheckedCodes(uint32_t row) const {
    const uint32_t* codes = codes_.row(row);
    unsigned outside = 0;
#pragma omp simd reduction(| : outside)
    for (size_t s = 0; s < n_subspaces_; ++s) outside |= codes[s] > largest_code_ ? 1U : 0U;
    if (outside != 0) FailCodeOutsideCodebook(row, codes);
    return codes;
  }

  [[noreturn]] void FailCodeOutsideCodebook(uint32_t row, const uint32_t* codes) const {
    size_t s = 0;
    while (codes[s] <= largest_code_) ++s;
    FailOutOfRange(std::string(kName) + ": code (" + std::to_string(codes[s]) + ") of candidate row " +
                   std::to_string(row) + ", sub-space " + std::to_string(s) + " >= codebook size (" +
                   std::to_string(codebook_size_) + ")");
  }

  const RankingInputs& in_;
  const std::vector<Codebook>& pq_;
  Array2DView<const uint32_t> codes_;
  size_t n_subspaces_ = 0;
  size_t codebook_size_ = 0;
  size_t sub_dim_ = 0;
  uint32_t largest_code_ = 0;
  bool use_tables_ = false;
};

template <DistanceMetric kMetric>
void RankIVFPQMetric(const RankingInputs& in, const std::vector<Codebook>& pq, size_t k, RankResults& results) {
  const PQRanker<kMetric> ranker(in, pq);
  RankCandidates(ranker, in, k, results);
}

}  // namespace

RankResults RankIVFPQ(const RetrieveNeighborsResult& neighbors, const std::vector<std::string>& metadata,
                      const CoarseProbeResult& probe, Array2DView<const float> queries,
                      const std::vector<Codebook>& pq, unsigned top_k, DistanceMetric metric,
                      const std::vector<int>& include) {
  const RankingInputs in{neighbors, metadata, probe, queries, include};
  return RankByMetric(in, top_k, metric, [&](auto metric_tag, size_t k, RankResults& results) {
    RankIVFPQMetric<decltype(metric_tag)::value>(in, pq, k, results);
  });
}

}  // namespace zelvor::search
