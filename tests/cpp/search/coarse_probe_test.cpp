/*
 * Exercises RankCentroids and ProbeCentroids, which pick the centroid lists each query should
 * search, on random and hand-placed data. Several tests compare the result with a double-precision
 * brute force. A result has two levels: probed_lists holds the list ids needed by the whole batch,
 * and each row of list_positions holds indexes into it, so ids must be read through both.
 * RankCentroids also reports distances, which ProbeCentroids leaves out.
 */
#include "search/coarse_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/failures.h"
#include "support/resident_memory.h"

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                          DistanceMetric::SquaredEuclidean};

// The row count follows from the number of values, so 12 values with cols 3 make 4 rows. The same
// seed and shape repeat the same matrix.
Array2D<float> RandomMatrix(size_t rows, size_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(rows * cols);
  for (float& v : values) v = normal(rng);
  return Array2D<float>(values, cols);
}

// A single codebook with k equal to the row count makes list id c the same as row c, so tests can
// compare ids with row numbers.
std::vector<Codebook> CoarseOf(const Array2D<float>& centroids) {
  return {Codebook{static_cast<int32_t>(centroids.rows), centroids}};
}

// The distance a probe reports, in double precision from the definitions.
double ReferenceDistance(const float* query, const float* centroid, size_t dim, DistanceMetric metric) {
  // The operands are widened to double before each product, which keeps float rounding out of the
  // reference.
  double dot = 0.0, qq = 0.0, cc = 0.0, squared = 0.0;
  for (size_t k = 0; k < dim; ++k) {
    dot += static_cast<double>(query[k]) * centroid[k];
    qq += static_cast<double>(query[k]) * query[k];
    cc += static_cast<double>(centroid[k]) * centroid[k];
    const double diff = static_cast<double>(query[k]) - centroid[k];
    squared += diff * diff;
  }
  switch (metric) {
    case DistanceMetric::Cosine:
      // A zero norm counts as 1 to avoid 0/0, so a zero vector is at distance 1. For (3,4) against
      // (4,3) the result is 1 - 24/(5*5) = 0.04.
      return 1.0 - dot / ((qq == 0.0 ? 1.0 : std::sqrt(qq)) * (cc == 0.0 ? 1.0 : std::sqrt(cc)));
    case DistanceMetric::Euclidean:
      return std::sqrt(squared);
    case DistanceMetric::SquaredEuclidean:
      return squared;
  }
  return 0.0;
}

// List ids of one query, nearest first, by the reference distances.
std::vector<uint32_t> ReferenceOrder(const Array2D<float>& queries, uint64_t q, const Array2D<float>& centroids,
                                     DistanceMetric metric) {
  std::vector<double> distances(centroids.rows);
  for (uint64_t c = 0; c < centroids.rows; ++c) {
    distances[c] = ReferenceDistance(queries.row(q), centroids.row(c), queries.cols, metric);
  }
  std::vector<uint32_t> order(centroids.rows);
  std::iota(order.begin(), order.end(), 0U);
  // The ids start in ascending order and the sort is stable, so lists at equal distance keep the
  // lower id first.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return distances[a] < distances[b]; });
  return order;
}

// Turns one row of positions into list ids; at() throws if a position lies beyond probed_lists.
std::vector<uint32_t> ListsOfQuery(const CoarseProbeResult& probe, uint64_t q) {
  std::vector<uint32_t> lists;
  for (uint64_t t = 0; t < probe.width(); ++t) lists.push_back(probe.probed_lists.at(probe.list_positions.row(q)[t]));
  return lists;
}

// Empty list sizes and an item count of 0 leave the adaptive choice nothing to work with, so
// callers pass n_probes above 0.
CoarseProbeResult Rank(const Array2D<float>& queries, const Array2D<float>& centroids, size_t n_probes,
                       DistanceMetric metric, float expand) {
  return RankCentroids(queries, CoarseOf(centroids), n_probes, metric, 10, {}, 0, expand, 0.95);
}

