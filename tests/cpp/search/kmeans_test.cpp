#include "search/kmeans.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/random_draws.h"
#include "search/test_blobs.h"
#include "support/resident_memory.h"

namespace zelvor::search {
namespace {

using testing_data::MakeBlobs;

double SquaredDistance(const float* a, const float* b, size_t dim) {
  double sum = 0.0;
  for (size_t d = 0; d < dim; ++d) sum += (static_cast<double>(a[d]) - b[d]) * (static_cast<double>(a[d]) - b[d]);
  return sum;
}

double CosineDistance(const float* a, const float* b, size_t dim) {
  double dot = 0.0, aa = 0.0, bb = 0.0;
  for (size_t d = 0; d < dim; ++d) {
    dot += static_cast<double>(a[d]) * b[d];
    aa += static_cast<double>(a[d]) * a[d];
    bb += static_cast<double>(b[d]) * b[d];
  }
  return 1.0 - dot / std::sqrt(aa * bb);
}

KMeansParams Params(uint64_t subspaces, uint64_t k, uint64_t iterations, uint64_t batch_size) {
  KMeansParams params;
  params.n_subvectors = subspaces;
  params.k = k;
  params.iterations = iterations;
  params.batch_size = batch_size;
  return params;
}

// Runs `body` with the OpenMP team size set to `threads`, restoring the previous size.
template <typename Body>
auto WithThreads(int threads, Body body) {
  const int saved = omp_get_max_threads();
  omp_set_num_threads(threads);
  auto result = body();
  omp_set_num_threads(saved);
  return result;
}

TEST(KMeansTest, RecoversCentresOfWellSeparatedBlobs) {
  // Tight blobs: k-means++ then picks one seed per blob with near certainty, and mini-batch
  // k-means never splits a seed pair that landed in one blob.
  const auto blobs = MakeBlobs(8, 1600, 16, 10.0f, 0.05f, 21);
  for (DistanceMetric metric : {DistanceMetric::Euclidean, DistanceMetric::SquaredEuclidean}) {
    ScopedFixedDraws fixed(5);
    const auto codebooks = TrainKMeans(blobs.points, Params(1, 8, 20, 256), metric);
    ASSERT_EQ(codebooks.size(), 1u);
    ASSERT_EQ(codebooks[0].k, 8);
    ASSERT_EQ(codebooks[0].centroids.rows, 8u);
    ASSERT_EQ(codebooks[0].centroids.cols, 16u);
    for (size_t c = 0; c < 8; ++c) {
      double nearest = std::numeric_limits<double>::infinity();
      for (size_t i = 0; i < 8; ++i) {
        nearest = std::min(nearest, SquaredDistance(blobs.centres.row(c), codebooks[0].centroids.row(i), 16));
      }
      // 200 points of noise 0.05 in 16 dimensions: the mean's squared error is about 2e-4.
      EXPECT_LT(nearest, 0.01) << "centre " << c;
    }
  }
}

TEST(KMeansTest, CosineTrainingRecoversBlobDirections) {
  const auto blobs = MakeBlobs(6, 1200, 12, 10.0f, 0.5f, 22);
  ScopedFixedDraws fixed(6);
  const auto codebooks = TrainKMeans(blobs.points, Params(1, 6, 20, 256), DistanceMetric::Cosine);
  for (size_t c = 0; c < 6; ++c) {
    double nearest = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < 6; ++i) {
      nearest = std::min(nearest, CosineDistance(blobs.centres.row(c), codebooks[0].centroids.row(i), 12));
    }
    EXPECT_LT(nearest, 1e-3) << "centre " << c;
  }
}

TEST(KMeansTest, ZeroIterationsReturnSeedsThatAreDataPoints) {
  const auto blobs = MakeBlobs(5, 60, 6, 3.0f, 1.0f, 23);
  for (uint64_t subspaces : {1u, 3u}) {
    const size_t dsub = 6 / subspaces;
    const auto codebooks = TrainKMeans(blobs.points, Params(subspaces, 5, 0, 0), DistanceMetric::Cosine);
    ASSERT_EQ(codebooks.size(), subspaces);
    for (size_t s = 0; s < subspaces; ++s) {
      ASSERT_EQ(codebooks[s].centroids.cols, dsub);
      for (size_t c = 0; c < 5; ++c) {
        bool found = false;
        for (size_t i = 0; i < 60 && !found; ++i) {
          found = SquaredDistance(codebooks[s].centroids.row(c), blobs.points.row(i) + s * dsub, dsub) == 0.0;
        }
        EXPECT_TRUE(found) << "sub-space " << s << " centroid " << c;
      }
    }
  }
}

TEST(KMeansTest, SingleCentroidWithWholeBatchEndsAsTheMean) {
  const auto blobs = MakeBlobs(3, 97, 7, 2.0f, 1.0f, 24);
  std::vector<double> mean(7, 0.0);
  for (size_t i = 0; i < 97; ++i) {
    for (size_t d = 0; d < 7; ++d) mean[d] += blobs.points.row(i)[d] / 97.0;
  }
  const auto codebooks = TrainKMeans(blobs.points, Params(1, 1, 1, 5000), DistanceMetric::SquaredEuclidean);
  for (size_t d = 0; d < 7; ++d) EXPECT_NEAR(codebooks[0].centroids.row(0)[d], mean[d], 1e-5);
}

// One row of 1024 among 1,024 zeros: a single centroid after one iteration is that row's
// value divided by the batch size when the batch holds it, which tells the batch size.
TEST(KMeansTest, BatchSizeZeroMeans1024AndLargeBatchesAreCappedAtTheData) {
  Array2D<float> data(1025, 1);
  data.row(600)[0] = 1024.0f;
  struct Case {
    uint64_t batch_size;
    float mean_when_drawn;
  };
  for (const Case& c : {Case{0, 1.0f}, Case{5000, 1024.0f / 1025.0f}}) {
    ScopedFixedDraws fixed(7);
    const auto codebooks = TrainKMeans(data, Params(1, 1, 1, c.batch_size), DistanceMetric::Euclidean);
    EXPECT_NEAR(codebooks[0].centroids.row(0)[0], c.mean_when_drawn, 1e-5) << "batch_size " << c.batch_size;
  }
}

TEST(KMeansTest, SampleSmallerThanKWarnsOnStderrAndStillTrains) {
  Array2D<float> data(std::vector<float>{0, 0, 10, 0, 0, 10, 10, 10}, 2);
  testing::internal::CaptureStderr();
  const auto codebooks = TrainKMeans(data, Params(1, 10, 2, 0), DistanceMetric::Euclidean);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Warning: Initialization sample size (4) is smaller than the number of clusters (10). KMeans++ may fail "
            "to select enough unique centroids.\n");
  ASSERT_EQ(codebooks[0].k, 10);
  ASSERT_EQ(codebooks[0].centroids.rows, 10u);
  // Every centroid is a data point: the seeds repeat points and each update averages a
  // point's copies only with itself (a point equally near two copies goes to the first).
  for (size_t c = 0; c < 10; ++c) {
    bool found = false;
    for (size_t i = 0; i < 4 && !found; ++i) found = SquaredDistance(codebooks[0].centroids.row(c), data.row(i), 2) == 0.0;
    EXPECT_TRUE(found) << "centroid " << c;
  }
}

