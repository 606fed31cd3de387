/*
 * Checks that wiping a quantizer set zeroes its values in the shared storage, and that a scope
 * does so when it ends, even through an exception. The sets start without a single zero value, so
 * zeros afterwards can only come from a wipe. Array windows taken beforehand keep storage readable
 * after its set is gone.
 */
#include "index/quantizer_set.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zelvor {
namespace {

search::Codebook MakeCodebook(int32_t k, uint64_t cols, float first) {
  std::vector<float> values(static_cast<size_t>(k) * cols);
  // Values count up from `first`: 3 by 5 from 1.0 gives 1 to 15. A positive start keeps zero out
  // of the data.
  for (size_t i = 0; i < values.size(); ++i) values[i] = first + static_cast<float>(i);
  return {k, Array2D<float>(values, cols)};
}

std::unique_ptr<QuantizerSet> MakeSet() {
  auto set = std::make_unique<QuantizerSet>();
  set->coarse.push_back(MakeCodebook(3, 5, 1.0f));
  set->pq.push_back(MakeCodebook(4, 2, 100.0f));
  set->pq.push_back(MakeCodebook(4, 2, 200.0f));
  set->sq.push_back({16, {1.0f, 2.0f}, {0.5f, 0.25f}});
  return set;
}

bool AllZero(const search::Codebook& codebook) {
  for (uint64_t i = 0; i < codebook.centroids.size(); ++i) {
    if (codebook.centroids.data[i] != 0.0f) return false;
  }
  return true;
}

TEST(QuantizerSetTest, WipeZeroesValuesAndKeepsShapes) {
  auto set = MakeSet();
  set->Wipe();
  ASSERT_EQ(set->coarse.size(), 1u);
  EXPECT_EQ(set->coarse[0].k, 3);
  EXPECT_EQ(set->coarse[0].centroids.rows, 3u);
  EXPECT_EQ(set->coarse[0].centroids.cols, 5u);
  EXPECT_TRUE(AllZero(set->coarse[0]));
  ASSERT_EQ(set->pq.size(), 2u);
  for (const auto& codebook : set->pq) {
    EXPECT_EQ(codebook.k, 4);
    EXPECT_TRUE(AllZero(codebook));
  }
  ASSERT_EQ(set->sq.size(), 1u);
  EXPECT_EQ(set->sq[0].bits, 16);
  // Both vectors keep their two elements; only the values become zero.
  EXPECT_EQ(set->sq[0].minimum, (std::vector<float>{0.0f, 0.0f}));
  EXPECT_EQ(set->sq[0].scale, (std::vector<float>{0.0f, 0.0f}));
}

TEST(QuantizerSetTest, WipeReachesSharedWindows) {
  // A window shares its storage with the codebook; wiping the set must clear what the
  // window sees, not a private copy.
  auto set = MakeSet();
  Array2D<float> window = set->coarse[0].centroids;
  set->Wipe();
  for (uint64_t i = 0; i < window.size(); ++i) ASSERT_EQ(window.data[i], 0.0f);
}

TEST(QuantizerScopeTest, WipesInUseAndReleasesReducedOnEveryExit) {
  std::unique_ptr<QuantizerSet> in_use = MakeSet();
  std::unique_ptr<QuantizerSet> reduced = MakeSet();
  // Taken before the scope exists, because `reduced` is null by the time its storage is checked.
  Array2D<float> reduced_window = reduced->coarse[0].centroids;
  try {
    QuantizerScope scope(in_use, reduced);
    // The scope refers to the caller's pointer rather than to the set it held at construction, so
    // the replacement is what gets wiped.
    in_use = MakeSet();  // an operation may replace the set it works on
    throw std::runtime_error("operation failed");
  } catch (const std::runtime_error&) {
  }
  // The two sets end differently: the one in use is wiped but stays owned by the caller, while the
  // reduced one is wiped and released.
  ASSERT_TRUE(in_use);
  EXPECT_TRUE(AllZero(in_use->coarse[0]));
  EXPECT_FALSE(reduced);
  for (uint64_t i = 0; i < reduced_window.size(); ++i) ASSERT_EQ(reduced_window.data[i], 0.0f);
}

TEST(QuantizerScopeTest, MovedFromScopeLeavesSetsAlone) {
  std::unique_ptr<QuantizerSet> in_use = MakeSet();
  std::unique_ptr<QuantizerSet> reduced;
  {
    QuantizerScope first(in_use, reduced);
    QuantizerScope second(std::move(first));
    // Moving must not wipe anything by itself; the values last until the block ends.
    EXPECT_FALSE(AllZero(in_use->coarse[0]));
  }
  // `second` is destroyed first and does the wiping, with `reduced` null throughout, so a scope
  // must accept an absent set.
  EXPECT_TRUE(AllZero(in_use->coarse[0]));
}

}  // namespace
}  // namespace zelvor
