#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/avx512_scan.h"
#include "search/rank_distances.h"
#include "search/rank_frame.h"
#include "search/rankers.h"

namespace zelvor::search {
namespace {

// Whether row_at(0 .. count - 1) are the rows row_at(0), row_at(0) + 1, ...: only then may they
// be read as one block of codes. A chunk may hand over rows in any order, so its first and last
// row alone do not tell.
template <typename RowAt>
bool ConsecutiveRows(size_t count, RowAt row_at) {
  for (size_t i = 1; i < count; ++i) {
    if (row_at(i) != row_at(0) + i) return false;
  }
  return true;
}

// The largest of n codes, in one vector loop; kept out of line, where the vectoriser sees the
// plain loop (inlined into the ranking loop it stayed scalar).
[[gnu::noinline]] uint32_t LargestCode(const uint32_t* codes, size_t n) {
  uint32_t largest = 0;
  for (size_t c = 0; c < n; ++c) largest = codes[c] > largest ? codes[c] : largest;
  return largest;
}

constexpr size_t kTableBlock = 8;

// Packing states of a list's codes.
constexpr uint8_t kUnpacked = 0;
constexpr uint8_t kPacking = 1;  // by one query, which scores the stored codes meanwhile
constexpr uint8_t kPacked = 2;

// How many of each probed list's first rows a query requests before it builds its table.
constexpr uint64_t kRequestedRows = 16;

// For each of `count` candidates (codes_of(i): its first n_subspaces codes), the sum over
// sub-spaces s = 0, 1, ... of table[s][code s], added in that order. Blocks of kTableBlock
// candidates are summed side by side, so their additions do not wait on each other. Kept
// scalar: the vectoriser would turn the table reads into gathers, which cost more than the
// plain loads they replace.
template <typename CodesOf>
[[gnu::optimize("no-tree-vectorize")]] void TableSums(const float* table, size_t n_subspaces, size_t codebook_size,
                                                      size_t count, const CodesOf& codes_of, float* out) {
  size_t i = 0;
  for (; i + kTableBlock <= count; i += kTableBlock) {
    const uint32_t* codes[kTableBlock];
    float sums[kTableBlock] = {};
    for (size_t c = 0; c < kTableBlock; ++c) codes[c] = codes_of(i + c);
    const float* sub_table = table;
    for (size_t s = 0; s < n_subspaces; ++s, sub_table += codebook_size) {
      for (size_t c = 0; c < kTableBlock; ++c) sums[c] += sub_table[codes[c][s]];
    }
    for (size_t c = 0; c < kTableBlock; ++c) out[i + c] = sums[c];
  }
  for (; i < count; ++i) {
    const uint32_t* codes = codes_of(i);
    float sum = 0.0f;
    const float* sub_table = table;
    for (size_t s = 0; s < n_subspaces; ++s, sub_table += codebook_size) sum += sub_table[codes[s]];
    out[i] = sum;
  }
}

// The per-query mode's queries prepared together share one call of the table kernel.
static_assert(kQueriesPreparedTogether <= kMaxScanQueries);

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
    // The gathers index the whole table with 32-bit offsets.
    gather_sums_ = Avx512ScanAvailable() && n_subspaces_ * codebook_size_ < (uint64_t{1} << 31);
    const bool chunked = in.probe.n_queries == 1 && in.neighbors.matching_ids.size() >= kChunkedModeMinCandidates;
    if (use_tables_ || chunked) PrepareTableInputs();
    list_checked_ = std::make_unique<std::atomic<uint8_t>[]>(codes_.rows + 1);
    // Lists whose rows overlap (offsets out of order) may share a first row, which then does
    // not tell them apart.
    const std::vector<uint64_t>& offsets = in.neighbors.centroid_to_matching_indices;
    lists_apart_ = std::is_sorted(offsets.begin(), offsets.end());
    // Several queries may probe the same list; a single query reads each list once.
    if (use_tables_ && gather_sums_ && codebook_size_ <= 256 && in.probe.n_queries > 1 && lists_apart_) {
      packed_ = std::make_unique_for_overwrite<uint8_t[]>(codes_.rows * n_subspaces_);
      list_packing_ = std::make_unique<std::atomic<uint8_t>[]>(codes_.rows + 1);
    }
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
    QueryScorer(const PQRanker& ranker, size_t q)
        : ranker_(ranker), query_(ranker.in_.queries.row(q)), sub_norms_(ranker.n_subspaces_) {
      for (size_t s = 0; s < ranker.n_subspaces_; ++s) sub_norms_[s] = QueryNorm(SubVector(s), ranker.sub_dim_);
    }

