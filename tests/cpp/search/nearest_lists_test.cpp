#include "search/nearest_lists.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The first `count` indexes of a stable sort by distance, NaN last.
std::vector<uint32_t> Reference(const std::vector<float>& distances, size_t count) {
  std::vector<uint32_t> order(distances.size());
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const float da = distances[a];
    const float db = distances[b];
    if (std::isnan(db)) return !std::isnan(da);
    return da < db;
  });
  order.resize(count);
  return order;
}

// Sizes around the 16-candidate blocks of the scan and counts that fill the buffer many
// times or never; distances drawn from a few values give ties everywhere, including at the
// boundary of the selection.
TEST(SelectNearestTest, EqualsAStableSortOnEverySizeWithTiesNaNAndInfinity) {
  std::mt19937 rng(7);
  const float palette[] = {0.0f, -0.0f, 1.0f, 2.5f, -3.0f, kInf, -kInf, kNaN};
  std::uniform_real_distribution<float> uniform(-10.0f, 10.0f);
  std::vector<uint32_t> order;
  for (size_t n : {1, 2, 15, 16, 17, 31, 33, 100, 2048}) {
    for (size_t count : {size_t{1}, size_t{2}, size_t{7}, n / 2, n - 1, n}) {
      if (count == 0 || count > n) continue;
      for (int draw = 0; draw < 3; ++draw) {
        std::vector<float> distances(n);
        for (float& d : distances) d = draw == 0 ? uniform(rng) : palette[rng() % (draw == 1 ? 4 : 8)];
        SCOPED_TRACE(testing::Message() << "n " << n << ", count " << count << ", draw " << draw);
        SelectNearest(distances.data(), n, count, order);
        EXPECT_EQ(order, Reference(distances, count));
      }
    }
  }
}

// Falling distances make every candidate nearer than all kept so far: the buffer fills and
// shrinks again and again.
TEST(SelectNearestTest, DescendingDistancesKeepTheLastCandidates) {
  std::vector<float> distances(1000);
  for (size_t i = 0; i < distances.size(); ++i) distances[i] = static_cast<float>(distances.size() - i);
  std::vector<uint32_t> order;
  SelectNearest(distances.data(), distances.size(), 64, order);
  EXPECT_EQ(order, Reference(distances, 64));
}

TEST(SelectNearestTest, AllNaNGivesTheFirstCandidatesAndZeroCountNothing) {
  const std::vector<float> distances(40, kNaN);
  std::vector<uint32_t> order = {5};
  SelectNearest(distances.data(), distances.size(), 3, order);
  EXPECT_EQ(order, (std::vector<uint32_t>{0, 1, 2}));
  SelectNearest(distances.data(), distances.size(), 0, order);
  EXPECT_TRUE(order.empty());
}

}  // namespace
}  // namespace zelvor::search