// The codebook is missing and the metric is bad as well, so getting the message about queries
// shows that this check comes first in both functions.
TEST(CoarseProbeTest, NoQueriesIsRefusedBeforeAnythingElse) {
  const Array2D<float> no_queries(0, 8);
  const auto bad_metric = static_cast<DistanceMetric>(99);
  for (auto probe : {&RankCentroids, &ProbeCentroids}) {
    try {
      (void)probe(no_queries, {}, 4, bad_metric, 10, {}, 0, 0.0f, 0.95);
      FAIL() << "expected std::invalid_argument";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "No query embeddings provided.");
    }
  }
}

TEST(CoarseProbeTest, UnsupportedMetricIsRefused) {
  const Array2D<float> queries = RandomMatrix(2, 4, 1);
  const Array2D<float> centroids = RandomMatrix(8, 4, 2);
  for (auto probe : {&RankCentroids, &ProbeCentroids}) {
    // EXPECT_THROW checks only the type, so the inner try compares the text and rethrows for the
    // outer check.
    EXPECT_THROW(
        {
          try {
            (void)probe(queries, CoarseOf(centroids), 2, static_cast<DistanceMetric>(3), 10, {}, 0, 0.0f, 0.95);
          } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), kUnsupportedMetricMessage);
            throw;
          }
        },
        std::runtime_error);
  }
}

// The first pair is 4 wide against 5, so no distance between query and centroid is defined.
TEST(CoarseProbeTest, CodebookMustMatchTheQueries) {
  const Array2D<float> queries = RandomMatrix(3, 4, 1);
  const Array2D<float> centroids = RandomMatrix(8, 5, 2);
  for (auto probe : {&RankCentroids, &ProbeCentroids}) {
    EXPECT_THROW((void)probe(queries, CoarseOf(centroids), 2, DistanceMetric::Euclidean, 10, {}, 0, 0.0f, 0.95),
                 std::invalid_argument);
    // k larger than the centroid rows would read past them.
    std::vector<Codebook> overstated = {Codebook{9, RandomMatrix(8, 4, 3)}};
    EXPECT_THROW((void)probe(queries, overstated, 2, DistanceMetric::Euclidean, 10, {}, 0, 0.0f, 0.95),
                 std::invalid_argument);
  }
}

// A filter may leave no list at all: nothing is probed and no buffer is read.
TEST(CoarseProbeTest, EmptyCoarseCodebookGivesAnEmptyProbe) {
  const Array2D<float> queries = RandomMatrix(3, 4, 1);
  // Two forms of empty: no codebook at all, and one codebook with k of 0.
  const std::vector<std::vector<Codebook>> empties = {{}, {Codebook{0, Array2D<float>()}}};
  for (const auto& coarse : empties) {
    // The list sizes describe lists that do not exist and must not bring any into the result. The
    // matrices still keep one row per query.
    const CoarseProbeResult ranked = RankCentroids(queries, coarse, 4, DistanceMetric::Cosine, 10, {3, 4}, 7, 1.0f, 0.95);
    EXPECT_EQ(ranked.n_queries, 3U);
    EXPECT_TRUE(ranked.probed_lists.empty());
    EXPECT_EQ(ranked.list_positions.rows, 3U);
    EXPECT_EQ(ranked.list_positions.cols, 0U);
    EXPECT_EQ(ranked.list_distances.rows, 3U);
    EXPECT_EQ(ranked.list_distances.cols, 0U);
    const CoarseProbeResult probed = ProbeCentroids(queries, coarse, 0, DistanceMetric::Euclidean, 10, {3}, 3, 0.0f, 0.95);
    EXPECT_TRUE(probed.probed_lists.empty());
    EXPECT_EQ(probed.list_positions.rows, 3U);
    EXPECT_EQ(probed.width(), 0U);
  }
}

