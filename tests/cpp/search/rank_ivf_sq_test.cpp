/*
 * Checks RankIVFSQ, which ranks candidates stored as 8-bit or 16-bit scalar-quantized codes. The
 * main path draws a quantizer and codes, decodes the codes into a float batch of the same lists,
 * and holds both RankIVFSQ on the codes and RankIVFFlat on the floats to one brute-force
 * reference. Smaller tests use distances worked out by hand and expected error texts. The decoded
 * batch must keep the row order and list offsets of the coded one, because the reference is
 * computed from its rows and compared with results for the codes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "search/rankers.h"
#include "search/ranking_fixture.h"
#include "search/scalar_quantizer.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

constexpr DistanceMetric kAllMetrics[] = {DistanceMetric::Cosine, DistanceMetric::Euclidean,
                                          DistanceMetric::SquaredEuclidean};
const std::vector<std::string> kNoMetadata;

// Draws a minimum and a width for each dimension and divides the width by the largest code, so the
// codes span exactly that width. With 8 bits, minimum -1 and width 2, code 0 decodes to -1 and
// code 255 to 1. Any bits other than 8 gets the 16-bit scale.
ScalarQuantizer RandomQuantizer(size_t dim, int bits, std::mt19937& rng) {
  std::uniform_real_distribution<float> minimum(-3.0f, 0.0f);
  std::uniform_real_distribution<float> range(0.5f, 6.0f);
  ScalarQuantizer sq;
  sq.bits = bits;
  const float top = bits == 8 ? 255.0f : 65535.0f;
  for (size_t d = 0; d < dim; ++d) {
    sq.minimum.push_back(minimum(rng));
    sq.scale.push_back(range(rng) / top);
  }
  return sq;
}

template <typename Code>
std::vector<std::vector<std::vector<Code>>> RandomCodeLists(const std::vector<size_t>& sizes, size_t dim,
                                                            std::mt19937& rng) {
  // Drawn as uint32_t and narrowed below, because the standard does not allow uint8_t as the type
  // of this distribution. The upper bound is inclusive, so the largest code occurs too.
  std::uniform_int_distribution<uint32_t> code(0, std::numeric_limits<Code>::max());
  std::vector<std::vector<std::vector<Code>>> lists;
  for (size_t size : sizes) {
    std::vector<std::vector<Code>> list(size, std::vector<Code>(dim));
    for (auto& row : list) {
      for (Code& c : row) c = static_cast<Code>(code(rng));
    }
    lists.push_back(list);
  }
  return lists;
}

// The candidates' float rows as DecodeSQ gives them, in a batch of the same shape.
template <typename Code>
RetrieveNeighborsResult DecodedBatch(const RetrieveNeighborsResult& batch, const ScalarQuantizer& sq) {
  const Array2D<float> decoded = DecodeSQ<Code>(ViewAs<const Code>(batch.embeddings.view()), sq);
  // Copying the batch first keeps its list offsets; only the payload is replaced. Its width is in
  // bytes, so 96 dimensions become 384 columns.
  RetrieveNeighborsResult floats = batch;
  floats.embeddings = Array2D<uint8_t>(decoded.rows, decoded.cols * sizeof(float));
  std::memcpy(floats.embeddings.data, decoded.data, decoded.size() * sizeof(float));
  return floats;
}

// Runs one shape of data through both rankers. sizes must describe four lists, since the probes
// below are taken modulo 4, and each query needs candidates from the three it visits.
template <typename Code>
void ExpectSQEqualsFlatOverDecoded(size_t dim, const std::vector<size_t>& sizes, unsigned seed) {
  std::mt19937 rng(seed);
  const ScalarQuantizer sq = RandomQuantizer(dim, sizeof(Code) * 8, rng);
  const RetrieveNeighborsResult batch = BatchOf(RandomCodeLists<Code>(sizes, dim, rng), dim);
  const RetrieveNeighborsResult floats = DecodedBatch<Code>(batch, sq);
  const Array2D<float> queries = QueriesOf(RandomVectors(6, dim, rng, 2.0f), dim);
  std::vector<std::vector<uint32_t>> positions;
  // Query q leaves out list (q + 2) % 4: query 0 visits 0, 1, 3 and query 3 visits 3, 0, 2. Over
  // six queries each list is both probed and skipped.
  for (uint32_t q = 0; q < 6; ++q) positions.push_back({q % 4, (q + 1) % 4, (q + 3) % 4});
  const CoarseProbeResult probe = ProbeOf(sizes.size(), positions);
  const auto vectors = ViewAs<float>(floats.embeddings.view());
  for (DistanceMetric metric : kAllMetrics) {
    SCOPED_TRACE(testing::Message() << sizeof(Code) * 8 << "-bit, dim " << dim << ", metric "
                                    << static_cast<int>(metric));
    const RankResults sq_results = RankIVFSQ<Code>(batch, kNoMetadata, probe, queries.view(), sq, 10, metric, {});
    const RankResults flat_results = RankIVFFlat(floats, kNoMetadata, probe, queries.view(), 10, metric, {});
    for (size_t q = 0; q < 6; ++q) {
      const std::vector<uint32_t> walk(probe.list_positions.row(q), probe.list_positions.row(q) + probe.width());
      const auto reference = BruteForce(floats, walk, [&](uint64_t r) {
        return ReferenceDistance(queries.row(q), vectors.row(r), dim, metric);
      });
      // The Euclidean metrics add up one rounded term per dimension, so their slack grows with
      // dim: 0.0096 for 96, 0.0003 for 3. Cosine distances stay between 0 and 2 and get a fixed,
      // tighter bound.
      const double tolerance = metric == DistanceMetric::Cosine ? 1e-5 : 1e-4 * static_cast<double>(dim);
      ExpectMatchesReference(sq_results, q, reference, 10, tolerance);
      // Checking the flat ranker against the same reference shows whether a mismatch lies in the
      // handling of codes or in something both share.
      ExpectMatchesReference(flat_results, q, reference, 10, tolerance);
    }
  }
}

// Dimension 96 puts the matrix threshold at 21 candidates: lists of 20 and 21 take the two
// paths.
TEST(RankIVFSQTest, EqualsFlatRankingOverTheDecodedVectors) {
  ExpectSQEqualsFlatOverDecoded<uint8_t>(96, {20, 21, 0, 45}, 41);
  ExpectSQEqualsFlatOverDecoded<uint16_t>(96, {20, 21, 0, 45}, 42);
  // Dimensions 3 and 7 mix lists of 1 to 5 rows with lists of 292 to 700, so one query moves
  // between very small and large lists.
  ExpectSQEqualsFlatOverDecoded<uint8_t>(3, {700, 5, 682, 1}, 43);
  ExpectSQEqualsFlatOverDecoded<uint16_t>(7, {2, 300, 3, 292}, 44);
}

TEST(RankIVFSQTest, ChunkedModeEqualsFlatRanking) {
  std::mt19937 rng(45);
  const size_t dim = 12;
  const ScalarQuantizer sq = RandomQuantizer(dim, 8, rng);
  // A single query gets 5000 candidates and probes list 1 first, so the candidates are not visited
  // in row order.
  const RetrieveNeighborsResult batch = BatchOf(RandomCodeLists<uint8_t>({3000, 2000}, dim, rng), dim);
  const RetrieveNeighborsResult floats = DecodedBatch<uint8_t>(batch, sq);
  const Array2D<float> query = QueriesOf(RandomVectors(1, dim, rng, 2.0f), dim);
  const auto vectors = ViewAs<float>(floats.embeddings.view());
  for (DistanceMetric metric : kAllMetrics) {
    const RankResults results =
        RankIVFSQ<uint8_t>(batch, kNoMetadata, ProbeOf(2, {{1, 0}}), query.view(), sq, 15, metric, {});
    const auto reference = BruteForce(floats, {1, 0}, [&](uint64_t r) {
      return ReferenceDistance(query.row(0), vectors.row(r), dim, metric);
    });
    ExpectMatchesReference(results, 0, reference, 15, 1e-4 * dim);
  }
}

TEST(RankIVFSQTest, DecodesCodesOnTheQuantizersScale) {
  // Two dimensions: minimum (1, -2), scale (0.5, 0.25). Codes (0, 0) decode to the minimum,
  // (255, 255) to the minimum + 255 x scale, (2, 8) to (2, 0).
  ScalarQuantizer sq{8, {1.0f, -2.0f}, {0.5f, 0.25f}};
  const std::vector<std::vector<std::vector<uint8_t>>> lists = {{{0, 0}, {255, 255}, {2, 8}}};
  const RetrieveNeighborsResult batch = BatchOf(lists, 2);
  const Array2D<float> origin(1, 2);
  const RankResults results =
      RankIVFSQ<uint8_t>(batch, kNoMetadata, ProbeOf(1, {{0}}), origin.view(), sq, 3, DistanceMetric::SquaredEuclidean, {});
  // From the origin, (2, 0) is at 4, (1, -2) at 1 + 4 = 5, and (128.5, 61.75) is by far the
  // furthest, which gives the order 2, 0, 1.
  EXPECT_EQ(results.ids[0], (std::vector<uint64_t>{CandidateId(0, 2), CandidateId(0, 0), CandidateId(0, 1)}));
  // Exact comparison works because halves and quarters, and the squares and sums formed here, are
  // exactly representable as floats. Other scales would call for a tolerance.
  EXPECT_EQ(results.distances[0], (std::vector<float>{4.0f, 5.0f, 128.5f * 128.5f + 61.75f * 61.75f}));

  // An all-zero decoded candidate (minimum 0, code 0) is at cosine distance 1.
  const ScalarQuantizer zero_min{8, {0.0f, 0.0f}, {1.0f, 1.0f}};
  Array2D<float> query(1, 2);
  query.row(0)[0] = 1.0f;
  // Against the query (1, 0), codes (255, 255) are at about 0.29 and (2, 8) at about 0.76, so the
  // zero candidate comes last at 1. Dividing by its zero norm would give NaN instead.
  const RankResults all = RankIVFSQ<uint8_t>(batch, kNoMetadata, ProbeOf(1, {{0}}), std::as_const(query).view(),
                                             zero_min, 3, DistanceMetric::Cosine, {});
  EXPECT_EQ(all.ids[0].back(), CandidateId(0, 0));
  EXPECT_EQ(all.distances[0].back(), 1.0f);
}

TEST(RankIVFSQTest, RefusesMalformedInputsWithTheirTexts) {
  std::mt19937 rng(46);
  // The 8-bit calls below use this 16-bit quantizer as well; they depend on its dimension of 96. A
  // ranker that compared bits with its code type would refuse them.
  const ScalarQuantizer sq = RandomQuantizer(96, 16, rng);
  const Array2D<float> query96(1, 96);
  const CoarseProbeResult probe = ProbeOf(1, {{0}});
  const auto rank16 = [&](const RetrieveNeighborsResult& b, const ScalarQuantizer& quantizer) {
    return [&] { (void)RankIVFSQ<uint16_t>(b, kNoMetadata, probe, query96.view(), quantizer, 3, DistanceMetric::Cosine, {}); };
  };
  const auto rank8 = [&](const RetrieveNeighborsResult& b, const std::vector<std::string>& metadata,
                         const std::vector<int>& include) {
    return [&, include] {
      (void)RankIVFSQ<uint8_t>(b, metadata, probe, query96.view(), sq, 3, DistanceMetric::Cosine, include);
    };
  };

  // 192 bytes are 96 codes of two bytes, which is accepted. Cutting the row to 191 leaves half a
  // code.
  RetrieveNeighborsResult odd = BatchOf<uint8_t>({{std::vector<uint8_t>(192, 1)}}, 192);
  EXPECT_NO_THROW(rank16(odd, sq)());
  odd.embeddings = Array2D<uint8_t>(1, 191);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank16(odd, sq)), "Row size not compatible with target type");

  const RetrieveNeighborsResult bytes96 = BatchOf<uint8_t>({{std::vector<uint8_t>(96, 1)}}, 96);
  // With one byte per code, 97 bytes mean 97 dimensions against a query of 96.
  const RetrieveNeighborsResult bytes97 = BatchOf<uint8_t>({{std::vector<uint8_t>(97, 1)}}, 97);
  EXPECT_NO_THROW(rank8(bytes96, {}, {})());
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank8(bytes97, {}, {})),
            "Query embedding dimension does not match SQ embedding dimension");
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank8(bytes96, {"a", "b"}, {1})),
            "RankIVFSQMetric: metadata.size() (2) != item_ids.size() (1)");

  // A quantizer of another dimension would be read past its end.
  ScalarQuantizer short_scale = sq;
  // Leaves 95 scales beside 96 minimums, so a check on the minimums alone would let this quantizer
  // through.
  short_scale.scale.pop_back();
  const RetrieveNeighborsResult codes16 = BatchOf<uint8_t>({{std::vector<uint8_t>(192, 1)}}, 192);
  EXPECT_EQ(ThrownText<std::invalid_argument>(rank16(codes16, short_scale)),
            "Quantized embedding dimension does not match SQ quantizer dimension. Expected 96, got 96");

  // An empty list whose end lies past the rows is skipped; a non-empty one fails.
  RetrieveNeighborsResult beyond = BatchOf<uint8_t>({{std::vector<uint8_t>(96, 1)}, {}}, 96);
  // List 0 holds row 0, list 1 is empty, list 2 runs from 1 to 7 past the single row, and list 3
  // is empty at 7. RankIVFPQ differs here: it refuses an empty probed list that ends past the
  // rows.
  beyond.centroid_to_matching_indices = {0, 1, 1, 7, 7};
  const auto walk = [&](std::vector<uint32_t> positions) {
    // positions is copied because it is a parameter of walk and is gone once walk returns, before
    // the closure runs.
    return [&, positions] {
      (void)RankIVFSQ<uint8_t>(beyond, kNoMetadata, ProbeOf(4, {positions}), query96.view(), sq, 3,
                               DistanceMetric::Euclidean, {});
    };
  };
  EXPECT_NO_THROW(walk({0, 3})());
  EXPECT_EQ(ThrownText<std::out_of_range>(walk({0, 2})), "RankIVFSQMetric: end_index (7) > sq_embeddings.rows() (1)");
}

}  // namespace
}  // namespace zelvor::search
