/*
 * Tests the assignment of vectors to their nearest codewords, one code per sub-space, through
 * AssignCodes and through EncodePQ and EncodePQCosine, which write into rows the caller owns.
 * Several tests build random data and codebooks from fixed seeds and compare the codes with a
 * double-precision brute force or with the codes a vector gets when assigned alone, which shows
 * that splitting the work into blocks changes nothing. Others cover memory growth, ties, NaN,
 * empty input and the texts of refusals. The last one trains a quantizer and measures how well its
 * codes rebuild the data.
 */
#include "search/assign_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/distance_blocks.h"
#include "search/kmeans.h"
#include "search/random_draws.h"
#include "search/test_blobs.h"
#include "support/resident_memory.h"

namespace zelvor::search {
namespace {

using testing_data::MakeBlobs;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Array2D<float> RandomMatrix(size_t rows, size_t cols, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Array2D<float> m(rows, cols);
  for (uint64_t i = 0; i < m.size(); ++i) m.data[i] = normal(rng);
  return m;
}

// M codebooks of k random codewords for vectors of dimension dim.
std::vector<Codebook> RandomCodebooks(size_t subspaces, size_t k, size_t dim, unsigned seed) {
  std::vector<Codebook> codebooks(subspaces);
  for (size_t s = 0; s < subspaces; ++s) {
    codebooks[s].k = static_cast<int32_t>(k);
    // Each sub-space has a seed of its own, seed + s; with one seed for all, the codebooks would
    // be identical and a mix-up between sub-spaces would go unseen.
    codebooks[s].centroids = RandomMatrix(k, dim / subspaces, seed + static_cast<unsigned>(s));
  }
  return codebooks;
}

// Codebook from rows of dsub values.
std::vector<Codebook> Codebooks(const std::vector<std::vector<float>>& codewords_per_subspace, size_t dsub) {
  std::vector<Codebook> codebooks;
  for (const auto& codewords : codewords_per_subspace) {
    Codebook codebook;
    codebook.centroids = Array2D<float>(codewords, dsub);
    codebook.k = static_cast<int32_t>(codebook.centroids.rows);
    codebooks.push_back(std::move(codebook));
  }
  return codebooks;
}

double ReferenceDistance(const float* x, const float* c, size_t dim, DistanceMetric metric) {
  double dot = 0.0, xx = 0.0, cc = 0.0, squared = 0.0;
  for (size_t d = 0; d < dim; ++d) {
    dot += static_cast<double>(x[d]) * c[d];
    xx += static_cast<double>(x[d]) * x[d];
    cc += static_cast<double>(c[d]) * c[d];
    squared += (static_cast<double>(x[d]) - c[d]) * (static_cast<double>(x[d]) - c[d]);
  }
  // Euclidean also gets the squared distance: the square root keeps the order, so the nearest
  // codeword is the same.
  if (metric != DistanceMetric::Cosine) return squared;
  // A zero vector is given length 1, so its dot product of 0 yields a distance of 1 and not a
  // division of zero by zero.
  return 1.0 - dot / ((xx == 0.0 ? 1.0 : std::sqrt(xx)) * (cc == 0.0 ? 1.0 : std::sqrt(cc)));
}

// Every code must name a nearest codeword by a double-precision brute force, up to float
// rounding between near-tied codewords.
void ExpectBruteForceNearest(const Array2D<float>& data, const std::vector<Codebook>& codebooks,
                             Array2DView<const unsigned int> codes, DistanceMetric metric) {
  // Sub-space s of a vector is the dsub values from s * dsub on, so data.cols must be a multiple
  // of the number of codebooks. A fatal assertion in here leaves only this helper; the calling
  // test goes on.
  const size_t dsub = data.cols / codebooks.size();
  for (size_t i = 0; i < data.rows; ++i) {
    for (size_t s = 0; s < codebooks.size(); ++s) {
      const float* x = data.row(i) + s * dsub;
      double best = std::numeric_limits<double>::infinity();
      for (int32_t c = 0; c < codebooks[s].k; ++c) {
        best = std::min(best, ReferenceDistance(x, codebooks[s].centroids.row(c), dsub, metric));
      }
      const unsigned int code = codes.row(i)[s];
      // Checked first because the code is used as a row index on the next line.
      ASSERT_LT(code, static_cast<unsigned int>(codebooks[s].k));
      const double chosen = ReferenceDistance(x, codebooks[s].centroids.row(code), dsub, metric);
      // Distances are compared and not indices, since float arithmetic may pick the other of two
      // near-equal codewords. The slack grows with the distance: 1e-5 for a best of 0, 5e-5 for a
      // best of 4.
      ASSERT_LE(chosen, best + 1e-5 * (1.0 + std::abs(best))) << "vector " << i << " sub-space " << s;
    }
  }
}

// 2,500 vectors run as blocks of 1,000, 1,000 and 500; every block must match the brute force.
TEST(AssignCodesTest, MatchesBruteForceNearestCodewordAcrossBlocks) {
  const Array2D<float> data = RandomMatrix(2500, 12, 31);
  struct Case {
    size_t subspaces, k;
    DistanceMetric metric;
  };
  for (const Case& c : {Case{1, 37, DistanceMetric::Euclidean}, Case{1, 37, DistanceMetric::Cosine},
                        Case{4, 16, DistanceMetric::SquaredEuclidean}, Case{3, 5, DistanceMetric::Cosine}}) {
    SCOPED_TRACE(testing::Message() << "M " << c.subspaces << " metric " << static_cast<int>(c.metric));
    const auto codebooks = RandomCodebooks(c.subspaces, c.k, 12, 32);
    const Array2D<unsigned int> codes = AssignCodes(data, codebooks, c.metric);
    ASSERT_EQ(codes.rows, 2500u);
    ASSERT_EQ(codes.cols, c.subspaces);
    ExpectBruteForceNearest(data, codebooks, codes.view(), c.metric);
  }
}

TEST(DistanceBlockRowsTest, ShrinksAsKGrowsWithinItsBounds) {
  struct Case {
    size_t k, most, rows;
  };
  // The expected rows are 1,048,576 / k rounded down, held between 64 and the given most: k 1,048
  // gives 1,000, k 1,049 gives 999, and k 65,536 would give 16 but is raised to 64. With k 0 there
  // is nothing to divide by and the upper bound applies.
  for (const Case& c : {Case{0, 1000, 1000}, Case{1, 1000, 1000}, Case{256, 1000, 1000}, Case{1048, 1000, 1000},
                        Case{1049, 1000, 999}, Case{4096, 1000, 256}, Case{16384, 1000, 64}, Case{65536, 1000, 64},
                        Case{256, 1024, 1024}, Case{2048, 1024, 512}}) {
    EXPECT_EQ(DistanceBlockRows(c.k, c.most), c.rows) << "k " << c.k << ", most " << c.most;
  }
}

// With 4,096 codewords the vectors run in blocks of 256 (the last one short); each code must
// be the one the vector gets alone, and a nearest codeword.
TEST(AssignCodesTest, ManyCodewordsGiveTheCodesEachVectorGetsAlone) {
  // 700 vectors make blocks of 256, 256 and 188.
  constexpr size_t kVectors = 700, kDim = 8;
  const Array2D<float> data = RandomMatrix(kVectors, kDim, 41);
  const auto codebooks = RandomCodebooks(2, 4096, kDim, 42);
  for (DistanceMetric metric : {DistanceMetric::SquaredEuclidean, DistanceMetric::Cosine}) {
    SCOPED_TRACE(testing::Message() << "metric " << static_cast<int>(metric));
    const Array2D<unsigned int> codes = AssignCodes(data, codebooks, metric);
    ExpectBruteForceNearest(data, codebooks, codes.view(), metric);
    for (size_t i = 0; i < kVectors; ++i) {
      Array2D<float> one(1, kDim);
      std::copy_n(data.row(i), kDim, one.data);
      const Array2D<unsigned int> alone = AssignCodes(one, codebooks, metric);
      // Equality is exact here, unlike in the brute-force check: the choice between near-tied
      // codewords must not depend on how many vectors share the block.
      ASSERT_EQ(codes.row(i)[0], alone.row(0)[0]) << "vector " << i;
      ASSERT_EQ(codes.row(i)[1], alone.row(0)[1]) << "vector " << i;
    }
  }
}

// Cosine codes compare unit-length codewords. Every work item measuring its block against its
// own normalised copy of the codebook would hold 32 MB per thread for 32,768 codewords of 256
// dimensions; one copy serves them all.
TEST(AssignCodesTest, CosineCodesNormaliseTheCodebookOnce) {
  constexpr size_t kVectors = 1024, kCodewords = 32768, kDim = 256;
  const Array2D<float> data = RandomMatrix(kVectors, kDim, 51);
  const auto codebooks = RandomCodebooks(1, kCodewords, kDim, 52);
  Array2D<unsigned int> codes;
  const std::optional<uint64_t> growth =
      test_support::PeakGrowthKiB(8, [&] { codes = AssignCodes(data, codebooks, DistanceMetric::Cosine); });
  if (!growth) GTEST_SKIP() << "the peak resident size cannot be measured here";
  // One normalised copy takes 32 MB. Eight of them, 256 MB, would exceed the limit of 192 MB,
  // while a single one leaves room for other buffers.
  EXPECT_LT(*growth, uint64_t{192} * 1024) << "KiB above the resident size before the assignment";
  // Each lone assignment measures against the whole codebook again, so a sample of 11 vectors, 0,
  // 101 and so on up to 1,010, stands for the rest.
  for (size_t i = 0; i < kVectors; i += 101) {
    Array2D<float> one(1, kDim);
    std::copy_n(data.row(i), kDim, one.data);
    EXPECT_EQ(codes.row(i)[0], AssignCodes(one, codebooks, DistanceMetric::Cosine).row(0)[0]) << "vector " << i;
  }
}

// Product-quantizer codebooks are many: normalised all at once, 32 codebooks of 4,096
// codewords of 256 dimensions would add 128 MB; a team's worth at a time adds a quarter.
TEST(AssignCodesTest, CosineCodesNormaliseATeamsWorthOfCodebooksAtATime) {
  constexpr size_t kVectors = 256, kSubspaces = 32, kCodewords = 4096, kDim = kSubspaces * 256;
  const Array2D<float> data = RandomMatrix(kVectors, kDim, 53);
  const auto codebooks = RandomCodebooks(kSubspaces, kCodewords, kDim, 54);
  Array2D<unsigned int> codes;
  const std::optional<uint64_t> growth =
      test_support::PeakGrowthKiB(8, [&] { codes = AssignCodes(data, codebooks, DistanceMetric::Cosine); });
  if (!growth) GTEST_SKIP() << "the peak resident size cannot be measured here";
  // One codebook takes 4 MB, so all 32 at once would reach 128 MB and break the limit of 112 MB,
  // whereas eight at a time need 32 MB.
  EXPECT_LT(*growth, uint64_t{112} * 1024) << "KiB above the resident size before the assignment";
  Array2D<float> one(1, kDim);
  std::copy_n(data.row(kVectors - 1), kDim, one.data);
  const Array2D<unsigned int> alone = AssignCodes(one, codebooks, DistanceMetric::Cosine);
  // Comparing all 32 sub-spaces also covers the codebooks that are normalised after the first
  // group.
  for (size_t s = 0; s < kSubspaces; ++s) EXPECT_EQ(codes.row(kVectors - 1)[s], alone.row(0)[s]) << "sub-space " << s;
}

TEST(AssignCodesTest, EuclideanAndSquaredEuclideanGiveIdenticalCodes) {
  const Array2D<float> data = RandomMatrix(300, 8, 33);
  const auto codebooks = RandomCodebooks(2, 20, 8, 34);
  const Array2D<unsigned int> euclidean = AssignCodes(data, codebooks, DistanceMetric::Euclidean);
  const Array2D<unsigned int> squared = AssignCodes(data, codebooks, DistanceMetric::SquaredEuclidean);
  for (uint64_t i = 0; i < euclidean.size(); ++i) EXPECT_EQ(euclidean.data[i], squared.data[i]);
}

TEST(AssignCodesTest, TiesGoToTheLowerIndexAndNaNNeverWins) {
  // Codewords 3, -1, 1, -1 on a line; 0 is exactly between -1 and 1, and -1 appears twice.
  const auto line = Codebooks({{3, -1, 1, -1}}, 1);
  const Array2D<float> between(std::vector<float>{0.0f, -1.0f}, 1);
  const Array2D<unsigned int> codes = AssignCodes(between, line, DistanceMetric::Euclidean);
  // For 0 the distances are 3, 1, 1, 1 and for -1 they are 4, 0, 2, 0; in both rows index 1 is the
  // first of the smallest.
  EXPECT_EQ(codes.row(0)[0], 1u);
  EXPECT_EQ(codes.row(1)[0], 1u);

  // A NaN codeword 0 must not capture every vector; a vector with a NaN gets code 0.
  const auto poisoned = Codebooks({{kNaN, kNaN, 5, 5, -5, -5}}, 2);
  const Array2D<float> vectors(std::vector<float>{4, 4, -6, -4, kNaN, 1}, 2);
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::Cosine}) {
    const Array2D<unsigned int> poisoned_codes = AssignCodes(vectors, poisoned, metric);
    // (4, 4) lies nearest (5, 5) and (-6, -4) nearest (-5, -5), in distance and in direction. An
    // ordering comparison with NaN is false, so a search that began with the distance to codeword
    // 0 would never leave it.
    EXPECT_EQ(poisoned_codes.row(0)[0], 1u);
    EXPECT_EQ(poisoned_codes.row(1)[0], 2u);
    EXPECT_EQ(poisoned_codes.row(2)[0], 0u);
    Array2D<unsigned int> encoded(3, 1);
    if (metric == DistanceMetric::Cosine) {
      EncodePQCosine(vectors, poisoned, encoded.view());
    } else {
      EncodePQ(vectors, poisoned, encoded.view());
    }
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(encoded.row(i)[0], poisoned_codes.row(i)[0]);
  }
}

