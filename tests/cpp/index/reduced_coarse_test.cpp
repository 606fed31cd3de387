// The pre-filtered coarse codebook: candidate rows in candidate order, one mapping entry per
// row, and candidates outside the codebook dropped from both.
#include "index/reduced_coarse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace zelvor {
namespace {

// k centroids of dimension 2, centroid i = (i, -i).
std::vector<search::Codebook> Coarse(int32_t k) {
  search::Codebook codebook;
  codebook.k = k;
  codebook.centroids = Array2D<float>(static_cast<uint64_t>(k), 2);
  for (int32_t i = 0; i < k; ++i) {
    codebook.centroids.data[2 * i] = static_cast<float>(i);
    codebook.centroids.data[2 * i + 1] = static_cast<float>(-i);
  }
  return {codebook};
}

TEST(ReduceCoarseCodebooks, CopiesCandidateRowsInCandidateOrder) {
  const std::vector<search::Codebook> coarse = Coarse(10);
  const ReducedCoarse reduced = ReduceCoarseCodebooks(coarse, {7, 3});

  EXPECT_EQ(reduced.centroid_mapping, (std::vector<uint32_t>{7, 3}));
  ASSERT_EQ(reduced.coarse.size(), 1u);
  const search::Codebook& codebook = reduced.coarse[0];
  EXPECT_EQ(codebook.k, 2);
  ASSERT_EQ(codebook.centroids.rows, 2u);
  ASSERT_EQ(codebook.centroids.cols, 2u);
  EXPECT_EQ(std::vector<float>(codebook.centroids.data, codebook.centroids.data + 4),
            (std::vector<float>{7, -7, 3, -3}));
  // Storage of its own: wiping the reduced copy never touches the index's quantizers.
  EXPECT_NE(codebook.centroids.owner, coarse[0].centroids.owner);
}

TEST(ReduceCoarseCodebooks, CandidatesOutsideTheCodebookLeaveNoRowAndNoMapping) {
  const ReducedCoarse reduced = ReduceCoarseCodebooks(Coarse(4), {1, 4, 9, 3});
  EXPECT_EQ(reduced.centroid_mapping, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(reduced.coarse[0].k, 2);
  EXPECT_EQ(reduced.coarse[0].centroids.rows, 2u);
}

TEST(ReduceCoarseCodebooks, NoCandidatesGiveAnEmptyCodebook) {
  const ReducedCoarse reduced = ReduceCoarseCodebooks(Coarse(4), {});
  EXPECT_TRUE(reduced.centroid_mapping.empty());
  EXPECT_EQ(reduced.coarse[0].k, 0);
  EXPECT_EQ(reduced.coarse[0].centroids.rows, 0u);
  EXPECT_EQ(reduced.coarse[0].centroids.cols, 2u);
}

TEST(IdentityMapping, NumbersEveryCentroid) {
  EXPECT_EQ(IdentityMapping(3), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_TRUE(IdentityMapping(0).empty());
}

}  // namespace
}  // namespace zelvor
