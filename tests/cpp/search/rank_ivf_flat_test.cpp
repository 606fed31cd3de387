#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/rankers.h"
#include "search/ranking_fixture.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                          DistanceMetric::SquaredEuclidean};
const std::vector<std::string> kNoMetadata;
const std::vector<int> kDistancesOnly = {0};

// Lists of random vectors; sizes chosen around the matrix-path threshold of `dim`.
std::vector<std::vector<std::vector<float>>> RandomLists(const std::vector<size_t>& sizes, size_t dim,
                                                         std::mt19937& rng) {
  std::vector<std::vector<std::vector<float>>> lists;
  for (size_t size : sizes) lists.push_back(RandomVectors(size, dim, rng, 2.0f));
  return lists;
}

double Tolerance(DistanceMetric metric, size_t dim) {
  return metric == DistanceMetric::Cosine ? 1e-5 : 1e-5 * 8.0 * static_cast<double>(dim) + 1e-4;
}

void ExpectFlatMatchesBruteForce(const RetrieveNeighborsResult& batch, const CoarseProbeResult& probe,
                                 const Array2D<float>& queries, unsigned top_k, DistanceMetric metric) {
  const RankResults results =
      RankIVFFlat(batch, kNoMetadata, probe, queries.view(), top_k, metric, kDistancesOnly);
  const auto vectors = ViewAs<float>(batch.embeddings.view());
  for (size_t q = 0; q < probe.n_queries; ++q) {
    const std::vector<uint32_t> positions(probe.list_positions.row(q), probe.list_positions.row(q) + probe.width());
    const auto reference = BruteForce(batch, positions, [&](uint64_t r) {
      return ReferenceDistance(queries.row(q), vectors.row(r), queries.cols, metric);
    });
    ExpectMatchesReference(results, q, reference, top_k, Tolerance(metric, queries.cols));
  }
}

// Odd and even dimensions, lists on both sides of the matrix threshold (2048 / dim), an empty
// list, and queries walking different lists in different orders.
TEST(RankIVFFlatTest, EqualsBruteForceOverTheProbedCandidates) {
  std::mt19937 rng(21);
  for (size_t dim : {3, 97, 128}) {
    const size_t threshold = 2048 / dim;
    const auto lists = RandomLists({threshold - 1, threshold, 0, 5, 3 * threshold + 7, 40}, dim, rng);
    const RetrieveNeighborsResult batch = BatchOf(lists, dim);
    const CoarseProbeResult probe =
        ProbeOf(lists.size(), {{0, 1, 2}, {3, 4, 5}, {5, 2, 0}, {4, 1, 3}, {1, 0, 5}, {2, 3, 4}, {0, 4, 2}});
    const Array2D<float> queries = QueriesOf(RandomVectors(7, dim, rng, 2.0f), dim);
    for (DistanceMetric metric : kAllMetrics) {
      SCOPED_TRACE(testing::Message() << "dim " << dim << ", metric " << static_cast<int>(metric));
      ExpectFlatMatchesBruteForce(batch, probe, queries, 10, metric);
      ExpectFlatMatchesBruteForce(batch, probe, queries, 1, metric);
    }
  }
}

// One query with 5,000 candidates is split into chunks over all threads; the same query twice
// in a batch is ranked per query. Both give the brute-force answer.
TEST(RankIVFFlatTest, ChunkedModeEqualsPerQueryMode) {
  std::mt19937 rng(22);
  const size_t dim = 16;
  const auto lists = RandomLists({1200, 7, 2500, 1293}, dim, rng);  // 5,000 candidates
  const RetrieveNeighborsResult batch = BatchOf(lists, dim);
  const auto query = RandomVectors(1, dim, rng, 2.0f);
  const Array2D<float> one = QueriesOf(query, dim);
  const Array2D<float> two = QueriesOf({query[0], query[0]}, dim);
  // Positions out of storage order, so chunks cross lists.
  const std::vector<uint32_t> walk = {2, 0, 3, 1};
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(static_cast<int>(metric));
    const RankResults chunked = RankIVFFlat(batch, kNoMetadata, ProbeOf(4, {walk}), one.view(), 25, metric, {});
    const RankResults per_query = RankIVFFlat(batch, kNoMetadata, ProbeOf(4, {walk, walk}), two.view(), 25, metric, {});
    const auto vectors = ViewAs<float>(batch.embeddings.view());
    const auto reference = BruteForce(batch, walk, [&](uint64_t r) {
      return ReferenceDistance(one.row(0), vectors.row(r), dim, metric);
    });
    ExpectMatchesReference(chunked, 0, reference, 25, Tolerance(metric, dim));
    ExpectMatchesReference(per_query, 0, reference, 25, Tolerance(metric, dim));
  }
}