TEST(AssignCodesTest, EncodersWriteTheSameCodesIntoCallerRows) {
  // 1,001 rows leave one vector over after a block of 1,000, so the shortest possible last block
  // is covered.
  const Array2D<float> data = RandomMatrix(1001, 9, 35);
  const auto pq = RandomCodebooks(3, 11, 9, 36);
  // Codes go straight into byte payload rows, as the index front lays them out.
  Array2D<uint8_t> payload(1001, 3 * sizeof(unsigned int));
  // The view lays unsigned int codes over the byte rows; three codes of sizeof(unsigned int) bytes
  // fill a row exactly.
  EncodePQ(data, pq, ViewAs<unsigned int>(payload.view()));
  const Array2D<unsigned int> expected = AssignCodes(data, pq, DistanceMetric::Euclidean);
  Array2D<unsigned int> cosine(1001, 3);
  EncodePQCosine(data, pq, cosine.view());
  const Array2D<unsigned int> expected_cosine = AssignCodes(data, pq, DistanceMetric::Cosine);
  for (size_t i = 0; i < 1001; ++i) {
    for (size_t s = 0; s < 3; ++s) {
      unsigned int code = 0;
      // memcpy reads the code from bytes without asking for alignment or breaking the aliasing
      // rules.
      std::memcpy(&code, payload.row(i) + s * sizeof(code), sizeof(code));
      EXPECT_EQ(code, expected.row(i)[s]);
      EXPECT_EQ(cosine.row(i)[s], expected_cosine.row(i)[s]);
    }
  }
}

