#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "search/coarse_probe.h"
#include "search/rankers.h"
#include "search/ranking_fixture.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

// One batch that every ranker can read: 4-byte payload rows are one float, one PQ code (a
// single sub-space of 2 codewords) or four 8-bit / two 16-bit scalar codes.
struct AnyRankerInputs {
  RetrieveNeighborsResult batch = BatchOf<uint32_t>({{{0}, {1}, {1}}, {{0}, {1}}}, 1);
  std::vector<Codebook> pq = {Codebook{2, Array2D<float>(std::vector<float>{0.0f, 1.0f}, 1)}};
  ScalarQuantizer sq8{8, {0, 0, 0, 0}, {1, 1, 1, 1}};
  ScalarQuantizer sq16{16, {0, 0}, {1, 1}};
};

using Ranker = std::function<RankResults(const AnyRankerInputs&, const CoarseProbeResult&, unsigned top_k,
                                         DistanceMetric metric)>;

std::vector<std::pair<std::string, Ranker>> AllRankers() {
  const std::vector<std::string> none;
  return {
      {"RankIVF",
       [](const AnyRankerInputs& in, const CoarseProbeResult& probe, unsigned top_k, DistanceMetric) {
         CoarseProbeResult with_distances;
         with_distances.n_queries = probe.n_queries;
         with_distances.probed_lists = probe.probed_lists;
         with_distances.list_positions = probe.list_positions.Clone();
         with_distances.list_distances = Array2D<float>(probe.list_positions.rows, probe.list_positions.cols);
         return RankIVF(in.batch, with_distances, top_k);
       }},
      {"RankIVFFlat",
       [none](const AnyRankerInputs& in, const CoarseProbeResult& probe, unsigned top_k, DistanceMetric metric) {
         const Array2D<float> queries(probe.n_queries, 1);
         return RankIVFFlat(in.batch, none, probe, queries.view(), top_k, metric, {});
       }},
      {"RankIVFPQ",
       [none](const AnyRankerInputs& in, const CoarseProbeResult& probe, unsigned top_k, DistanceMetric metric) {
         const Array2D<float> queries(probe.n_queries, 1);
         return RankIVFPQ(in.batch, none, probe, queries.view(), in.pq, top_k, metric, {});
       }},
      {"RankIVFSQ<uint8_t>",
       [none](const AnyRankerInputs& in, const CoarseProbeResult& probe, unsigned top_k, DistanceMetric metric) {
         const Array2D<float> queries(probe.n_queries, 4);
         return RankIVFSQ<uint8_t>(in.batch, none, probe, queries.view(), in.sq8, top_k, metric, {});
       }},
      {"RankIVFSQ<uint16_t>",
       [none](const AnyRankerInputs& in, const CoarseProbeResult& probe, unsigned top_k, DistanceMetric metric) {
         const Array2D<float> queries(probe.n_queries, 2);
         return RankIVFSQ<uint16_t>(in.batch, none, probe, queries.view(), in.sq16, top_k, metric, {});
       }},
  };
}

void ExpectEmptyRows(const RankResults& results, size_t n) {
  ASSERT_EQ(results.counts, std::vector<int32_t>(n, 0));
  ASSERT_EQ(results.ids.size(), n);
  ASSERT_EQ(results.distances.size(), n);
  ASSERT_EQ(results.metadata.size(), n);
  for (size_t q = 0; q < n; ++q) {
    EXPECT_TRUE(results.ids[q].empty());
    EXPECT_TRUE(results.distances[q].empty());
    EXPECT_TRUE(results.metadata[q].empty());
  }
}

// top_k 0 asks for nothing: every ranker returns an empty row per query (unchecked, plain IVF
// would return every candidate and the others would read the root of an empty heap), and
// the metric is not examined.
TEST(RankFrameTest, TopKZeroGivesEmptyRowsInEveryRanker) {
  const AnyRankerInputs in;
  const CoarseProbeResult probe = ProbeOf(2, {{0, 1}, {1, 0}, {0, 1}});
  for (const auto& [name, rank] : AllRankers()) {
    SCOPED_TRACE(name);
    ExpectEmptyRows(rank(in, probe, 0, DistanceMetric::Euclidean), 3);
    ExpectEmptyRows(rank(in, probe, 0, static_cast<DistanceMetric>(99)), 3);
    // The same inputs with top_k 2 do rank (and plain IVF ignores the metric).
    EXPECT_EQ(rank(in, probe, 2, DistanceMetric::Euclidean).counts, (std::vector<int32_t>{2, 2, 2}));
  }
}