// The chunked mode makes no NaN checks, the per-query matrix path does: a NaN candidate in a
// large list tells the two modes apart at 4,999 and 5,000 candidates.
TEST(RankIVFFlatTest, ChunkedModeStartsAtFiveThousandCandidatesOfOneQuery) {
  std::mt19937 rng(23);
  const size_t dim = 8;
  const Array2D<float> query = QueriesOf(RandomVectors(1, dim, rng), dim);
  for (size_t total : {4999, 5000}) {
    auto lists = RandomLists({total - 100, 100}, dim, rng);
    lists[0][10][3] = kNaN;
    const RetrieveNeighborsResult batch = BatchOf(lists, dim);
    const auto rank = [&] {
      (void)RankIVFFlat(batch, kNoMetadata, ProbeOf(2, {{0, 1}}), query.view(), 5, DistanceMetric::Euclidean, {});
    };
    if (total == 4999) {
      EXPECT_EQ(ThrownText<std::runtime_error>(rank), "RankIVFFlatMetric: NaN detected in batch embeddings.");
    } else {
      EXPECT_NO_THROW(rank());
    }
  }
}

// With dim 128 lists of 16 or more use the kernel and its NaN checks, lists of 15 the direct
// loop; with dim 4096 every non-empty list uses the kernel.
TEST(RankIVFFlatTest, MatrixPathThresholdFollowsTheDimension) {
  std::mt19937 rng(24);
  struct Case {
    size_t dim, list_size;
    bool matrix_path;
  };
  for (const Case& c : {Case{128, 16, true}, Case{128, 15, false}, Case{4096, 1, true}}) {
    SCOPED_TRACE(testing::Message() << "dim " << c.dim << ", list " << c.list_size);
    const RetrieveNeighborsResult batch = BatchOf(RandomLists({c.list_size}, c.dim, rng), c.dim);
    Array2D<float> query = QueriesOf(RandomVectors(1, c.dim, rng), c.dim);
    query.row(0)[c.dim / 2] = kNaN;
    const std::string thrown = ThrownText<std::runtime_error>([&] {
      (void)RankIVFFlat(batch, kNoMetadata, ProbeOf(1, {{0}}), std::as_const(query).view(), 3,
                        DistanceMetric::SquaredEuclidean, {});
    });
    EXPECT_EQ(thrown, c.matrix_path ? "RankIVFFlatMetric: NaN detected in batch query embedding." : "");
  }
}

// A NaN distance (the direct path has no NaN check) never enters the heap: every finite
// candidate ranks first, in order, and the NaN ones fill what is left of k.
TEST(RankIVFFlatTest, NaNDistancesRankAfterEveryFiniteOne) {
  std::mt19937 rng(25);
  const size_t dim = 4;
  auto lists = RandomLists({9, 9, 9}, dim, rng);  // below the threshold of 512
  for (auto& list : lists) {
    for (size_t i = 0; i < list.size(); i += 3) list[i][1] = kNaN;  // 9 NaN candidates, 18 finite
  }
  const RetrieveNeighborsResult batch = BatchOf(lists, dim);
  const Array2D<float> query = QueriesOf(RandomVectors(1, dim, rng), dim);
  for (unsigned k : {5U, 18U, 21U, 40U}) {
    const RankResults results =
        RankIVFFlat(batch, kNoMetadata, ProbeOf(3, {{1, 0, 2}}), query.view(), k, DistanceMetric::SquaredEuclidean, {});
    const size_t expected = std::min<size_t>(k, 27);
    ASSERT_EQ(results.counts[0], static_cast<int32_t>(expected));
    for (size_t i = 0; i < expected; ++i) {
      if (i < 18) {
        EXPECT_FALSE(std::isnan(results.distances[0][i])) << i;
        if (i > 0) {
          EXPECT_LE(results.distances[0][i - 1], results.distances[0][i]);
        }
      } else {
        EXPECT_TRUE(std::isnan(results.distances[0][i])) << i;
      }
    }
  }
}

