// Every scoring ranker against a double-precision brute force over the lists each query
// probes, on dimensions around the kernels' vector widths, batch sizes around the grouping of
// queries, lists of 0 and 1 candidates, k from 1 to beyond the candidates, and adversarial
// values: zero vectors (cosine distance 1), vectors all equal (every distance tied).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "search/rankers.h"
#include "search/ranking_fixture.h"
#include "search/scalar_quantizer.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

// Every generated batch and probe is ranked once under each of these, so the metrics are compared
// on the same candidates and queries.
constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                          DistanceMetric::SquaredEuclidean};
constexpr size_t kDims[] = {1, 2, 3, 7, 15, 16, 17, 31, 33, 63, 64, 65, 129};
const std::vector<std::string> kNoMetadata;

// The mode shapes both sides of a comparison. kWithZeros clears rows 0, 3, 6 and so on of each
// list and also query 0, while kAllEqual repeats one vector across all lists but leaves the
// queries random, so the candidates tie for each query without the queries being equal.
enum class Values { kRandom, kWithZeros, kAllEqual };

// n_lists lists of random sizes (0 and 1 among them), rows of `dim` floats.
std::vector<std::vector<std::vector<float>>> FloatLists(size_t n_lists, size_t most, size_t dim, Values values,
                                                        std::mt19937& rng) {
  // Both bounds are inclusive, so a list can hold as many as `most` rows or none.
  std::uniform_int_distribution<size_t> size(0, most);
  std::vector<std::vector<std::vector<float>>> lists;
  const std::vector<float> shared = RandomVectors(1, dim, rng)[0];
  for (size_t p = 0; p < n_lists; ++p) {
    // The first two sizes are fixed so that every batch holds an empty list and a one-row list
    // whatever the generator gives. A probe of 4 out of 6 lists may still pass over them.
    const size_t count = p == 0 ? 0 : p == 1 ? 1 : size(rng);
    auto list = RandomVectors(count, dim, rng);
    for (size_t i = 0; i < list.size(); ++i) {
      if (values == Values::kAllEqual) list[i] = shared;
      // Counting restarts in each list, so the single row of list 1 is a zero vector in this mode.
      if (values == Values::kWithZeros && i % 3 == 0) std::fill(list[i].begin(), list[i].end(), 0.0f);
    }
    lists.push_back(list);
  }
  return lists;
}

// Each query probes `width` distinct lists in a random order.
CoarseProbeResult RandomProbe(size_t n_lists, size_t n_queries, size_t width, std::mt19937& rng) {
  std::vector<std::vector<uint32_t>> positions;
  for (size_t q = 0; q < n_queries; ++q) {
    std::vector<uint32_t> all(n_lists);
    for (uint32_t p = 0; p < n_lists; ++p) all[p] = p;
    std::shuffle(all.begin(), all.end(), rng);
    // Cutting a shuffled permutation keeps the positions distinct. It relies on width being at
    // most n_lists: a larger width would pad with zeros and make the query walk list 0 more than
    // once.
    all.resize(width);
    positions.push_back(all);
  }
  return ProbeOf(n_lists, positions);
}

Array2D<float> Queries(size_t n, size_t dim, Values values, std::mt19937& rng) {
  auto vectors = RandomVectors(n, dim, rng);
  // Only the first query is cleared, so n must be at least 1 in this mode. A batch with several
  // queries mixes a zero query with ordinary ones.
  if (values == Values::kWithZeros) std::fill(vectors[0].begin(), vectors[0].end(), 0.0f);
  return QueriesOf(vectors, dim);
}

