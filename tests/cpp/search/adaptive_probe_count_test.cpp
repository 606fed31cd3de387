#include "search/adaptive_probe_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Distances of a first query whose two nearest centroids are at 1 and `second`; the other
// lists are farther, in id order, so the walk takes the lists 0, 1, 2, ...
std::vector<float> DistancesWithNearestTwo(float nearest, float second, size_t n_lists) {
  std::vector<float> distances(n_lists);
  distances[0] = nearest;
  distances[1] = second;
  for (size_t i = 2; i < n_lists; ++i) distances[i] = 10.0f + static_cast<float>(i);
  return distances;
}

struct AdaptiveCase {
  float nearest;
  float second;
  double recall_target;
  double difficulty;
  size_t lists;
};

// 100 lists of 100 items, top_k 10: budget 500 (750 at a recall target of 0.99), scaled by
// the difficulty, filled 100 items per list.
TEST(AdaptiveProbeCountTest, BudgetAndDifficultyExamples) {
  const std::vector<uint32_t> list_sizes(100, 100);
  const AdaptiveCase cases[] = {
      {1.0f, 2.0f, 0.95, 0.7, 4}, {1.0f, 1.3f, 0.95, 1.0, 5}, {1.0f, 1.1f, 0.95, 1.5, 8},
      {0.0f, 1.0f, 0.95, 0.5, 3}, {1.0f, 2.0f, 0.99, 0.7, 6}, {1.0f, 1.3f, 0.99, 1.0, 8},
      {1.0f, 1.1f, 0.99, 1.5, 12}, {0.0f, 1.0f, 0.99, 0.5, 4},
  };
  for (const AdaptiveCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.second / c.nearest << ", recall " << c.recall_target);
    const std::vector<float> distances = DistancesWithNearestTwo(c.nearest, c.second, 100);
    EXPECT_EQ(AdaptiveItemBudget(10, list_sizes, 10000, 100, c.recall_target), c.recall_target >= 0.99 ? 750.0 : 500.0);
    EXPECT_EQ(ProbeDifficulty(distances), c.difficulty);
    EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, list_sizes, 10000, 100, c.recall_target), c.lists);
  }
}

TEST(AdaptiveProbeCountTest, SmallIndexes) {
  // Two lists of 5: the budget is capped at half the items (5) although 2 x top_k is 20, and
  // the walk stops at n_lists / 2 = 1.
  EXPECT_EQ(AdaptiveItemBudget(10, {5, 5}, 10, 2, 0.95), 5.0);
  EXPECT_EQ(ComputeAdaptiveNProbes(10, {1.0f, 2.0f}, {5, 5}, 10, 2, 0.95), 1U);
  // One list.
  EXPECT_EQ(ComputeAdaptiveNProbes(10, {1.0f}, {7}, 7, 1, 0.95), 1U);
  // No lists, or no sizes: 1.
  EXPECT_EQ(ComputeAdaptiveNProbes(10, {}, {}, 10, 0, 0.95), 1U);
  EXPECT_EQ(ComputeAdaptiveNProbes(10, {1.0f, 2.0f}, {}, 10, 2, 0.95), 1U);
  EXPECT_EQ(AdaptiveItemBudget(10, {5, 5}, 10, 0, 0.95), 0.0);
  // Distances missing: 1, whatever the budget.
  EXPECT_EQ(ComputeAdaptiveNProbes(10, {}, {5, 5}, 10, 2, 0.95), 1U);
}

TEST(AdaptiveProbeCountTest, EmptyListsAddNothingAndTheWalkEndsAtHalfTheLists) {
  const std::vector<uint32_t> empty_lists(10, 0);
  const std::vector<float> distances = DistancesWithNearestTwo(1.0f, 2.0f, 10);
  EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, empty_lists, 1000, 10, 0.95), 5U);
  // A list id beyond list_sizes ends the walk with what was taken (at least 1).
  EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, {0, 0}, 1000, 10, 0.95), 2U);
}