// With a single query, probed_lists stays in nearest-first order and the positions are simply 0 to
// 9, whereas a batch of differing queries gets its union sorted by id. An expand of 1 asks for 10
// more lists, but the union holds just 10, so the width stays 10.
TEST(CoarseProbeTest, OneQueryProbesItsListsNearestFirst) {
  const Array2D<float> query = RandomMatrix(1, 97, 5);
  const Array2D<float> centroids = RandomMatrix(40, 97, 6);
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(static_cast<int>(metric));
    const CoarseProbeResult probe = Rank(query, centroids, 10, metric, 1.0f);
    ASSERT_EQ(probe.list_positions.rows, 1U);
    ASSERT_EQ(probe.width(), 10U);
    ASSERT_EQ(probe.list_distances.cols, 10U);
    const std::vector<uint32_t> expected = ReferenceOrder(query, 0, centroids, metric);
    EXPECT_EQ(probe.probed_lists, std::vector<uint32_t>(expected.begin(), expected.begin() + 10));
    for (uint32_t t = 0; t < 10; ++t) {
      EXPECT_EQ(probe.list_positions.row(0)[t], t);
      const double reference = ReferenceDistance(query.row(0), centroids.row(expected[t]), 97, metric);
      // The tolerance has a fixed and a relative part: a reference of 0 allows 0.001, one of 190
      // allows 0.02.
      EXPECT_NEAR(probe.list_distances.row(0)[t], reference, 1e-4 * (std::abs(reference) + 10.0));
    }
  }
}

TEST(CoarseProbeTest, IdenticalQueriesShareTheirLists) {
  Array2D<float> queries = RandomMatrix(2, 8, 7);
  std::copy(queries.row(0), queries.row(0) + 8, queries.row(1));
  const Array2D<float> centroids = RandomMatrix(30, 8, 8);
  // Both queries want the same 4 lists, so the union has 4 entries, not 8, and it also caps the
  // widened width of 4 + 4.
  const CoarseProbeResult probe = Rank(queries, centroids, 4, DistanceMetric::SquaredEuclidean, 1.0f);
  ASSERT_EQ(probe.probed_lists.size(), 4U);
  ASSERT_EQ(probe.width(), 4U);
  const std::vector<uint32_t> expected = ReferenceOrder(queries, 0, centroids, DistanceMetric::SquaredEuclidean);
  for (uint64_t q = 0; q < 2; ++q) {
    EXPECT_EQ(ListsOfQuery(probe, q), std::vector<uint32_t>(expected.begin(), expected.begin() + 4));
  }
}

// Two queries far apart: each fetches its own two lists, and the greedy widening then lets
// each probe all four, its own first.
TEST(CoarseProbeTest, WideningAddsTheOtherQueriesLists) {
  Array2D<float> centroids(100, 2);
  for (uint64_t c = 0; c < 100; ++c) {
    centroids.row(c)[0] = static_cast<float>(c);
    centroids.row(c)[1] = 0.0f;
  }
  Array2D<float> queries(2, 2);
  queries.row(0)[0] = 70.2f;  // nearest lists 70, 71
  queries.row(1)[0] = 10.3f;  // nearest lists 10, 11
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    const CoarseProbeResult probe = Rank(queries, centroids, 2, metric, 1.0f);
    EXPECT_EQ(probe.probed_lists, (std::vector<uint32_t>{10, 11, 70, 71}));
    ASSERT_EQ(probe.width(), 4U);
    // Query 0 at 70.2 is 0.2 from list 70 and 0.8 from 71, then 59.2 from 11 and 60.2 from 10. The
    // borrowed lists therefore come as 11, 10, against the sorted order of the union.
    EXPECT_EQ(ListsOfQuery(probe, 0), (std::vector<uint32_t>{70, 71, 11, 10}));
    EXPECT_EQ(ListsOfQuery(probe, 1), (std::vector<uint32_t>{10, 11, 70, 71}));

    // With expand 0 the union is unchanged but each row keeps to its own 2 lists, so probed_lists
    // can be longer than the width.
    const CoarseProbeResult plain = Rank(queries, centroids, 2, metric, 0.0f);
    EXPECT_EQ(plain.probed_lists, (std::vector<uint32_t>{10, 11, 70, 71}));
    ASSERT_EQ(plain.width(), 2U);
    EXPECT_EQ(ListsOfQuery(plain, 0), (std::vector<uint32_t>{70, 71}));
    EXPECT_EQ(ListsOfQuery(plain, 1), (std::vector<uint32_t>{10, 11}));
  }
}