// With every distance tied (all candidates equal), a query keeps the first k candidates it
// walks: a later one never displaces an equal one.
template <typename DistanceOfRow>
void ExpectEveryQueryMatches(const RankResults& results, const RetrieveNeighborsResult& batch,
                             const CoarseProbeResult& probe, unsigned k, Values values,
                             const DistanceOfRow& distance_of_row) {
  // A fatal assertion leaves only this helper, not the calling test. It has to come before the
  // loop, which indexes the result rows by q.
  ASSERT_EQ(results.counts.size(), probe.n_queries);
  for (size_t q = 0; q < probe.n_queries; ++q) {
    const std::vector<uint32_t> positions(probe.list_positions.row(q), probe.list_positions.row(q) + probe.width());
    // The reference walks the lists in the same probe order as the ranker, and r is a row of the
    // whole batch, not an index within a list.
    const auto reference = BruteForce(batch, positions, [&](uint64_t r) { return distance_of_row(q, r); });
    // The reference is sorted nearest first, so its last entry is the farthest candidate. A query
    // that probed only empty lists has no entries and falls back to 0.
    const double largest = reference.empty() ? 0.0 : std::abs(reference.back().distance);
    // The tolerance grows with the farthest distance because float error grows with the values
    // summed. With a largest distance of 4, it is 2e-4 * 5 = 0.001.
    ExpectMatchesReference(results, q, reference, k, 2e-4 * (1.0 + largest));
    // The other modes leave the choice among ties open, since ExpectMatchesReference accepts any
    // id whose reference distance lies within the tolerance.
    if (values != Values::kAllEqual) continue;
    std::vector<uint64_t> first_walked;
    // Equal vectors give identical reference distances, and BruteForce sorts stably, so its first
    // k entries are still the first k candidates walked.
    for (size_t i = 0; i < std::min<size_t>(k, reference.size()); ++i) first_walked.push_back(reference[i].id);
    std::vector<uint64_t> kept = results.ids[q];
    std::sort(first_walked.begin(), first_walked.end());
    // Sorting both sides compares which ids were kept and not their order within the row.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, first_walked) << "query " << q;
  }
}

struct Shape {
  size_t dim;
  size_t n_queries;
  unsigned k;
};

// Crosses 13 dimensions, 5 batch sizes and 3 values of k into 195 shapes. The largest k, 1000,
// always exceeds what a query can reach, as 4 probed lists of at most 40 rows give 160 candidates.
std::vector<Shape> Shapes() {
  std::vector<Shape> shapes;
  for (size_t dim : kDims) {
    for (size_t n_queries : {1, 2, 3, 5, 9}) {
      for (unsigned k : {1U, 4U, 1000U}) shapes.push_back({dim, n_queries, k});
    }
  }
  return shapes;
}

TEST(RankerDifferentialTest, FlatRankingEqualsBruteForce) {
  // A fixed seed makes a failure repeatable, and one generator runs through all the shapes, so
  // adding or reordering shapes changes the data of those that follow.
  std::mt19937 rng(71);
  for (Values values : {Values::kRandom, Values::kWithZeros, Values::kAllEqual}) {
    for (const Shape& shape : Shapes()) {
      const auto lists = FloatLists(6, 40, shape.dim, values, rng);
      const RetrieveNeighborsResult batch = BatchOf(lists, shape.dim);
      const CoarseProbeResult probe = RandomProbe(6, shape.n_queries, 4, rng);
      const Array2D<float> queries = Queries(shape.n_queries, shape.dim, values, rng);
      // BatchOf stored the rows as raw bytes, so they are viewed as floats again before the
      // reference reads them.
      const auto rows = ViewAs<const float>(batch.embeddings.view());
      for (DistanceMetric metric : kAllMetrics) {
        SCOPED_TRACE(testing::Message() << "values " << static_cast<int>(values) << ", dim " << shape.dim << ", "
                                        << shape.n_queries << " queries, k " << shape.k << ", metric "
                                        << static_cast<int>(metric));
        const RankResults results = RankIVFFlat(batch, kNoMetadata, probe, queries.view(), shape.k, metric, {});
        ExpectEveryQueryMatches(results, batch, probe, shape.k, values, [&](size_t q, uint64_t r) {
          return ReferenceDistance(queries.row(q), rows.row(r), shape.dim, metric);
        });
      }
    }
  }
}