TEST(KMeansTest, EuclideanAndSquaredEuclideanTrainIdenticallyUnderFixedDraws) {
  const auto blobs = MakeBlobs(10, 900, 8, 3.0f, 1.0f, 25);
  const auto train = [&](DistanceMetric metric) {
    ScopedFixedDraws fixed(8);
    return TrainKMeans(blobs.points, Params(2, 10, 5, 200), metric);
  };
  const auto euclidean = train(DistanceMetric::Euclidean);
  const auto squared = train(DistanceMetric::SquaredEuclidean);
  for (size_t s = 0; s < 2; ++s) {
    for (size_t i = 0; i < euclidean[s].centroids.size(); ++i) {
      EXPECT_EQ(euclidean[s].centroids.data[i], squared[s].centroids.data[i]);
    }
  }
}

// Work is split inside a sub-space when there are fewer sub-spaces than threads (always for
// the coarse codebook) and across sub-spaces otherwise; neither may change the result. The
// data spans several seeding and iteration blocks, and its sub-spaces are wide enough for
// the seeding to give each pick a team.
TEST(KMeansTest, MoreThreadsGiveTheSameCodebooksUnderFixedDraws) {
  const auto blobs = MakeBlobs(16, 9000, 64, 3.0f, 1.0f, 26);
  struct Case {
    uint64_t subspaces;
    int threads;
    DistanceMetric metric;
  };
  for (const Case& c : {Case{1, 4, DistanceMetric::Euclidean}, Case{1, 3, DistanceMetric::Cosine},
                        Case{2, 4, DistanceMetric::SquaredEuclidean}, Case{4, 2, DistanceMetric::Euclidean}}) {
    SCOPED_TRACE(testing::Message() << "subspaces " << c.subspaces << " threads " << c.threads);
    const auto train = [&] {
      ScopedFixedDraws fixed(9);
      return TrainKMeans(blobs.points, Params(c.subspaces, 16, 3, 2500), c.metric);
    };
    const auto one = WithThreads(1, train);
    const auto many = WithThreads(c.threads, train);
    for (size_t s = 0; s < c.subspaces; ++s) {
      for (size_t i = 0; i < one[s].centroids.size(); ++i) {
        EXPECT_NEAR(one[s].centroids.data[i], many[s].centroids.data[i], 1e-5);
      }
    }
  }
}