TEST(CoarseProbeTest, ProbeCountIsCappedAtTheListCount) {
  const Array2D<float> queries = RandomMatrix(3, 5, 9);
  const Array2D<float> centroids = RandomMatrix(100, 5, 10);
  const CoarseProbeResult probe = Rank(queries, centroids, 200, DistanceMetric::Cosine, 1.0f);
  EXPECT_EQ(probe.probed_lists.size(), 100U);
  EXPECT_EQ(probe.width(), 100U);
}

// Each call takes away one input the adaptive choice needs and leaves the other two usable. The
// result then keeps difficulty 1 and budget 0.
TEST(CoarseProbeTest, ZeroProbesWithoutAdaptiveChoiceProbesNothing) {
  const Array2D<float> queries = RandomMatrix(3, 5, 9);
  const Array2D<float> centroids = RandomMatrix(10, 5, 10);
  const std::vector<uint32_t> sizes(10, 5);
  // top_k 0; no items; no list sizes.
  const CoarseProbeResult results[] = {
      RankCentroids(queries, CoarseOf(centroids), 0, DistanceMetric::Euclidean, 0, sizes, 50, 1.0f, 0.95),
      RankCentroids(queries, CoarseOf(centroids), 0, DistanceMetric::Euclidean, 10, sizes, 0, 1.0f, 0.95),
      RankCentroids(queries, CoarseOf(centroids), 0, DistanceMetric::Euclidean, 10, {}, 50, 1.0f, 0.95),
  };
  for (const CoarseProbeResult& probe : results) {
    EXPECT_TRUE(probe.probed_lists.empty());
    EXPECT_EQ(probe.list_positions.rows, 3U);
    EXPECT_EQ(probe.list_positions.cols, 0U);
    EXPECT_EQ(probe.list_distances.rows, 3U);
    EXPECT_EQ(probe.list_distances.cols, 0U);
    EXPECT_EQ(probe.n_probes, 0U);
    EXPECT_EQ(probe.difficulty, 1.0);
    EXPECT_EQ(probe.budget, 0.0);
  }
}

// Centroids on a line at 1, 2, 12, 13, ... from the first query: nearest twice as close as
// the second (difficulty 0.7), 100 lists of 100 items, top_k 10: 4 lists.
TEST(CoarseProbeTest, ZeroProbesChoosesTheCountFromTheFirstQuery) {
  Array2D<float> centroids(100, 2);
  // All centroids lie in one direction from the origin, so cosine distance cannot tell them apart.
  // The expected difficulty rests on the straight-line distances 1 and 2, although the calls pass
  // Cosine.
  centroids.row(0)[0] = 1.0f;
  centroids.row(1)[0] = 2.0f;
  for (uint64_t c = 2; c < 100; ++c) centroids.row(c)[0] = 10.0f + static_cast<float>(c);
  Array2D<float> queries(2, 2);
  queries.row(1)[0] = 50.0f;  // the second query plays no part in the choice
  const std::vector<uint32_t> sizes(100, 100);
  for (auto probe : {&RankCentroids, &ProbeCentroids}) {
    const CoarseProbeResult result =
        probe(queries, CoarseOf(centroids), 0, DistanceMetric::Cosine, 10, sizes, 10000, 0.0f, 0.95);
    EXPECT_EQ(result.n_probes, 4U);
    EXPECT_EQ(result.difficulty, 0.7);
    EXPECT_EQ(result.budget, 500.0);
    EXPECT_EQ(result.width(), 4U);

    // A requested count leaves the adaptive fields at their defaults.
    const CoarseProbeResult fixed =
        probe(queries, CoarseOf(centroids), 3, DistanceMetric::Cosine, 10, sizes, 10000, 0.0f, 0.95);
    EXPECT_EQ(fixed.n_probes, 0U);
    EXPECT_EQ(fixed.difficulty, 1.0);
    EXPECT_EQ(fixed.budget, 0.0);
    EXPECT_EQ(fixed.width(), 3U);
  }
}

TEST(CoarseProbeTest, QueryOnACentroidIsAtDistanceZero) {
  const Array2D<float> centroids = RandomMatrix(20, 16, 11);
  Array2D<float> query(1, 16);
  std::copy(centroids.row(13), centroids.row(13) + 16, query.row(0));
  const CoarseProbeResult probe = Rank(query, centroids, 3, DistanceMetric::Euclidean, 0.0f);
  EXPECT_EQ(probe.probed_lists[0], 13U);
  // The comparison is exact: a remainder of only 1e-6 in the squared distance would become 0.001
  // after the square root.
  EXPECT_EQ(probe.list_distances.row(0)[0], 0.0f);
}