TEST(RankIVFFlatTest, ReportsRootsForEuclideanAndFollowsTheOfferRule) {
  // Query at the origin; candidates at squared distances 25, 25, 9, 100.
  const std::vector<std::vector<std::vector<float>>> lists = {
      {{3, 4, 0, 0}, {0, 0, 4, 3}}, {{0, 3, 0, 0}, {10, 0, 0, 0}}};
  const RetrieveNeighborsResult batch = BatchOf(lists, 4);
  const Array2D<float> query(1, 4);
  const CoarseProbeResult probe = ProbeOf(2, {{0, 1}});
  // k = 1: the second candidate at 25 arrives when the heap is full and is not kept.
  const RankResults first = RankIVFFlat(batch, kNoMetadata, ProbeOf(2, {{0}}), query.view(), 1,
                                        DistanceMetric::Euclidean, {});
  EXPECT_EQ(first.ids[0], (std::vector<uint64_t>{CandidateId(0, 0)}));
  // k = 2: both 25s fill the heap, the first is its root; the 9 evicts that root.
  const RankResults euclidean = RankIVFFlat(batch, kNoMetadata, probe, query.view(), 2, DistanceMetric::Euclidean, {});
  EXPECT_EQ(euclidean.ids[0], (std::vector<uint64_t>{CandidateId(1, 0), CandidateId(0, 1)}));
  EXPECT_EQ(euclidean.distances[0], (std::vector<float>{3.0f, 5.0f}));
  const RankResults squared =
      RankIVFFlat(batch, kNoMetadata, probe, query.view(), 2, DistanceMetric::SquaredEuclidean, {});
  EXPECT_EQ(squared.ids[0], euclidean.ids[0]);
  EXPECT_EQ(squared.distances[0], (std::vector<float>{9.0f, 25.0f}));
  // k above the candidate count: all four, nearest first, nothing padded.
  const RankResults all = RankIVFFlat(batch, kNoMetadata, probe, query.view(), 10, DistanceMetric::Euclidean, {});
  EXPECT_EQ(all.counts[0], 4);
  EXPECT_EQ(all.distances[0], (std::vector<float>{3.0f, 5.0f, 5.0f, 10.0f}));
  // A zero query under Cosine: every candidate at distance 1 on the direct path.
  const RankResults cosine = RankIVFFlat(batch, kNoMetadata, probe, query.view(), 4, DistanceMetric::Cosine, {});
  EXPECT_EQ(cosine.distances[0], (std::vector<float>{1.0f, 1.0f, 1.0f, 1.0f}));
}

TEST(RankIVFFlatTest, AttachesMetadataByCandidateRowWhenAsked) {
  const std::vector<std::vector<std::vector<float>>> lists = {{{1, 0}, {5, 0}}, {{2, 0}}};
  const RetrieveNeighborsResult batch = BatchOf(lists, 2);
  const std::vector<std::string> texts = {"row0", "row1", "row2"};
  const Array2D<float> query(1, 2);
  const CoarseProbeResult probe = ProbeOf(2, {{1, 0}});
  const RankResults with = RankIVFFlat(batch, texts, probe, query.view(), 3, DistanceMetric::Euclidean, {0, 1});
  EXPECT_EQ(with.metadata[0], (std::vector<std::string>{"row0", "row2", "row1"}));
  const RankResults without = RankIVFFlat(batch, {"short"}, probe, query.view(), 3, DistanceMetric::Euclidean, {0});
  EXPECT_TRUE(without.metadata[0].empty());
  EXPECT_EQ(without.counts[0], 3);
}