// Fits a quantizer to random lists, encodes them list by list and ranks the codes. The reference
// measures against the decoded vectors instead of the originals, so quantization loss is not
// counted as a ranking error.
template <typename Code>
void ExpectSQRankingEqualsBruteForce(uint32_t seed) {
  std::mt19937 rng(seed);
  for (Values values : {Values::kRandom, Values::kWithZeros, Values::kAllEqual}) {
    for (const Shape& shape : Shapes()) {
      const auto float_lists = FloatLists(6, 40, shape.dim, values, rng);
      // The quantizer of these vectors, a constant dimension given scale 1 as training does.
      std::vector<float> all;
      // Flattening row by row puts the values of dimension d at d, d + dim, d + 2 * dim and so on,
      // which is how the range loop below steps. List 1 always has a row, so the array is never
      // empty.
      for (const auto& list : float_lists) {
        for (const auto& v : list) all.insert(all.end(), v.begin(), v.end());
      }
      ScalarQuantizer sq;
      sq.bits = sizeof(Code) * 8;
      const float top = static_cast<float>(std::numeric_limits<Code>::max());
      for (size_t d = 0; d < shape.dim; ++d) {
        // Starting both ends at 0 keeps 0 inside the range. A dimension running from 2 to 5 gets
        // minimum 0 and, for 8-bit codes, scale 5 / 255.
        float low = 0.0f, high = 0.0f;
        for (size_t i = d; i < all.size(); i += shape.dim) {
          low = std::min(low, all[i]);
          high = std::max(high, all[i]);
        }
        sq.minimum.push_back(low);
        sq.scale.push_back(high > low ? (high - low) / top : 1.0f);
      }
      std::vector<std::vector<std::vector<Code>>> code_lists;
      for (const auto& list : float_lists) {
        // The entry is added before the empty check so that an empty list keeps its place.
        // Skipping it would shift later lists away from the positions the probes name.
        code_lists.emplace_back();
        if (list.empty()) continue;
        const Array2D<float> vectors = QueriesOf(list, shape.dim);
        Array2D<Code> codes(vectors.rows, shape.dim);
        EncodeSQ<Code>(vectors, sq, codes.view());
        for (size_t i = 0; i < codes.rows; ++i) code_lists.back().emplace_back(codes.row(i), codes.row(i) + shape.dim);
      }
      const RetrieveNeighborsResult batch = BatchOf(code_lists, shape.dim);
      // The whole payload is decoded at once, so decoded row r belongs to batch row r and the
      // reference can use the same index for both.
      const Array2D<float> decoded = DecodeSQ<Code>(ViewAs<const Code>(batch.embeddings.view()), sq);
      const CoarseProbeResult probe = RandomProbe(6, shape.n_queries, 4, rng);
      const Array2D<float> queries = Queries(shape.n_queries, shape.dim, values, rng);
      for (DistanceMetric metric : kAllMetrics) {
        SCOPED_TRACE(testing::Message() << "values " << static_cast<int>(values) << ", dim " << shape.dim << ", "
                                        << shape.n_queries << " queries, k " << shape.k << ", metric "
                                        << static_cast<int>(metric));
        const RankResults results = RankIVFSQ<Code>(batch, kNoMetadata, probe, queries.view(), sq, shape.k, metric, {});
        ExpectEveryQueryMatches(results, batch, probe, shape.k, values, [&](size_t q, uint64_t r) {
          return ReferenceDistance(queries.row(q), decoded.row(r), shape.dim, metric);
        });
      }
    }
  }
}

TEST(RankerDifferentialTest, EightBitScalarRankingEqualsBruteForce) { ExpectSQRankingEqualsBruteForce<uint8_t>(72); }
TEST(RankerDifferentialTest, SixteenBitScalarRankingEqualsBruteForce) { ExpectSQRankingEqualsBruteForce<uint16_t>(73); }