    // The tables of every scorer of `block` (at most kMaxScanQueries), each sub-space's
    // codebook read once for all of them.
    static void BuildTables(std::vector<QueryScorer>& block) {
      const PQRanker& ranker = block.front().ranker_;
      const size_t k_sub = ranker.codebook_size_;
      for (QueryScorer& scorer : block) {
        scorer.table_ = std::make_unique_for_overwrite<float[]>(ranker.n_subspaces_ * k_sub);
      }
      for (size_t s = 0; s < ranker.n_subspaces_; ++s) {
        if constexpr (!kIsCosine<kMetric>) {
          if (Avx512ScanAvailable()) {
            const float* sub_vectors[kMaxScanQueries];
            float* out[kMaxScanQueries];
            for (size_t j = 0; j < block.size(); ++j) {
              sub_vectors[j] = block[j].SubVector(s);
              out[j] = block[j].table_.get() + s * k_sub;
            }
            PQSubspaceTablesAvx512(sub_vectors, block.size(), ranker.DimensionMajor(s), ranker.sub_dim_, k_sub, out);
            continue;
          }
        }
        for (QueryScorer& scorer : block) scorer.FillSubspaceTable(s, scorer.table_.get() + s * k_sub);
      }
    }

    // The gathers check every code they read, so a list they score needs no pass of its own.
    template <typename Offer>
    void ScoreList(uint64_t start, uint64_t end, std::vector<float>& scratch, const Offer& offer) const {
      scratch.resize(end - start);
      if (table_ != nullptr && ranker_.packed_ != nullptr) {
        PackingTableSums(start, end, scratch.data());
      } else {
        if (table_ == nullptr || !ranker_.gather_sums_) ranker_.CheckListCodes(start, end);
        CandidateDistances(end - start, [start](size_t i) { return static_cast<uint32_t>(start + i); }, scratch.data());
      }
      offer(start, scratch.data(), end - start);
    }

    template <typename Emit>
    void ScoreRows(const uint32_t* rows, size_t count, std::vector<float>& scratch, const Emit& emit) const {
      const auto row_at = [rows](size_t i) { return rows[i]; };
      ranker_.CheckCodes(count, row_at);
      scratch.resize(count);
      CandidateDistances(count, row_at, scratch.data());
      for (size_t i = 0; i < count; ++i) emit(rows[i], scratch[i]);
    }

   private:
    const float* SubVector(size_t s) const { return query_ + s * ranker_.sub_dim_; }

    float SubspaceDistance(size_t s, uint32_t code) const {
      const float* codeword = ranker_.pq_[s].centroids.row(code);
      return DirectDistance<kMetric>(SubVector(s), sub_norms_[s], codeword, ranker_.sub_dim_);
    }

    // The distances from sub-vector s to every codeword of its codebook, read from the
    // dimension-major copy of the codebook: each dimension adds one term to every codeword's
    // sum in one vector loop, and each codeword still sums its dimensions in order from 0.
    void FillSubspaceTable(size_t s, float* out) const {
      const float* q = SubVector(s);
      const size_t sub_dim = ranker_.sub_dim_;
      const size_t k_sub = ranker_.codebook_size_;
      const float* by_dimension = ranker_.DimensionMajor(s);
      std::fill(out, out + k_sub, 0.0f);
      for (size_t d = 0; d < sub_dim; ++d) {
        const float qd = q[d];
        const float* values = by_dimension + d * k_sub;
        if constexpr (kIsCosine<kMetric>) {
#pragma omp simd
          for (size_t j = 0; j < k_sub; ++j) out[j] += qd * values[j];
        } else {
#pragma omp simd
          for (size_t j = 0; j < k_sub; ++j) {
            const float diff = qd - values[j];
            out[j] += diff * diff;
          }
        }
      }
      if constexpr (kIsCosine<kMetric>) {
        const float query_norm = sub_norms_[s];
        const float* squared_norms = ranker_.codeword_squared_norms_.data() + s * k_sub;
        for (size_t j = 0; j < k_sub; ++j) out[j] = CosineFromParts(out[j], query_norm, squared_norms[j]);
      }
    }

