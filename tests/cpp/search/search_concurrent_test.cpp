// Training, assignment and the kernels keep no shared state: calls on several threads at
// once give what they give alone. Run under ThreadSanitizer (OpenMP held to one thread).
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "search/assign_codes.h"
#include "search/column_matrix.h"
#include "search/distance.h"
#include "search/kmeans.h"
#include "search/test_blobs.h"

namespace zelvor::search {
namespace {

TEST(KMeansConcurrentTest, TrainingAssignmentAndKernelsRunOnSeveralThreadsAtOnce) {
  const auto blobs = testing_data::MakeBlobs(4, 400, 8, 10.0f, 0.05f, 61);
  KMeansParams params;
  params.k = 4;
  params.iterations = 3;
  params.batch_size = 100;
  const auto codebooks = TrainKMeans(blobs.points, params, DistanceMetric::Euclidean);
  const Array2D<unsigned int> expected = AssignCodes(blobs.points, codebooks, DistanceMetric::Euclidean);
  const arma::fmat expected_distances = PairwiseCosine(ColumnsOf(blobs.points), ColumnsOf(blobs.centres));

  constexpr int kThreads = 4;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread trains its own codebook and assigns against the shared one.
      const auto own = TrainKMeans(blobs.points, params, t % 2 ? DistanceMetric::Cosine : DistanceMetric::Euclidean);
      if (own.size() != 1 || own[0].k != 4) ++mismatches[t];
      const Array2D<unsigned int> codes = AssignCodes(blobs.points, codebooks, DistanceMetric::Euclidean);
      for (uint64_t i = 0; i < codes.size(); ++i) mismatches[t] += codes.data[i] != expected.data[i];
      const arma::fmat distances = PairwiseCosine(ColumnsOf(blobs.points), ColumnsOf(blobs.centres));
      mismatches[t] += !arma::approx_equal(distances, expected_distances, "absdiff", 0.0f);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace zelvor::search
