#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "search/rank_frame.h"
#include "search/rankers.h"
#include "search/ranking_fixture.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

// Candidates and queries of small integers: every squared distance is exact whatever the order
// of its additions, and equal distances abound, so the results show the order of the offers.
struct IntegerBatch {
  std::vector<std::vector<uint8_t>> rows;  // per candidate row
  std::vector<std::vector<uint8_t>> queries;
  RetrieveNeighborsResult floats;  // rows as float payload
  RetrieveNeighborsResult codes;   // rows as 8-bit codes, decoded with minimum 0 and scale 1
  size_t dim = 0;
};

IntegerBatch MakeIntegerBatch(const std::vector<size_t>& list_sizes, size_t n_queries, size_t dim, int max_value,
                              std::mt19937& rng) {
  std::uniform_int_distribution<int> value(0, max_value);
  const auto draw = [&] {
    std::vector<uint8_t> v(dim);
    for (uint8_t& x : v) x = static_cast<uint8_t>(value(rng));
    return v;
  };
  IntegerBatch batch;
  batch.dim = dim;
  std::vector<std::vector<std::vector<float>>> float_lists;
  std::vector<std::vector<std::vector<uint8_t>>> code_lists;
  for (size_t size : list_sizes) {
    float_lists.emplace_back();
    code_lists.emplace_back();
    for (size_t i = 0; i < size; ++i) {
      batch.rows.push_back(draw());
      code_lists.back().push_back(batch.rows.back());
      float_lists.back().emplace_back(batch.rows.back().begin(), batch.rows.back().end());
    }
  }
  for (size_t q = 0; q < n_queries; ++q) batch.queries.push_back(draw());
  batch.floats = BatchOf(float_lists, dim);
  batch.codes = BatchOf(code_lists, dim);
  return batch;
}

float ExactSquaredDistance(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  int sum = 0;
  for (size_t d = 0; d < a.size(); ++d) sum += (a[d] - b[d]) * (a[d] - b[d]);
  return static_cast<float>(sum);
}

// Each query on its own: its lists in its probe order, each list's rows in stored order.
RankResults WalkQueryByQuery(const IntegerBatch& batch, const CoarseProbeResult& probe, unsigned top_k) {
  const std::vector<uint64_t>& offsets = batch.floats.centroid_to_matching_indices;
  const size_t k = std::min<size_t>(top_k, batch.rows.size());
  RankResults results(probe.n_queries, k);
  for (size_t q = 0; q < probe.n_queries; ++q) {
    BoundedTopK top(k);
    for (size_t t = 0; t < probe.width(); ++t) {
      const uint32_t p = probe.list_positions.row(q)[t];
      for (uint64_t r = offsets[p]; r < offsets[p + 1]; ++r) {
        top.Offer({batch.floats.matching_ids[r], ExactSquaredDistance(batch.queries[q], batch.rows[r]),
                   static_cast<uint32_t>(r)});
      }
    }
    ExtractTopK(results, q, top, {}, false, false);
  }
  return results;
}

void ExpectRankedAsQueryByQuery(const IntegerBatch& batch, const CoarseProbeResult& probe, unsigned top_k) {
  std::vector<std::vector<float>> query_values;
  for (const auto& query : batch.queries) query_values.emplace_back(query.begin(), query.end());
  const Array2D<float> queries = QueriesOf(query_values, batch.dim);
  const ScalarQuantizer sq{8, std::vector<float>(batch.dim, 0.0f), std::vector<float>(batch.dim, 1.0f)};
  const RankResults expected = WalkQueryByQuery(batch, probe, top_k);
  const RankResults flat =
      RankIVFFlat(batch.floats, {}, probe, queries.view(), top_k, DistanceMetric::SquaredEuclidean, {});
  const RankResults sq8 =
      RankIVFSQ<uint8_t>(batch.codes, {}, probe, queries.view(), sq, top_k, DistanceMetric::SquaredEuclidean, {});
  for (const RankResults* results : {&flat, &sq8}) {
    EXPECT_EQ(results->counts, expected.counts);
    EXPECT_EQ(results->ids, expected.ids);
    EXPECT_EQ(results->distances, expected.distances);
  }
}

// Queries of a batch share lists, which are scored for several queries at once and in runs of
// rows; each query still keeps what, and in the order, its own walk keeps among equal
// distances. Lists longer than a run, single rows, an empty list, dimensions with and without a
// masked tail, and queries that probe a list twice.
TEST(RankByListsTest, EveryQueryKeepsWhatItsOwnWalkKeepsAmongEqualDistances) {
  std::mt19937 rng(61);
  for (size_t dim : {5, 16, 384}) {
    SCOPED_TRACE(dim);
    const std::vector<size_t> sizes = {kListRunBytes / (dim * sizeof(float)) * 2 + 3, 1, 0, 17, 70, 64};
    const IntegerBatch batch = MakeIntegerBatch(sizes, 41, dim, 2, rng);
    std::uniform_int_distribution<uint32_t> position(0, static_cast<uint32_t>(sizes.size() - 1));
    std::vector<std::vector<uint32_t>> walks(batch.queries.size());
    for (auto& walk : walks) walk = {position(rng), position(rng), position(rng)};
    walks[0] = {0, 0, 4};
    for (unsigned top_k : {1U, 10U, 300U}) {
      SCOPED_TRACE(top_k);
      ExpectRankedAsQueryByQuery(batch, ProbeOf(sizes.size(), walks), top_k);
    }
  }
}

// Queries whose distances exceed one block's room are ranked in blocks of their own.
TEST(RankByListsTest, QueriesBeyondOneBlockAreRankedInSeveralBlocks) {
  std::mt19937 rng(62);
  const size_t list_size = kBlockDistances / 8 + 1;  // eight probes of it fill more than a block
  const IntegerBatch batch = MakeIntegerBatch({list_size, 5}, 4, 1, 9, rng);
  const std::vector<uint32_t> large(8, 0), small(8, 1);
  std::vector<uint32_t> mixed = small;
  mixed[3] = 0;
  ExpectRankedAsQueryByQuery(batch, ProbeOf(2, {large, small, mixed, large}), 20);
}

}  // namespace
}  // namespace zelvor::search