    // The table sums of rows start .. end - 1, a whole list. The first query to reach the list
    // packs its codes while it sums them; the others read the packed copy, a quarter of the
    // bytes, once it is complete, and the stored codes until then.
    void PackingTableSums(uint64_t start, uint64_t end, float* out) const {
      const size_t count = end - start;
      const size_t n_subspaces = ranker_.n_subspaces_;
      const size_t codebook_size = ranker_.codebook_size_;
      uint8_t* packed = ranker_.packed_.get() + start * n_subspaces;
      std::atomic<uint8_t>& state = ranker_.list_packing_[start];
      uint8_t seen = state.load(std::memory_order_acquire);
      if (seen == kPacked) {
        PQPackedTableSumsAvx512(table_.get(), n_subspaces, codebook_size, packed, count, out);
        return;
      }
      const bool packs = seen == kUnpacked && state.compare_exchange_strong(seen, kPacking, std::memory_order_relaxed);
      if (!PQTableSumsAvx512(table_.get(), n_subspaces, codebook_size, ranker_.codes_.row(start), ranker_.codes_.cols,
                             count, out, packs ? packed : nullptr)) {
        ranker_.CheckCodes(count, [start](size_t i) { return static_cast<uint32_t>(start + i); });  // fails
      }
      if (packs) state.store(kPacked, std::memory_order_release);
    }

    // The distances of the candidates row_at(0 .. count - 1), whose codes are known to name
    // codewords, in that order.
    template <typename RowAt>
    void CandidateDistances(size_t count, RowAt row_at, float* out) const {
      const size_t n_subspaces = ranker_.n_subspaces_;
      if (table_ == nullptr) {
        for (size_t i = 0; i < count; ++i) {
          const uint32_t* codes = ranker_.codes_.row(row_at(i));
          float sum = 0.0f;
          for (size_t s = 0; s < n_subspaces; ++s) sum += SubspaceDistance(s, codes[s]);
          out[i] = sum;
        }
        return;
      }
      if (ranker_.gather_sums_ && ConsecutiveRows(count, row_at)) {
        if (!PQTableSumsAvx512(table_.get(), n_subspaces, ranker_.codebook_size_, ranker_.codes_.row(row_at(0)),
                               ranker_.codes_.cols, count, out)) {
          ranker_.CheckCodes(count, row_at);  // fails, naming the first offending row
        }
      } else {
        TableSums(table_.get(), n_subspaces, ranker_.codebook_size_, count,
                  [&](size_t i) { return ranker_.codes_.row(row_at(i)); }, out);
      }
    }

    const PQRanker& ranker_;
    const float* query_;
    std::vector<float> sub_norms_;  // |query sub-vector s|, for Cosine
    // n_subspaces x codebook_size, or null; every entry is written before it is read, so it is
    // not cleared first.
    std::unique_ptr<float[]> table_;
  };

  std::vector<QueryScorer> ForQueries(size_t first, size_t count) const {
    return Scorers(first, count, use_tables_);
  }
  // The chunked mode builds its single table whatever the batch size.
  QueryScorer ForChunks() const { return std::move(Scorers(0, 1, /*build_tables=*/true).front()); }

 private:
  // The scorers of queries first .. first + count - 1. Before their tables are built, the
  // first rows of every list they probe are requested, to arrive meanwhile.
  std::vector<QueryScorer> Scorers(size_t first, size_t count, bool build_tables) const {
    std::vector<QueryScorer> scorers;
    scorers.reserve(count);
    for (size_t q = first; q < first + count; ++q) scorers.emplace_back(*this, q);
    if (build_tables) {
      for (size_t q = first; q < first + count; ++q) RequestListStarts(q);
      QueryScorer::BuildTables(scorers);
    }
    return scorers;
  }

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

  // Each query's tables read the codebooks dimension-major (sub-space s: sub_dim rows of
  // codebook_size values), and for Cosine the codewords' squared norms, summed in order.
  void PrepareTableInputs() {
    dimension_major_.resize(n_subspaces_ * sub_dim_ * codebook_size_);
    for (size_t s = 0; s < n_subspaces_; ++s) {
      for (size_t j = 0; j < codebook_size_; ++j) {
        const float* codeword = pq_[s].centroids.row(j);
        for (size_t d = 0; d < sub_dim_; ++d) dimension_major_[(s * sub_dim_ + d) * codebook_size_ + j] = codeword[d];
      }
    }
    if constexpr (kIsCosine<kMetric>) {
      codeword_squared_norms_.assign(n_subspaces_ * codebook_size_, 0.0f);
      for (size_t s = 0; s < n_subspaces_; ++s) {
        for (size_t j = 0; j < codebook_size_; ++j) {
          const float* codeword = pq_[s].centroids.row(j);
          float cc = 0.0f;
          for (size_t d = 0; d < sub_dim_; ++d) cc += codeword[d] * codeword[d];
          codeword_squared_norms_[s * codebook_size_ + j] = cc;
        }
      }
    }
  }