TEST(CoarseProbeTest, NaNQueryStillProbesTheRequestedLists) {
  Array2D<float> queries = RandomMatrix(3, 6, 12);
  // One NaN coordinate makes all distances of query 1 NaN, and NaN has no order. What must still
  // hold is that its row has at least 4 lists and none twice.
  queries.row(1)[2] = kNaN;
  const Array2D<float> centroids = RandomMatrix(20, 6, 13);
  for (DistanceMetric metric : kAllMetrics) {
    for (float expand : {0.0f, 1.0f}) {
      const CoarseProbeResult probe = Rank(queries, centroids, 4, metric, expand);
      ASSERT_GE(probe.width(), 4U);
      const std::vector<uint32_t> lists = ListsOfQuery(probe, 1);
      EXPECT_EQ(std::set<uint32_t>(lists.begin(), lists.end()).size(), lists.size());
    }
    const CoarseProbeResult single = Rank(Array2D<float>(std::vector<float>(6, kNaN), 6), centroids, 4, metric, 0.0f);
    EXPECT_EQ(single.probed_lists.size(), 4U);
  }
}

TEST(CoarseProbeTest, ProbeCentroidsChoosesTheListsOfRankCentroids) {
  const Array2D<float> queries = RandomMatrix(37, 24, 14);
  const Array2D<float> centroids = RandomMatrix(64, 24, 15);
  for (float expand : {0.0f, 0.5f, 1.0f}) {
    for (size_t n_queries : {1U, 37U}) {
      // The first n_queries rows lie back to back in data, so a batch of one and the full batch
      // can be cut from the same matrix.
      const Array2D<float> batch(std::vector<float>(queries.data, queries.data + n_queries * 24), 24);
      const CoarseProbeResult ranked = Rank(batch, centroids, 5, DistanceMetric::SquaredEuclidean, expand);
      // The square root keeps the order, so lists ranked by squared distance must also be the
      // lists for Euclidean.
      for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
        const CoarseProbeResult probed =
            ProbeCentroids(batch, CoarseOf(centroids), 5, metric, 10, {}, 0, expand, 0.95);
        EXPECT_EQ(probed.probed_lists, ranked.probed_lists);
        ASSERT_EQ(probed.list_positions.rows, ranked.list_positions.rows);
        ASSERT_EQ(probed.width(), ranked.width());
        EXPECT_TRUE(std::equal(probed.list_positions.data, probed.list_positions.data + probed.list_positions.size(),
                               ranked.list_positions.data));
        // The distance matrix has 0 rows here, not one per query, so code that reads
        // list_distances needs RankCentroids.
        EXPECT_EQ(probed.list_distances.rows, 0U);
        EXPECT_EQ(probed.list_distances.cols, 0U);
        EXPECT_EQ(probed.list_distances.data, nullptr);
      }
    }
  }
}

// Each thread holds one block of queries' distances to every list at a time. With many lists
// the blocks shrink, so a large batch over 131,072 lists takes a few megabytes per thread, not
// 128 MB each.
TEST(CoarseProbeTest, ManyListsKeepEachThreadsDistancesSmall) {
  // One query's float distances to 131,072 lists take 512 KiB, so 256 queries fill 128 MB and all
  // 4,096 would need 2 GB.
  constexpr size_t kLists = 131072, kQueries = 4096, kDim = 2;
  const Array2D<float> centroids = RandomMatrix(kLists, kDim, 71);
  const Array2D<float> queries = RandomMatrix(kQueries, kDim, 72);
  CoarseProbeResult probe;
  const std::optional<uint64_t> growth = test_support::PeakGrowthKiB(8, [&] {
    probe = ProbeCentroids(queries, CoarseOf(centroids), 2, DistanceMetric::SquaredEuclidean, 10, {}, 0, 0.0f, 0.95);
  });
  if (!growth) GTEST_SKIP() << "the peak resident size cannot be measured here";
  EXPECT_EQ(probe.width(), 2U);
  // The limit is 192 MB, which two threads holding full 128 MB blocks would already exceed.
  EXPECT_LT(*growth, uint64_t{192} * 1024) << "KiB above the resident size before the probe";
}

