#include "search/top_k_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

namespace zelvor::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::vector<uint64_t> PopAll(TopKHeap& heap) {
  std::vector<uint64_t> ids;
  while (!heap.empty()) {
    ids.push_back(heap.top().id);
    heap.pop();
  }
  return ids;
}

// The order among equal distances is what the results show, so it is pinned to the sift
// rules by hand: pushing A, B, C, D at one distance keeps [A, B, C, D]; the first pop moves
// B (the left child wins a tie) into the root and D into its place, and so on.
TEST(TopKHeapTest, EqualDistancesPopInTheHeapsTieOrder) {
  TopKHeap heap;
  for (uint64_t id : {1, 2, 3, 4}) heap.push({id, 1.0f, 0});
  EXPECT_EQ(PopAll(heap), (std::vector<uint64_t>{1, 2, 4, 3}));

  // Mixed: ties below a larger root.
  for (uint64_t id : {1, 2, 3, 4, 5}) heap.push({id, id == 3 ? 2.0f : 1.0f, 0});
  EXPECT_EQ(PopAll(heap), (std::vector<uint64_t>{3, 2, 4, 5, 1}));
}

TEST(TopKHeapTest, PopsInNonIncreasingDistance) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> value(0, 20);  // many ties
  for (int round = 0; round < 20; ++round) {
    TopKHeap heap;
    std::vector<float> pushed;
    for (int i = 0; i < 1 + round * 7; ++i) {
      const float d = static_cast<float>(value(rng));
      pushed.push_back(d);
      heap.push({static_cast<uint64_t>(i), d, static_cast<uint32_t>(i)});
    }
    std::sort(pushed.rbegin(), pushed.rend());
    std::vector<float> popped;
    while (!heap.empty()) {
      popped.push_back(heap.top().distance);
      heap.pop();
    }
    EXPECT_EQ(popped, pushed);
  }
}

TEST(BoundedTopKTest, KeepsTheKNearestAndNeverDisplacesAnEqualOne) {
  BoundedTopK top(2);
  top.Offer({1, 5.0f, 0});
  top.Offer({2, 3.0f, 1});
  top.Offer({3, 5.0f, 2});  // equal to the root of a full heap: dropped
  top.Offer({4, 7.0f, 3});
  EXPECT_EQ(PopAll(top.heap()), (std::vector<uint64_t>{1, 2}));

  top.Offer({5, 5.0f, 0});
  top.Offer({6, 3.0f, 1});
  top.Offer({7, 1.0f, 2});  // strictly nearer than the root (5): replaces it
  EXPECT_EQ(PopAll(top.heap()), (std::vector<uint64_t>{6, 7}));
}

TEST(BoundedTopKTest, NaNNeverEntersTheHeapAndIsKeptAsideUpToTheBound) {
  BoundedTopK top(2);
  top.Offer({1, kNaN, 0});
  top.Offer({2, 4.0f, 1});
  top.Offer({3, kNaN, 2});
  top.Offer({4, kNaN, 3});
  top.Offer({5, 2.0f, 4});
  top.Offer({6, 3.0f, 5});
  EXPECT_EQ(PopAll(top.heap()), (std::vector<uint64_t>{6, 5}));
  ASSERT_EQ(top.nan_entries().size(), 2U);
  EXPECT_EQ(top.nan_entries()[0].id, 1U);
  EXPECT_EQ(top.nan_entries()[1].id, 3U);

  BoundedTopK none(0);
  none.Offer({1, 1.0f, 0});
  none.Offer({2, kNaN, 0});
  EXPECT_TRUE(none.heap().empty());
  EXPECT_TRUE(none.nan_entries().empty());
}

// Offering a run at once keeps what offering it one candidate at a time keeps, in the same
// order among ties and NaNs: runs that end inside a block of rejected distances, runs whose
// every distance is nearer than the last (each admitted), farther (each rejected), ties, NaN.
TEST(BoundedTopKTest, OfferingARunEqualsOfferingEachCandidate) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(0, 30);  // many ties
  const auto random_run = [&](size_t n, int nan_every) {
    std::vector<float> run(n);
    for (size_t i = 0; i < n; ++i) {
      run[i] = nan_every > 0 && i % static_cast<size_t>(nan_every) == 3 ? kNaN : static_cast<float>(value(rng));
    }
    return run;
  };
  std::vector<float> falling(40), rising(40), late_nan(52, 50.0f);
  for (size_t i = 0; i < 40; ++i) {
    falling[i] = static_cast<float>(40 - i);
    rising[i] = static_cast<float>(i);
  }
  std::fill(late_nan.begin(), late_nan.begin() + 20, 1.0f);
  late_nan[40] = kNaN;  // alone among farther distances, once the heap is full
  const std::vector<std::vector<float>> runs = {{},
                                                random_run(5, 0),
                                                random_run(16, 0),
                                                random_run(17, 5),
                                                random_run(100, 0),
                                                random_run(333, 7),
                                                falling,
                                                rising,
                                                late_nan};
  for (size_t bound : {0, 1, 3, 10}) {
    for (size_t r = 0; r < runs.size(); ++r) {
      SCOPED_TRACE(testing::Message() << "bound " << bound << ", run " << r);
      const std::vector<float>& run = runs[r];
      const auto entry_at = [&](size_t i) { return TopKEntry{i, run[i], static_cast<uint32_t>(i)}; };
      BoundedTopK each(bound), together(bound);
      // Offered twice over, so the second pass starts with a full heap.
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t i = 0; i < run.size(); ++i) {
          if (!each.Refuses(run[i])) each.Offer(entry_at(i));
        }
        together.OfferAll(run.data(), run.size(), entry_at);
      }
      std::vector<uint64_t> nan_each, nan_together;
      for (const TopKEntry& entry : each.nan_entries()) nan_each.push_back(entry.id);
      for (const TopKEntry& entry : together.nan_entries()) nan_together.push_back(entry.id);
      EXPECT_EQ(nan_together, nan_each);
      EXPECT_EQ(PopAll(together.heap()), PopAll(each.heap()));
    }
  }
}

}  // namespace
}  // namespace zelvor::search
