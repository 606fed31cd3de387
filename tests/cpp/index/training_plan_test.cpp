#include "index/training_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>
#include <vector>

#include "support/failing_allocations.h"

namespace zelvor {
namespace {

TEST(TrainingPlanTest, AutomaticListCount) {
  const struct {
    uint64_t n, d;
    size_t lists;
  } cases[] = {
      {9999, 128, 1},          {10000, 128, 256},        {100000, 768, 2048}, {1000000, 128, 4096},
      {50000, 64, 512},        {20000000, 1536, 32768},  {10000, 8, 256},     {99999, 128, 1024},
      {100000, 128, 1024},     {999999, 128, 4096},      {10000, 129, 256},   {4000000000ULL, 4096, 65536},
  };
  for (const auto& c : cases) EXPECT_EQ(AutomaticListCount(c.n, c.d), c.lists) << c.n << " x " << c.d;
}

TEST(TrainingPlanTest, BatchSize) {
  EXPECT_EQ(TrainingBatchSize(0, 256), 8192u);
  EXPECT_EQ(TrainingBatchSize(0, 1023), 8192u);
  EXPECT_EQ(TrainingBatchSize(0, 1024), 16384u);
  EXPECT_EQ(TrainingBatchSize(0, 2048), 16384u);
  EXPECT_EQ(TrainingBatchSize(500, 2048), 500u);
}

TEST(TrainingPlanTest, ScalarQuantizerRanges) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> values;
  for (int r = 0; r < 256; ++r) {
    values.insert(values.end(), {static_cast<float>(r), 7.0f, r == 3 ? nan : -static_cast<float>(r) * 2});
  }
  const search::ScalarQuantizer eight = TrainScalarQuantizer(Array2D<float>(values, 3), 8);
  EXPECT_EQ(eight.bits, 8);
  EXPECT_EQ(eight.minimum, (std::vector<float>{0.0f, 7.0f, -510.0f}));
  EXPECT_FLOAT_EQ(eight.scale[0], 1.0f);
  EXPECT_EQ(eight.scale[1], 1.0f) << "a constant dimension";
  EXPECT_FLOAT_EQ(eight.scale[2], 2.0f) << "the NaN set no bound";
  const search::ScalarQuantizer sixteen = TrainScalarQuantizer(Array2D<float>(values, 3), 16);
  EXPECT_FLOAT_EQ(sixteen.scale[0], 255.0f / 65535.0f);

  // Bounds further apart than the largest float: a finite step, so codes decode to values.
  const search::ScalarQuantizer wide = TrainScalarQuantizer(Array2D<float>(std::vector<float>{-2e38f, 2e38f}, 1), 8);
  EXPECT_FLOAT_EQ(wide.scale[0], static_cast<float>(4e38 / 255));
}

// Each thread of the range scan takes bound buffers of its own inside the OpenMP region; one
// it could not get ended the process there, since no exception may leave a region.
TEST(TrainingPlanTest, AScalarQuantizerWithoutMemoryForAThreadsBoundsFailsWithBadAlloc) {
  constexpr size_t kDimension = 1237;  // bound buffers of a size nothing else here asks for
  const Array2D<float> vectors(std::vector<float>(64 * kDimension, 1.0f), kDimension);
  // The result's two bounds come first; the third buffer of their size is a thread's.
  test_support::FailNthAllocationOfSize failing(kDimension * sizeof(float), 3);
  EXPECT_THROW((void)TrainScalarQuantizer(vectors, 8), std::bad_alloc);
}

}  // namespace
}  // namespace zelvor