TEST(RankIVFFlatTest, RefusesMalformedInputsWithTheirTexts) {
  const std::vector<std::vector<std::vector<float>>> lists = {{{1, 2}, {3, 4}}};
  const RetrieveNeighborsResult good = BatchOf(lists, 2);
  const Array2D<float> query(1, 2);
  const CoarseProbeResult probe = ProbeOf(1, {{0}});
  const auto rank = [&](const RetrieveNeighborsResult& batch, const std::vector<std::string>& metadata,
                        const std::vector<int>& include, Array2DView<const float> queries) {
    return [&, include, queries] {
      (void)RankIVFFlat(batch, metadata, probe, queries, 2, DistanceMetric::Euclidean, include);
    };
  };

  RetrieveNeighborsResult six_bytes = good;
  six_bytes.embeddings = Array2D<uint8_t>(2, 6);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(six_bytes, {}, {}, query.view())),
            "Row size not compatible with target type");

  RetrieveNeighborsResult no_columns = good;
  no_columns.embeddings = Array2D<uint8_t>(2, 0);
  no_columns.embeddings.AllocateOwned(1);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(no_columns, {}, {}, query.view())),
            "RankIVFFlatMetric: embeddings has rows but no cols. rows=2, cols=0");

  RetrieveNeighborsResult extra_id = good;
  extra_id.matching_ids.push_back(7);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(extra_id, {}, {}, query.view())),
            "Matching IDs and embeddings have different sizes");

  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(good, {"one"}, {1}, query.view())),
            "RankIVFFlatMetric: metadata.size() (1) != item_ids.size() (2)");

  const Array2D<float> wide(1, 3);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(good, {}, {}, wide.view())),
            "Query embedding dimension does not match item embedding");

  // Rows of 32 bytes against a query of dimension 8 pass; 36 bytes do not.
  const RetrieveNeighborsResult eight = BatchOf<float>({{std::vector<float>(8, 1.0f)}}, 8);
  const RetrieveNeighborsResult nine = BatchOf<float>({{std::vector<float>(9, 1.0f)}}, 9);
  const Array2D<float> query8(1, 8);
  EXPECT_NO_THROW(rank(eight, {}, {}, query8.view())());
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(nine, {}, {}, query8.view())),
            "Query embedding dimension does not match item embedding");

  EXPECT_EQ(ThrownText<std::runtime_error>([&] {
              (void)RankIVFFlat(good, {}, probe, query.view(), 2, static_cast<DistanceMetric>(3), {});
            }),
            "Unsupported distance metric.");
}

// A bad position or end offset is found inside the parallel loop; the failure reaches the
// caller after the loop, and the process goes on.
TEST(RankIVFFlatTest, BadOffsetsFailFromInsideTheParallelLoop) {
  std::mt19937 rng(26);
  const auto lists = RandomLists({3, 4, 5, 2, 6, 1, 3}, 4, rng);
  const RetrieveNeighborsResult batch = BatchOf(lists, 4);  // 8 offsets
  const Array2D<float> queries = QueriesOf(RandomVectors(20, 4, rng), 4);
  std::vector<std::vector<uint32_t>> positions(20, std::vector<uint32_t>{0, 1});
  positions[13][1] = 7;
  EXPECT_EQ(ThrownText<std::out_of_range>([&] {
              (void)RankIVFFlat(batch, kNoMetadata, ProbeOf(7, positions), queries.view(), 3,
                                DistanceMetric::Euclidean, {});
            }),
            "RankIVFFlatMetric: centroid_idx (7) + 1 >= centroid_to_matching_indices.size() (8)");

  RetrieveNeighborsResult beyond = batch;
  beyond.centroid_to_matching_indices[2] = 30;  // list 1 now ends past the 24 rows
  positions[13][1] = 1;
  EXPECT_EQ(ThrownText<std::out_of_range>([&] {
              (void)RankIVFFlat(beyond, kNoMetadata, ProbeOf(7, positions), queries.view(), 3,
                                DistanceMetric::Euclidean, {});
            }),
            "RankIVFFlatMetric: embedding access out of bounds. start_index=3, bucket_size=27, embeddings.rows()=24");

  // One query with 5,000 candidates (the chunked mode) gets the same checks before its rows
  // are gathered.
  const auto big = RandomLists({2500, 2500}, 4, rng);
  const RetrieveNeighborsResult chunked = BatchOf(big, 4);
  const Array2D<float> one_query = QueriesOf(RandomVectors(1, 4, rng), 4);
  EXPECT_EQ(ThrownText<std::out_of_range>([&] {
              (void)RankIVFFlat(chunked, kNoMetadata, ProbeOf(2, {{0, 2}}), one_query.view(), 3,
                                DistanceMetric::Euclidean, {});
            }),
            "RankIVFFlatMetric: centroid_idx (2) + 1 >= centroid_to_matching_indices.size() (3)");
}

}  // namespace
}  // namespace zelvor::search