TEST(AssignCodesTest, NoVectorsGiveNoCodes) {
  const Array2D<float> none(0, 8);
  const auto pq = RandomCodebooks(4, 3, 8, 37);
  const Array2D<unsigned int> codes = AssignCodes(none, pq, DistanceMetric::Cosine);
  EXPECT_EQ(codes.rows, 0u);
  EXPECT_EQ(codes.cols, 4u);
  // A view of no rows may have a null pointer.
  EXPECT_NO_THROW(EncodePQ(none, pq, Array2DView<unsigned int>{nullptr, 0, 4}));
}

TEST(AssignCodesTest, RefusesBadShapesWithExactTexts) {
  const Array2D<float> data = RandomMatrix(5, 8, 38);
  const auto pq = RandomCodebooks(4, 3, 8, 39);
  // For 5 vectors and 4 codebooks the output must be 5 x 4: wide has a column too many, tall a row
  // too many.
  Array2D<unsigned int> wide(5, 5);
  Array2D<unsigned int> tall(6, 4);
  auto empty_codebook = pq;
  empty_codebook[2] = Codebook{};
  auto short_codebook = pq;
  short_codebook[1].k = 4;  // claims more codewords than it holds
  const std::string divisibility = "Vector dimension must be divisible by the number of subvectors.";
  const std::string view = "Output view dimensions do not match expected dimensions";
  struct Case {
    std::vector<Codebook> codebooks;
    Array2DView<unsigned int> out;
    std::string message;
  };
  // The first two cases are wrong twice: 8 dimensions do not divide by 3 codebooks, or by none,
  // and wide has the wrong width as well. They expect the divisibility text, so that check has to
  // come before the view's and must itself handle a count of zero.
  const std::vector<Case> cases = {
      {RandomCodebooks(3, 3, 9, 40), wide.view(), divisibility},
      {{}, wide.view(), divisibility},
      {pq, wide.view(), view},
      {pq, tall.view(), view},
      {empty_codebook, Array2D<unsigned int>(5, 4).view(),
       "Codebook 2 holds 0 x 0 centroids for k = 0; expected at least one codeword of 2 dimensions."},
      {short_codebook, Array2D<unsigned int>(5, 4).view(),
       "Codebook 1 holds 3 x 2 centroids for k = 4; expected at least one codeword of 2 dimensions."},
  };
  for (const Case& c : cases) {
    for (bool cosine : {false, true}) {
      try {
        cosine ? EncodePQCosine(data, c.codebooks, c.out) : EncodePQ(data, c.codebooks, c.out);
        ADD_FAILURE() << "accepted: " << c.message;
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), c.message);
      }
    }
    if (c.message == view) continue;  // AssignCodes sizes its own output
    EXPECT_THROW((void)AssignCodes(data, c.codebooks, DistanceMetric::Euclidean), std::invalid_argument);
  }
  // An unsupported metric is reported as runtime_error, not as the invalid_argument used for bad
  // shapes.
  try {
    (void)AssignCodes(data, pq, static_cast<DistanceMetric>(3));
    ADD_FAILURE() << "accepted an unsupported metric";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
}