TEST(AdaptiveProbeCountTest, AListThatOvershootsIsLeftOutUnlessItIsTheFirst) {
  // 10 lists, 990 items (total 1,000), skew capped: budget (10 / sqrt(1000)) x 50 x 10 x 1.3,
  // about 205.6; difficulty 1.0, so the overshoot limit is about 246.7.
  const std::vector<uint32_t> sizes = {10, 10, 10, 900, 10, 10, 10, 10, 10, 10};
  const std::vector<float> distances = DistancesWithNearestTwo(1.0f, 1.3f, 10);
  const double target = AdaptiveItemBudget(10, sizes, 1000, 10, 0.95) * ProbeDifficulty(distances);
  ASSERT_NEAR(target, 205.55, 0.01);
  // Lists 0..2 hold 30 items; list 3 would carry the sum past 1.2 x target: the walk stops.
  EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, sizes, 1000, 10, 0.95), 3U);
  // The same oversized list first is still taken.
  const std::vector<uint32_t> big_first = {900, 10, 10, 10, 10, 10, 10, 10, 10, 10};
  EXPECT_EQ(ComputeAdaptiveNProbes(10, distances, big_first, 1000, 10, 0.95), 1U);
}

TEST(AdaptiveProbeCountTest, SkewRaisesTheBudget) {
  // Sizes 50 and 150: mean 100, standard deviation 50, skew 0.075.
  const double budget = AdaptiveItemBudget(10, {50, 150, 0}, 40000, 100, 0.95);
  EXPECT_DOUBLE_EQ(budget, (100.0 / 200.0) * 50.0 * 10.0 * 1.075);
  // Nine lists of 1 and one of 1,000: skew about 0.45, capped at 0.3.
  EXPECT_DOUBLE_EQ(AdaptiveItemBudget(10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1000}, 40000, 100, 0.95), (100.0 / 200.0) * 50.0 * 10.0 * 1.3);
  // The floor of 2 x top_k.
  EXPECT_DOUBLE_EQ(AdaptiveItemBudget(10, {100}, 1000000, 1, 0.95), 20.0);
}

TEST(AdaptiveProbeCountTest, DifficultyIgnoresNaNAndEqualMinima) {
  EXPECT_EQ(ProbeDifficulty({kNaN, 1.0f, kNaN, 2.0f}), 0.7);
  EXPECT_EQ(ProbeDifficulty({2.0f, 2.0f, 5.0f}), 1.5);  // two equal minima: ratio 1
  EXPECT_EQ(ProbeDifficulty({3.0f}), 1.0);
  EXPECT_EQ(ProbeDifficulty({}), 1.0);
}

TEST(AdaptiveProbeCountTest, CentroidDistancesAreEuclidean) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  const size_t dim = 97;
  std::vector<float> values(13 * dim);
  for (float& v : values) v = normal(rng);
  const Array2D<float> centroids(values, dim);
  std::vector<float> query(dim);
  for (float& v : query) v = normal(rng);
  // A query equal to a centroid gives exactly 0 there, never NaN.
  const std::vector<float> on_centroid = ComputeCentroidDistances(centroids.row(4), dim, centroids);
  EXPECT_EQ(on_centroid[4], 0.0f);

  const std::vector<float> distances = ComputeCentroidDistances(query.data(), dim, centroids);
  ASSERT_EQ(distances.size(), 13U);
  for (size_t c = 0; c < 13; ++c) {
    double squared = 0.0;
    for (size_t k = 0; k < dim; ++k) {
      const double diff = static_cast<double>(query[k]) - centroids.row(c)[k];
      squared += diff * diff;
    }
    EXPECT_NEAR(distances[c], std::sqrt(squared), 1e-4 * std::sqrt(squared) + 1e-3) << c;
  }
}

}  // namespace
}  // namespace zelvor::search