// A cosine step compares the batch with unit-length centroids. Every work item normalising its
// own copy of them would hold 16 MB per thread for 16,384 centroids of 256 dimensions; one
// copy per iteration serves them all.
TEST(KMeansTest, CosineStepsNormaliseTheCentroidsOncePerIteration) {
  constexpr size_t kVectors = 1024, kCentroids = 16384, kDim = 256;
  const auto blobs = MakeBlobs(16, kVectors, kDim, 1.0f, 0.5f, 61);
  std::vector<Codebook> codebooks;
  const std::optional<uint64_t> growth = test_support::PeakGrowthKiB(8, [&] {
    ScopedFixedDraws fixed(7);
    codebooks = TrainKMeans(blobs.points, Params(1, kCentroids, 1, kVectors), DistanceMetric::Cosine);
  });
  if (!growth) GTEST_SKIP() << "the peak resident size cannot be measured here";
  ASSERT_EQ(codebooks.size(), 1u);
  EXPECT_LT(*growth, uint64_t{112} * 1024) << "KiB above the resident size before the training";
}

TEST(KMeansTest, RefusesBadShapesAndNonFiniteDataBeforeTraining) {
  const auto blobs = MakeBlobs(2, 20, 6, 1.0f, 1.0f, 27);
  Array2D<float> with_nan = blobs.points.Clone();
  with_nan.row(13)[4] = std::numeric_limits<float>::quiet_NaN();
  Array2D<float> with_infinity = blobs.points.Clone();
  with_infinity.row(3)[0] = -std::numeric_limits<float>::infinity();
  const Array2D<float> no_rows(0, 6);
  struct Case {
    const Array2D<float>* data;
    KMeansParams params;
    std::string message;
  };
  const std::string divisibility = "Vector dimension must be divisible by the number of subvectors.";
  const std::vector<Case> cases = {
      {&blobs.points, Params(4, 2, 1, 0), divisibility},
      {&blobs.points, Params(0, 2, 1, 0), divisibility},
      {&blobs.points, Params(2, 0, 1, 0), "Number of clusters must be at least 1."},
      {&no_rows, Params(2, 2, 1, 0), "Training data is empty."},
      {&with_nan, Params(1, 2, 1, 0), "Training data holds a non-finite value in row 13."},
      {&with_infinity, Params(3, 2, 1, 0), "Training data holds a non-finite value in row 3."},
  };
  for (const Case& c : cases) {
    try {
      (void)TrainKMeans(*c.data, c.params, DistanceMetric::Euclidean);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  try {
    (void)TrainKMeans(blobs.points, Params(1, 2, 1, 0), static_cast<DistanceMetric>(7));
    ADD_FAILURE() << "accepted an unsupported metric";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported distance metric.");
  }
}

}  // namespace
}  // namespace zelvor::search
