/*
 * Checks RankIVFPQ, which ranks candidates stored as product-quantizer codes, mostly against
 * distances recomputed here in double precision. Random codebooks and code lists go through
 * BatchOf and ProbeOf into a batch and a probe, and the ranking is then compared with a
 * brute-force reference, with another run of the ranker, or with an expected error text. Codes,
 * codebooks and queries have to agree: each row holds one uint32_t code per codebook, and a query
 * is as long as all sub-vectors together. The generators are seeded, and one generator often feeds
 * several steps, so moving a draw changes the data that follows it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/rankers.h"
#include "search/ranking_fixture.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                          DistanceMetric::SquaredEuclidean};
// Goes with an empty include list: the candidates then need no texts, whatever their number.
const std::vector<std::string> kNoMetadata;

// Makes one codebook per sub-space. The codewords are laid end to end in one buffer and cut into
// rows of sub_dim, so code c of sub-space s names pq[s].centroids.row(c), the row ReferenceADC
// reads.
std::vector<Codebook> RandomCodebooks(size_t n_subspaces, size_t codebook_size, size_t sub_dim, std::mt19937& rng) {
  std::vector<Codebook> pq;
  for (size_t s = 0; s < n_subspaces; ++s) {
    std::vector<float> values;
    for (const auto& v : RandomVectors(codebook_size, sub_dim, rng)) values.insert(values.end(), v.begin(), v.end());
    pq.push_back(Codebook{static_cast<int32_t>(codebook_size), Array2D<float>(values, sub_dim)});
  }
  return pq;
}

// Indexed as [list][row][sub-space]. A size of 0 yields an empty list that keeps its place, so
// list numbers used in probes stay aligned with sizes.
std::vector<std::vector<std::vector<uint32_t>>> RandomCodeLists(const std::vector<size_t>& sizes, size_t n_subspaces,
                                                                size_t codebook_size, std::mt19937& rng) {
  // Both ends are inclusive, hence the minus one: a codebook of 16 gives codes 0 to 15. A
  // codebook_size of 0 would wrap around to a huge upper bound.
  std::uniform_int_distribution<uint32_t> code(0, static_cast<uint32_t>(codebook_size - 1));
  std::vector<std::vector<std::vector<uint32_t>>> lists;
  for (size_t size : sizes) {
    std::vector<std::vector<uint32_t>> list(size, std::vector<uint32_t>(n_subspaces));
    for (auto& row : list) {
      for (uint32_t& c : row) c = code(rng);
    }
    lists.push_back(list);
  }
  return lists;
}

// The asymmetric distance in double precision: per sub-space, the distance from the query's
// sub-vector to the codeword, summed (squared Euclidean for both Euclidean metrics, rooted
// at the end for Euclidean; cosine distances for Cosine).
double ReferenceADC(const float* query, const uint32_t* codes, const std::vector<Codebook>& pq,
                    DistanceMetric metric) {
  // The width of the first codebook stands for all of them, so the codebooks must share one
  // sub_dim. With 3, sub-space 2 starts at query component 6.
  const size_t sub_dim = pq[0].centroids.cols;
  // Euclidean is summed as squares, because roots do not add up: squared parts 9 and 16 give a
  // distance of 5, not 3 + 4 = 7.
  const DistanceMetric per_subspace =
      metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
  double sum = 0.0;
  for (size_t s = 0; s < pq.size(); ++s) {
    sum += ReferenceDistance(query + s * sub_dim, pq[s].centroids.row(codes[s]), sub_dim, per_subspace);
  }
  return metric == DistanceMetric::Euclidean ? std::sqrt(sum) : sum;
}

// Ranks the whole batch once, then checks each query against a brute-force scoring of the rows in
// the lists it probes. The queries must have one row per probe row, since both are indexed by q.
void ExpectPQMatchesReference(const RetrieveNeighborsResult& batch, const CoarseProbeResult& probe,
                              const Array2D<float>& queries, const std::vector<Codebook>& pq, unsigned k,
                              DistanceMetric metric) {
  const RankResults results = RankIVFPQ(batch, kNoMetadata, probe, queries.view(), pq, k, metric, {});
  // The payload is stored as bytes. Seen as uint32_t it has one column per sub-space, and its row
  // numbers are the ones BruteForce passes to the scoring function.
  const auto codes = ViewAs<uint32_t>(batch.embeddings.view());
  for (size_t q = 0; q < probe.n_queries; ++q) {
    const std::vector<uint32_t> positions(probe.list_positions.row(q), probe.list_positions.row(q) + probe.width());
    const auto reference =
        BruteForce(batch, positions, [&](uint64_t r) { return ReferenceADC(queries.row(q), codes.row(r), pq, metric); });
    // The slack grows with the distance at the end of the reference, as float sums lose absolute
    // precision when they get larger. Calling back() needs at least one candidate, so a query must
    // not probe only empty lists.
    ExpectMatchesReference(results, q, reference, k, 1e-4 * (1.0 + reference.back().distance));
  }
}

TEST(RankIVFPQTest, EqualsTheAsymmetricDistanceReference) {
  std::mt19937 rng(31);
  const size_t n_subspaces = 4, codebook_size = 16, sub_dim = 3;
  const std::vector<Codebook> pq = RandomCodebooks(n_subspaces, codebook_size, sub_dim, rng);
  // Few candidates (direct from the codebooks) and many (tables).
  for (const std::vector<size_t>& sizes : {std::vector<size_t>{3, 0, 5, 4}, std::vector<size_t>{40, 0, 25, 31}}) {
    const auto lists = RandomCodeLists(sizes, n_subspaces, codebook_size, rng);
    const RetrieveNeighborsResult batch = BatchOf(lists, n_subspaces);
    auto query_vectors = RandomVectors(5, n_subspaces * sub_dim, rng);
    std::fill(query_vectors[2].begin(), query_vectors[2].begin() + sub_dim, 0.0f);  // cosine: that sub-space adds 1
    const Array2D<float> queries = QueriesOf(query_vectors, n_subspaces * sub_dim);
    // The lists are probed out of numeric order, and the empty list 1 comes first, in the middle
    // and last, so a slip in stepping over it would shift the candidates after it.
    const CoarseProbeResult probe = ProbeOf(4, {{0, 1, 2}, {3, 2, 1}, {2, 0, 3}, {1, 3, 0}, {0, 2, 3}});
    for (DistanceMetric metric : kAllMetrics) {
      SCOPED_TRACE(testing::Message() << sizes[0] << " candidates in list 0, metric " << static_cast<int>(metric));
      ExpectPQMatchesReference(batch, probe, queries, pq, 10, metric);
    }
  }
}

// 255 candidates are scored from the codebooks, 256 (the codebook size) through tables.
TEST(RankIVFPQTest, TablePathAgreesWithDirectPath) {
  std::mt19937 rng(32);
  const size_t n_subspaces = 8, codebook_size = 256, sub_dim = 16;
  const std::vector<Codebook> pq = RandomCodebooks(n_subspaces, codebook_size, sub_dim, rng);
  const auto lists = RandomCodeLists({256}, n_subspaces, codebook_size, rng);
  // Dropping the last row leaves rows 0 to 254 with the same ids in both batches, so their
  // distances can be paired. The k of 256 keeps all candidates in both rankings.
  auto direct_lists = lists;
  direct_lists[0].pop_back();
  const Array2D<float> query = QueriesOf(RandomVectors(1, n_subspaces * sub_dim, rng), n_subspaces * sub_dim);
  for (DistanceMetric metric : kAllMetrics) {
    const RankResults tables =
        RankIVFPQ(BatchOf(lists, n_subspaces), kNoMetadata, ProbeOf(1, {{0}}), query.view(), pq, 256, metric, {});
    const RankResults direct = RankIVFPQ(BatchOf(direct_lists, n_subspaces), kNoMetadata, ProbeOf(1, {{0}}),
                                         query.view(), pq, 256, metric, {});
    ASSERT_EQ(direct.counts[0], 255);
    // Rounding may order close candidates differently on the two paths, so distances are matched
    // by id, not by rank. The -1 marks an offset that the table run did not return; as distances
    // are not negative, it fails the comparison below.
    std::vector<float> table_distance_of(256, -1.0f);
    for (size_t i = 0; i < 256; ++i) table_distance_of[tables.ids[0][i] - CandidateId(0, 0)] = tables.distances[0][i];
    for (size_t i = 0; i < 255; ++i) {
      const float from_table = table_distance_of[direct.ids[0][i] - CandidateId(0, 0)];
      // The tolerance is relative with a floor: a distance of 99 may differ by 0.01, one near 0 by
      // about 0.0001.
      EXPECT_NEAR(direct.distances[0][i], from_table, 1e-4f * (1.0f + std::abs(from_table)));
    }
  }
}

TEST(RankIVFPQTest, ChunkedModeEqualsTheReference) {
  std::mt19937 rng(33);
  const size_t n_subspaces = 4, codebook_size = 32, sub_dim = 2;
  const std::vector<Codebook> pq = RandomCodebooks(n_subspaces, codebook_size, sub_dim, rng);
  // One query gets 2600 + 2400 = 5000 candidates, far more than in the other tests here. List 1 is
  // probed first, so the order of visiting differs from the order of rows and ids must still come
  // out right.
  const auto lists = RandomCodeLists({2600, 2400}, n_subspaces, codebook_size, rng);
  const RetrieveNeighborsResult batch = BatchOf(lists, n_subspaces);
  const Array2D<float> query = QueriesOf(RandomVectors(1, n_subspaces * sub_dim, rng), n_subspaces * sub_dim);
  for (DistanceMetric metric : kAllMetrics) {
    ExpectPQMatchesReference(batch, ProbeOf(2, {{1, 0}}), query, pq, 20, metric);
  }
}

// Queries of one batch that probe the same lists (in any order, some lists shorter than
// sixteen rows, sub-spaces not a multiple of sixteen) rank them as each query ranks them alone,
// bit for bit: a list one query has scored may be read from a copy of its codes by the next,
// and in a batch of many queries, several have their tables built together.
TEST(RankIVFPQTest, QueriesSharingListsRankThemAsEachQueryAlone) {
  std::mt19937 rng(37);
  const size_t sub_dim = 2;
  // The probe orders have a generator of their own, so changing them leaves the codebooks and
  // codes drawn from rng as they are.
  std::mt19937 order_rng(38);
  std::vector<std::vector<uint32_t>> many_positions(70);
  for (auto& row : many_positions) {
    // Shuffling all five lists and keeping three gives each query distinct lists; drawing three
    // numbers independently could repeat one.
    row = {0, 1, 2, 3, 4};
    std::shuffle(row.begin(), row.end(), order_rng);
    row.resize(3);
  }
  const std::vector<std::vector<std::vector<uint32_t>>> batches = {
      {{0, 1, 3}, {3, 0, 2}, {4, 3, 0}, {0, 3, 4}, {1, 0, 4}, {2, 4, 1}, {0, 1, 3}, {3, 4, 0}}, many_positions};
  // 17 is one past a multiple of sixteen and 48 is a multiple, so both a remainder and an even
  // split are covered.
  for (size_t n_subspaces : {17, 48}) {
    const std::vector<Codebook> pq = RandomCodebooks(n_subspaces, 256, sub_dim, rng);
    // The sizes cover many rows, fewer than sixteen, none, a remainder (45) and exactly sixteen.
    // Lists 0, 1 and 3 give 352 candidates, above the codebook size of 256, while lists 2, 4 and 1
    // give 23, below it but still enough for the k of 12.
    const RetrieveNeighborsResult batch =
        BatchOf(RandomCodeLists({300, 7, 0, 45, 16}, n_subspaces, 256, rng), n_subspaces);
    for (const std::vector<std::vector<uint32_t>>& positions : batches) {
      const auto query_vectors = RandomVectors(positions.size(), n_subspaces * sub_dim, rng);
      const Array2D<float> queries = QueriesOf(query_vectors, n_subspaces * sub_dim);
      for (DistanceMetric metric : kAllMetrics) {
        const RankResults together =
            RankIVFPQ(batch, kNoMetadata, ProbeOf(5, positions), queries.view(), pq, 12, metric, {});
        for (size_t q = 0; q < positions.size(); ++q) {
          SCOPED_TRACE(testing::Message() << n_subspaces << " sub-spaces, metric " << static_cast<int>(metric)
                                          << ", query " << q);
          const Array2D<float> query = QueriesOf({query_vectors[q]}, n_subspaces * sub_dim);
          const RankResults alone =
              RankIVFPQ(batch, kNoMetadata, ProbeOf(5, {positions[q]}), query.view(), pq, 12, metric, {});
          // Exact equality is intended here, ids and floats alike. A shared path that adds the
          // sub-spaces in another order could round differently and fail, even if its ranking were
          // sound.
          EXPECT_EQ(together.ids[q], alone.ids[0]);
          EXPECT_EQ(together.distances[q], alone.distances[0]);
        }
      }
    }
  }
}

TEST(RankIVFPQTest, RefusesMalformedInputsWithTheirTexts) {
  std::mt19937 rng(34);
  const std::vector<Codebook> pq = RandomCodebooks(8, 256, 16, rng);
  const RetrieveNeighborsResult batch = BatchOf(RandomCodeLists({3, 2}, 8, 256, rng), 8);
  const CoarseProbeResult probe = ProbeOf(2, {{0, 1}});
  const Array2D<float> query128(1, 128);
  // Returns a closure instead of calling the ranker, so that ThrownText can run it and catch the
  // error. It refers to its arguments, some of them temporaries, so it must be run within the
  // statement that creates it.
  const auto rank = [&](const RetrieveNeighborsResult& b, const CoarseProbeResult& p, const Array2D<float>& queries,
                        const std::vector<Codebook>& codebooks, const std::vector<std::string>& metadata,
                        const std::vector<int>& include) {
    return [&, include] {
      (void)RankIVFPQ(b, metadata, p, queries.view(), codebooks, 5, DistanceMetric::Euclidean, include);
    };
  };
  // The unaltered inputs have to pass first; otherwise a refusal below could not be put down to
  // the one argument changed.
  EXPECT_NO_THROW(rank(batch, probe, query128, pq, {}, {})());

  RetrieveNeighborsResult six_bytes = batch;
  // Six bytes per row is not a whole number of 4-byte codes.
  six_bytes.embeddings = Array2D<uint8_t>(5, 6);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(six_bytes, probe, query128, pq, {}, {})),
            "Row size not compatible with target type");

  // Eight sub-spaces of 16 components need 128, so this query is one short.
  const Array2D<float> query127(1, 127);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(batch, probe, query127, pq, {}, {})),
            "Query embedding dimension does not match product quantizer");

  EXPECT_EQ(ThrownText<std::invalid_argument>(rank(batch, probe, query128, pq, {"one"}, {1})),
            "RankIVFPQMetric: metadata.size() (1) != item_ids.size() (5)");

  // An empty probed list whose end lies past the rows still fails the end check.
  RetrieveNeighborsResult beyond = batch;
  // List i spans offsets i to i + 1. List 3 runs from 9 to 9: it holds nothing, yet its end
  // exceeds the 5 rows.
  beyond.centroid_to_matching_indices = {0, 3, 5, 9, 9};
  const CoarseProbeResult to_empty = ProbeOf(4, {{0, 3}});
  EXPECT_EQ(ThrownText<std::out_of_range>(rank(beyond, to_empty, query128, pq, {}, {})),
            "RankIVFPQMetric: end_index (9) > pq_embeddings.rows() (5)");

  // Codes beyond the codebooks (a float payload read as codes) would index outside them.
  RetrieveNeighborsResult bad_code = batch;
  const uint32_t too_big = 300;
  // Four bytes into the row is the code of sub-space 1. Row 2 is the last row of list 0, which the
  // probe visits.
  std::memcpy(bad_code.embeddings.row(2) + 4, &too_big, sizeof(too_big));
  EXPECT_EQ(ThrownText<std::out_of_range>(rank(bad_code, probe, query128, pq, {}, {})),
            "RankIVFPQMetric: code (300) of candidate row 2, sub-space 1 >= codebook size (256)");

  const RetrieveNeighborsResult short_rows = BatchOf(RandomCodeLists({3, 2}, 2, 256, rng), 2);
  EXPECT_EQ(ThrownText<std::out_of_range>(rank(short_rows, probe, query128, pq, {}, {})),
            "RankIVFPQMetric: payload rows hold 2 codes, fewer than the 8 sub-spaces");

  EXPECT_THROW(rank(batch, probe, query128, {}, {}, {})(), std::invalid_argument);
  std::vector<Codebook> uneven = pq;
  // The other codebooks have 256 centroids, so this one breaks the rule that all share one size.
  uneven[3].centroids = Array2D<float>(255, 16);
  EXPECT_THROW(rank(batch, probe, query128, uneven, {}, {})(), std::invalid_argument);
}

// A bad code fails the batch however many queries share its list, and a list no query
// probes is never read.
TEST(RankIVFPQTest, ACodeOutsideTheCodebookFailsEveryBatchThatProbesItsList) {
  std::mt19937 rng(36);
  const std::vector<Codebook> pq = RandomCodebooks(4, 256, 2, rng);
  RetrieveNeighborsResult batch = BatchOf(RandomCodeLists({300, 300}, 4, 256, rng), 4);
  const uint32_t too_big = 256;
  // Row 450 is offset 150 of list 1, and byte 12 is its last code. 256 is the smallest value out
  // of range, so a check with > in place of >= would miss it.
  std::memcpy(batch.embeddings.row(450) + 3 * sizeof(uint32_t), &too_big, sizeof(too_big));
  struct Case {
    std::vector<std::vector<uint32_t>> positions;
    bool fails;
  };
  // Six queries share both lists, then one query probes the bad list alone, then three probe only
  // the intact list 0. The last case expects an empty text, meaning nothing was thrown.
  for (const Case& c : {Case{{{0, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 0}, {0, 1}}, true}, Case{{{1}}, true},
                        Case{{{0}, {0}, {0}}, false}}) {
    const Array2D<float> queries = QueriesOf(RandomVectors(c.positions.size(), 8, rng), 8);
    const std::string thrown = ThrownText<std::out_of_range>([&] {
      (void)RankIVFPQ(batch, kNoMetadata, ProbeOf(2, c.positions), queries.view(), pq, 5,
                      DistanceMetric::SquaredEuclidean, {});
    });
    EXPECT_EQ(thrown, c.fails ? "RankIVFPQMetric: code (256) of candidate row 450, sub-space 3 >= codebook size (256)"
                              : "");
  }
}

// Probed lists may share their first row (offsets out of order): each one's codes are checked
// over its own rows, so a bad code past the end of a shorter list sharing its start still fails
// instead of indexing outside the codebooks.
TEST(RankIVFPQTest, ListsSharingTheirFirstRowAreEachChecked) {
  std::mt19937 rng(39);
  const std::vector<Codebook> pq = RandomCodebooks(2, 256, 2, rng);
  RetrieveNeighborsResult batch = BatchOf(RandomCodeLists({8}, 2, 256, rng), 2);
  const uint32_t too_big = 1U << 30;
  std::memcpy(batch.embeddings.row(6), &too_big, sizeof(too_big));
  // List 0 covers rows 0 to 3 and list 2 rows 0 to 7, so the bad row 6 belongs to list 2 alone.
  // List 1 would end before it starts and is not probed.
  batch.centroid_to_matching_indices = {0, 4, 0, 8};
  const Array2D<float> query = QueriesOf(RandomVectors(1, 4, rng), 4);
  // Both orders matter: remembering a list as checked by its first row alone would skip row 6 when
  // list 0 comes first.
  for (const std::vector<uint32_t>& positions : {std::vector<uint32_t>{0, 2}, std::vector<uint32_t>{2, 0}}) {
    const std::string thrown = ThrownText<std::out_of_range>([&] {
      (void)RankIVFPQ(batch, kNoMetadata, ProbeOf(3, {positions}), query.view(), pq, 5,
                      DistanceMetric::SquaredEuclidean, {});
    });
    EXPECT_EQ(thrown, "RankIVFPQMetric: code (1073741824) of candidate row 6, sub-space 0 >= codebook size (256)");
  }
}

TEST(RankIVFPQTest, AttachesMetadataByCandidateRow) {
  std::mt19937 rng(35);
  const std::vector<Codebook> pq = RandomCodebooks(2, 4, 2, rng);
  const RetrieveNeighborsResult batch = BatchOf(RandomCodeLists({2, 2}, 2, 4, rng), 2);
  const std::vector<std::string> texts = {"a", "b", "c", "d"};
  const Array2D<float> query = QueriesOf(RandomVectors(1, 4, rng), 4);
  // List 1 is probed first, so the first candidate visited is row 2. Texts picked by visiting
  // order would give it "a" instead of "c".
  const RankResults results =
      RankIVFPQ(batch, texts, ProbeOf(2, {{1, 0}}), query.view(), pq, 4, DistanceMetric::SquaredEuclidean, {1});
  ASSERT_EQ(results.metadata[0].size(), 4U);
  for (size_t i = 0; i < 4; ++i) {
    const uint64_t id = results.ids[0][i];
    // Turns an id back into a batch row: list 1 starts after the two rows of list 0, so
    // CandidateId(1, 1) is row 3, with text "d". This relies on the ids of list 1 being larger
    // than those of list 0.
    const size_t row = id >= CandidateId(1, 0) ? 2 + (id - CandidateId(1, 0)) : id - CandidateId(0, 0);
    EXPECT_EQ(results.metadata[0][i], texts[row]);
  }
}

}  // namespace
}  // namespace zelvor::search