// Candidates are random code rows, so no encoder is involved. The reference looks up each code's
// codeword and sums the sub-space distances itself.
TEST(RankerDifferentialTest, ProductQuantizerRankingEqualsBruteForce) {
  std::mt19937 rng(74);
  struct PQShape {
    size_t n_subspaces, sub_dim, codebook_size;
  };
  // Codebooks of 1, 2 and 300 codewords (none of them a packing width), one of 256, with
  // sub-spaces around the gathers' 16 lanes.
  const PQShape pq_shapes[] = {{1, 1, 2}, {3, 5, 256}, {17, 1, 16}, {2, 17, 300}, {16, 2, 1}, {33, 3, 4}};
  for (const PQShape& pq_shape : pq_shapes) {
    std::vector<Codebook> pq;
    for (size_t s = 0; s < pq_shape.n_subspaces; ++s) {
      auto words = RandomVectors(pq_shape.codebook_size, pq_shape.sub_dim, rng);
      std::fill(words[0].begin(), words[0].end(), 0.0f);  // a zero codeword: cosine 1
      pq.push_back(Codebook{static_cast<int32_t>(pq_shape.codebook_size), QueriesOf(words, pq_shape.sub_dim)});
    }
    const size_t dim = pq_shape.n_subspaces * pq_shape.sub_dim;
    for (size_t most : {size_t{6}, size_t{300}}) {  // fewer candidates than codewords, and more
      for (size_t n_queries : {1, 2, 5, 9}) {
        std::uniform_int_distribution<size_t> size(0, most);
        // The upper bound is inclusive, hence the minus 1. A codebook of 300 needs codes up to
        // 299, more than a byte holds, and the rows here use 32-bit codes throughout.
        std::uniform_int_distribution<uint32_t> code(0, static_cast<uint32_t>(pq_shape.codebook_size - 1));
        std::vector<std::vector<std::vector<uint32_t>>> lists(6);
        for (size_t p = 0; p < lists.size(); ++p) {
          const size_t count = p == 0 ? 0 : p == 1 ? 1 : size(rng);
          for (size_t i = 0; i < count; ++i) {
            std::vector<uint32_t> row(pq_shape.n_subspaces);
            for (uint32_t& c : row) c = code(rng);
            lists[p].push_back(row);
          }
        }
        const RetrieveNeighborsResult batch = BatchOf(lists, pq_shape.n_subspaces);
        const auto codes = ViewAs<const uint32_t>(batch.embeddings.view());
        const CoarseProbeResult probe = RandomProbe(6, n_queries, 4, rng);
        // Query 0 is all zeros, so each sub-space gives it cosine distance 1 and its total equals
        // the number of sub-spaces, for example 3 for the 3 x 5 shape.
        const Array2D<float> queries = Queries(n_queries, dim, Values::kWithZeros, rng);
        // The last k exceeds the 1200 candidates that 4 lists of at most 300 rows can hold, so
        // every candidate must come back.
        for (unsigned k : {1U, 5U, 2000U}) {
          for (DistanceMetric metric : kAllMetrics) {
            SCOPED_TRACE(testing::Message() << pq_shape.n_subspaces << " x " << pq_shape.sub_dim << " x "
                                            << pq_shape.codebook_size << ", at most " << most << ", " << n_queries
                                            << " queries, k " << k << ", metric " << static_cast<int>(metric));
            const RankResults results = RankIVFPQ(batch, kNoMetadata, probe, queries.view(), pq, k, metric, {});
            ExpectEveryQueryMatches(results, batch, probe, k, Values::kWithZeros, [&](size_t q, uint64_t r) {
              // Euclidean distances do not add across sub-spaces but their squares do, so squares
              // are summed and the root is taken once at the end. Squared parts 9 and 16 give 5,
              // whereas adding the roots would give 7.
              const DistanceMetric per_subspace =
                  metric == DistanceMetric::Cosine ? DistanceMetric::Cosine : DistanceMetric::SquaredEuclidean;
              double sum = 0.0;
              for (size_t s = 0; s < pq.size(); ++s) {
                // Sub-space s covers the query values from s * sub_dim onwards, and the s-th code
                // of row r picks the codeword they are compared with.
                sum += ReferenceDistance(queries.row(q) + s * pq_shape.sub_dim, pq[s].centroids.row(codes.row(r)[s]),
                                         pq_shape.sub_dim, per_subspace);
              }
              return metric == DistanceMetric::Euclidean ? std::sqrt(sum) : sum;
            });
          }
        }
      }
    }
  }
}

// One query over 5,000 candidates or more is scored in chunks by every thread.
TEST(RankerDifferentialTest, ChunkedRankingEqualsBruteForce) {
  std::mt19937 rng(75);
  for (size_t dim : {1, 3, 17, 33}) {
    for (Values values : {Values::kRandom, Values::kWithZeros}) {
      std::vector<std::vector<std::vector<float>>> lists;
      // The sizes add up to 5101, and the probe below covers all four lists, so the single query
      // passes the 5,000 mark.
      for (size_t size : {0, 1, 2600, 2500}) lists.push_back(RandomVectors(size, dim, rng));
      if (values == Values::kWithZeros) std::fill(lists[2][7].begin(), lists[2][7].end(), 0.0f);
      const RetrieveNeighborsResult batch = BatchOf(lists, dim);
      // The lists are walked out of storage order, with the empty one between two that have rows,
      // so a candidate's place in the walk differs from its batch row.
      const CoarseProbeResult probe = ProbeOf(4, {{3, 1, 0, 2}});
      // With kWithZeros the only query is itself zero. Every cosine distance is then 1 and any
      // candidate is accepted as a tie, while under the other two metrics the cleared row 7 of
      // list 2 is nearest at distance 0.
      const Array2D<float> queries = Queries(1, dim, values, rng);
      const auto rows = ViewAs<const float>(batch.embeddings.view());
      for (DistanceMetric metric : kAllMetrics) {
        for (unsigned k : {1U, 10U, 100000U}) {
          SCOPED_TRACE(testing::Message() << "dim " << dim << ", k " << k << ", metric " << static_cast<int>(metric));
          const RankResults results = RankIVFFlat(batch, kNoMetadata, probe, queries.view(), k, metric, {});
          ExpectEveryQueryMatches(results, batch, probe, k, values, [&](size_t q, uint64_t r) {
            return ReferenceDistance(queries.row(q), rows.row(r), dim, metric);
          });
        }
      }
    }
  }
}

}  // namespace
}  // namespace zelvor::search