TEST(RankFrameTest, NoCandidatesOrNoQueriesGiveEmptyRowsWhateverTheMetric) {
  AnyRankerInputs no_candidates;
  no_candidates.batch = RetrieveNeighborsResult{};
  no_candidates.batch.centroid_to_matching_indices = {0, 0, 0};
  const CoarseProbeResult probe = ProbeOf(2, {{0, 1}, {1, 0}});
  const CoarseProbeResult no_queries = ProbeOf(2, {});
  for (const auto& [name, rank] : AllRankers()) {
    SCOPED_TRACE(name);
    ExpectEmptyRows(rank(no_candidates, probe, 5, static_cast<DistanceMetric>(99)), 2);
    ExpectEmptyRows(rank(AnyRankerInputs{}, no_queries, 5, static_cast<DistanceMetric>(99)), 0);
  }
  // A query view without rows.
  const Array2D<float> no_rows(0, 1);
  ExpectEmptyRows(RankIVFFlat(AnyRankerInputs{}.batch, {}, probe, no_rows.view(), 5, DistanceMetric::Euclidean, {}), 2);
}

// Queries that probe no list rank nothing, also over a batch whose offsets name no list.
TEST(RankFrameTest, QueriesThatProbeNoListGiveEmptyRows) {
  AnyRankerInputs without_offsets;
  without_offsets.batch.centroid_to_matching_indices.clear();
  const CoarseProbeResult probe = ProbeOf(0, {{}, {}});
  for (const auto& [name, rank] : AllRankers()) {
    SCOPED_TRACE(name);
    ExpectEmptyRows(rank(AnyRankerInputs{}, probe, 5, DistanceMetric::Euclidean), 2);
    ExpectEmptyRows(rank(without_offsets, probe, 5, DistanceMetric::Euclidean), 2);
  }
}

TEST(RankFrameTest, UnsupportedMetricIsRefusedByTheScoringRankers) {
  const AnyRankerInputs in;
  const CoarseProbeResult probe = ProbeOf(2, {{0, 1}});
  for (const auto& [name, rank] : AllRankers()) {
    if (name == "RankIVF") continue;
    SCOPED_TRACE(name);
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { (void)rank(in, probe, 2, static_cast<DistanceMetric>(3)); }),
              "Unsupported distance metric.");
  }
}

// More query rows than the probe has (or the other way round) would read past one of them.
TEST(RankFrameTest, QueriesMustMatchTheProbe) {
  const AnyRankerInputs in;
  const Array2D<float> three(3, 1);
  EXPECT_THROW((void)RankIVFFlat(in.batch, {}, ProbeOf(2, {{0}, {1}}), three.view(), 2, DistanceMetric::Euclidean, {}),
               std::invalid_argument);
}

TEST(RankFrameTest, WideTopKSaturatesInsteadOfWrapping) {
  EXPECT_EQ(ClampTopK(10), 10U);
  EXPECT_EQ(ClampTopK(uint64_t{1} << 32), std::numeric_limits<unsigned>::max());
  EXPECT_EQ(ClampTopK(std::numeric_limits<uint64_t>::max()), std::numeric_limits<unsigned>::max());
}

// Probes and rankers share nothing between calls: two threads querying the same index data
// at once get the answers a lone thread gets.
TEST(SearchConcurrentTest, ProbesAndRankersShareReadOnlyInputs) {
  std::mt19937 rng(51);
  const size_t dim = 8;
  std::vector<float> centroid_values;
  for (const auto& v : RandomVectors(6, dim, rng)) centroid_values.insert(centroid_values.end(), v.begin(), v.end());
  const std::vector<Codebook> coarse = {Codebook{6, Array2D<float>(centroid_values, dim)}};
  std::vector<std::vector<std::vector<float>>> lists;
  for (size_t p = 0; p < 6; ++p) lists.push_back(RandomVectors(30, dim, rng));
  const RetrieveNeighborsResult batch = BatchOf(lists, dim);
  const Array2D<float> queries = QueriesOf(RandomVectors(9, dim, rng), dim);

  const auto query = [&] {
    const CoarseProbeResult probe =
        ProbeCentroids(queries, coarse, 6, DistanceMetric::Euclidean, 5, {}, 0, 0.0f, 0.95);
    return RankIVFFlat(batch, {}, probe, queries.view(), 5, DistanceMetric::Euclidean, {});
  };
  const RankResults expected = query();
  std::vector<RankResults> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) threads.emplace_back([&, t] { seen[t] = query(); });
  for (std::thread& thread : threads) thread.join();
  for (const RankResults& results : seen) {
    EXPECT_EQ(results.ids, expected.ids);
    EXPECT_EQ(results.distances, expected.distances);
  }
}

}  // namespace
}  // namespace zelvor::search