  // Requests the first rows of every list query q probes into the L2 cache, to arrive while
  // its table is built: the lists lie apart in the batch, so the hardware prefetchers would
  // start each of them cold. A list already packed is read from its packed copy, so that copy
  // is requested. Positions the frame is going to reject are skipped here.
  void RequestListStarts(size_t q) const {
    const std::vector<uint64_t>& offsets = in_.neighbors.centroid_to_matching_indices;
    const Array2D<uint32_t>& positions = in_.probe.list_positions;
    for (uint64_t t = 0; t < positions.cols; ++t) {
      const uint64_t p = positions.row(q)[t];
      if (p + 1 >= offsets.size() || offsets[p] >= offsets[p + 1] || offsets[p + 1] > codes_.rows) continue;
      const uint64_t start = offsets[p];
      const uint64_t end = std::min(offsets[p + 1], start + kRequestedRows);
      const bool packed = packed_ != nullptr && list_packing_[start].load(std::memory_order_relaxed) == kPacked;
      const char* first = packed ? reinterpret_cast<const char*>(packed_.get() + start * n_subspaces_)
                                 : reinterpret_cast<const char*>(codes_.row(start));
      const char* last = packed ? reinterpret_cast<const char*>(packed_.get() + end * n_subspaces_)
                                : reinterpret_cast<const char*>(codes_.row(end - 1) + n_subspaces_);
      for (const char* line = first; line < last; line += 64) __builtin_prefetch(line, 0, 2);
    }
  }

  const float* DimensionMajor(size_t s) const { return dimension_major_.data() + s * sub_dim_ * codebook_size_; }

  // A list's codes are checked once per call, by whichever query reaches it first; the others
  // find it marked by its first row. Overlapping lists are checked every time.
  void CheckListCodes(uint64_t start, uint64_t end) const {
    std::atomic<uint8_t>& checked = list_checked_[start];
    if (lists_apart_ && checked.load(std::memory_order_acquire) != 0) return;
    CheckCodes(end - start, [start](size_t i) { return static_cast<uint32_t>(start + i); });
    checked.store(1, std::memory_order_release);
  }

  // Every code of the candidates row_at(0 .. count - 1) must name a codeword: a payload that
  // is not codes of this quantizer (float vectors, codes of another one) would index outside
  // the codebooks and the tables. Checked for a whole list before any of it is scored, with the
  // largest code of each row found in one vector loop; the first offending row in order fails.
  template <typename RowAt>
  void CheckCodes(size_t count, RowAt row_at) const {
    uint32_t largest = 0;
    if (codes_.cols == n_subspaces_ && ConsecutiveRows(count, row_at)) {
      largest = LargestCode(codes_.row(row_at(0)), count * n_subspaces_);
    } else {
      for (size_t i = 0; i < count; ++i) largest = std::max(largest, LargestCode(codes_.row(row_at(i)), n_subspaces_));
    }
    if (largest <= largest_code_) return;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t row = row_at(i);
      for (size_t s = 0; s < n_subspaces_; ++s) {
        if (codes_.row(row)[s] > largest_code_) FailCodeOutsideCodebook(row, codes_.row(row));
      }
    }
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
  bool gather_sums_ = false;
  bool lists_apart_ = false;  // offsets in order: no two lists share a row
  std::vector<float> dimension_major_;
  std::vector<float> codeword_squared_norms_;  // Cosine only
  std::unique_ptr<std::atomic<uint8_t>[]> list_checked_;  // by a list's first row
  // Each row's codes as bytes (n_subspaces a row), packed by the first query that scores its
  // list, and each list's packing state by its first row; both null when not packing.
  std::unique_ptr<uint8_t[]> packed_;
  std::unique_ptr<std::atomic<uint8_t>[]> list_packing_;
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