TEST(ProductQuantizerTest, ReconstructionErrorOnBlobsIsWellUnderTheVariance) {
  const auto blobs = MakeBlobs(50, 6000, 16, 3.0f, 1.0f, 41);
  KMeansParams params;
  params.n_subvectors = 4;
  params.k = 256;
  params.iterations = 10;
  params.batch_size = 2048;
  ScopedFixedDraws fixed(11);
  const auto pq = TrainKMeans(blobs.points, params, DistanceMetric::Euclidean);
  Array2D<unsigned int> codes(6000, 4);
  EncodePQ(blobs.points, pq, codes.view());

  std::vector<double> mean(16, 0.0);
  for (size_t i = 0; i < 6000; ++i) {
    for (size_t d = 0; d < 16; ++d) mean[d] += blobs.points.row(i)[d] / 6000.0;
  }
  // Both sums run over the same values, so their ratio needs no division by the count. Replacing
  // every vector by the mean would score 1.
  double variance = 0.0, error = 0.0;
  for (size_t i = 0; i < 6000; ++i) {
    for (size_t d = 0; d < 16; ++d) {
      const float x = blobs.points.row(i)[d];
      // Dimension d lies in sub-space d / 4 at position d % 4: d = 6 is value 2 of the codeword
      // chosen from codebook 1.
      const float reconstructed = pq[d / 4].centroids.row(codes.row(i)[d / 4])[d % 4];
      variance += (x - mean[d]) * (x - mean[d]);
      error += (x - reconstructed) * (x - reconstructed);
    }
  }
  // The blobs' own spread is 9 per dimension against unit noise: a working quantizer with
  // 256 codewords per 4 dimensions gets well below the noise; a broken one stays near 10.
  EXPECT_LT(error / variance, 0.1) << "error " << error / 6000 << " variance " << variance / 6000;
}

}  // namespace
}  // namespace zelvor::search