// Random batches in both modes, checked against a double-precision brute force: rows are
// distinct lists in non-decreasing distance that contain the query's own nearest n_probes,
// the union is sorted and is exactly what the queries' own lists need, and the width follows
// the expand rule. 300 queries cross the block size of the parallel passes.
TEST(CoarseProbeTest, RandomBatchesKeepTheProbeInvariants) {
  struct Case {
    size_t n_queries, dim, n_lists, n_probes;
    float expand;
  };
  const Case cases[] = {{7, 3, 50, 4, 0.0f}, {7, 3, 50, 4, 1.0f}, {300, 97, 64, 6, 0.0f},
                        {300, 97, 64, 6, 0.5f}, {40, 8, 32, 3, 2.0f}, {40, 8, 32, 3, -1.0f}};
  unsigned seed = 100;
  for (const Case& c : cases) {
    const Array2D<float> queries = RandomMatrix(c.n_queries, c.dim, ++seed);
    const Array2D<float> centroids = RandomMatrix(c.n_lists, c.dim, ++seed);
    for (DistanceMetric metric : kAllMetrics) {
      SCOPED_TRACE(testing::Message() << c.n_queries << " queries, expand " << c.expand << ", metric "
                                      << static_cast<int>(metric));
      const CoarseProbeResult probe = Rank(queries, centroids, c.n_probes, metric, c.expand);
      ASSERT_TRUE(std::is_sorted(probe.probed_lists.begin(), probe.probed_lists.end()));
      // is_sorted accepts equal neighbours, so duplicates need their own check.
      ASSERT_EQ(std::set<uint32_t>(probe.probed_lists.begin(), probe.probed_lists.end()).size(),
                probe.probed_lists.size());

      // A std::set iterates in ascending order, so the comparison below demands exactly the sorted
      // union of the queries' own nearest lists. Widening may reuse those lists but not fetch new
      // ones.
      std::set<uint32_t> own_lists;
      for (uint64_t q = 0; q < c.n_queries; ++q) {
        const std::vector<uint32_t> order = ReferenceOrder(queries, q, centroids, metric);
        own_lists.insert(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c.n_probes));
      }
      EXPECT_EQ(std::vector<uint32_t>(own_lists.begin(), own_lists.end()), probe.probed_lists);

      // The product is truncated, so 6 probes with expand 0.5 give 3 extra lists and a width of at
      // most 9. A negative expand adds 0 and skips the conversion, because casting a negative
      // float such as -3 to an unsigned type is undefined.
      const size_t extra = c.expand > 0 ? static_cast<size_t>(static_cast<float>(c.n_probes) * c.expand) : 0;
      const size_t expected_width =
          c.expand == 0.0f ? c.n_probes : std::min({c.n_probes + extra, c.n_lists, probe.probed_lists.size()});
      ASSERT_EQ(probe.width(), expected_width);

      for (uint64_t q = 0; q < c.n_queries; ++q) {
        const std::vector<uint32_t> lists = ListsOfQuery(probe, q);
        ASSERT_EQ(std::set<uint32_t>(lists.begin(), lists.end()).size(), lists.size());
        const std::vector<uint32_t> order = ReferenceOrder(queries, q, centroids, metric);
        // Only the first n_probes entries are compared by id. Later ones come from the union,
        // where a query's next nearest list overall may be absent.
        for (size_t t = 0; t < c.n_probes; ++t) EXPECT_EQ(lists[t], order[t]) << "query " << q;
        for (size_t t = 0; t < lists.size(); ++t) {
          const double reference = ReferenceDistance(queries.row(q), centroids.row(lists[t]), c.dim, metric);
          EXPECT_NEAR(probe.list_distances.row(q)[t], reference, 1e-4 * (std::abs(reference) + 10.0));
          if (t > 0) {
            EXPECT_LE(probe.list_distances.row(q)[t - 1], probe.list_distances.row(q)[t]);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelvor::search
