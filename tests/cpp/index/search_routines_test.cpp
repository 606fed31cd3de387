/*
 * Checks how a set of GPU flags becomes a table of function pointers, one per index operation.
 * Entries that should stay on the CPU are compared by address, either with the kernel itself or
 * with the table for no flags. Entries a flag redirects are called instead, and must throw the
 * message for a build without CUDA, so these expectations hold only in such a build.
 */
#include "index/search_routines.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "search/assign_codes.h"
#include "search/kmeans.h"
#include "search/rankers.h"

namespace zelvor {
namespace {

// Turns the outcome of a call into text, so one EXPECT_EQ covers both a missing exception and a
// wrong message. Only std::runtime_error and types derived from it are caught; anything else
// escapes and fails the test. The text is copied into the returned string before the exception
// object is destroyed.
template <typename Call>
std::string FailureText(Call&& call) {
  try {
    call();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(SearchRoutinesTest, NoFlagsSelectsTheCpuKernels) {
  const SearchRoutines routines = SelectRoutines(0);
  EXPECT_EQ(routines.assign_codes, &search::AssignCodes);
  EXPECT_EQ(routines.train_kmeans, &search::TrainKMeans);
  EXPECT_EQ(routines.rank_ivf_sq16, &search::RankIVFSQ<uint16_t>);
}

TEST(SearchRoutinesTest, EachFlagRoutesOnlyItsOperation) {
  // Four values at two columns make the rows (1, 2) and (3, 4); the codebook below holds the
  // centroids (0, 0) and (1, 1), matching that dimension.
  const Array2D<float> data(std::vector<float>{1, 2, 3, 4}, 2);
  const std::vector<search::Codebook> codebooks{{2, Array2D<float>(std::vector<float>{0, 0, 1, 1}, 2)}};
  const SearchRoutines upsert = SelectRoutines(GPUConfig::kUpsert);
  EXPECT_EQ(FailureText([&] { (void)upsert.assign_codes(data, codebooks, DistanceMetric::Euclidean); }),
            kNoCudaMessage);
  EXPECT_EQ(upsert.train_kmeans, &search::TrainKMeans);
  EXPECT_EQ(upsert.probe_centroids, SelectRoutines(0).probe_centroids);

  const SearchRoutines train = SelectRoutines(GPUConfig::kTrain);
  EXPECT_EQ(FailureText([&] { (void)train.train_kmeans(data, {}, DistanceMetric::Euclidean); }), kNoCudaMessage);
  EXPECT_EQ(train.assign_codes, &search::AssignCodes);

  const SearchRoutines query = SelectRoutines(GPUConfig::kQuery);
  // Default-constructed inputs suffice for the ranking calls, since each is expected to throw
  // rather than return a ranking.
  const zelvor_encrypted_index::RetrieveNeighborsResult neighbors;
  const search::CoarseProbeResult probe;
  EXPECT_EQ(FailureText([&] { (void)query.probe_centroids(data, codebooks, 1, DistanceMetric::Euclidean, 1, {}, 0,
                                                          0.0f, 0.95); }),
            kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_centroids(data, codebooks, 1, DistanceMetric::Euclidean, 1, {}, 0,
                                                         0.0f, 0.95); }),
            kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_ivf(neighbors, probe, 1); }), kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_ivf_flat(neighbors, {}, probe, data.view(), 1,
                                                        DistanceMetric::Euclidean, {}); }),
            kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_ivf_pq(neighbors, {}, probe, data.view(), codebooks, 1,
                                                      DistanceMetric::Euclidean, {}); }),
            kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_ivf_sq8(neighbors, {}, probe, data.view(), {}, 1,
                                                       DistanceMetric::Euclidean, {}); }),
            kNoCudaMessage);
  EXPECT_EQ(FailureText([&] { (void)query.rank_ivf_sq16(neighbors, {}, probe, data.view(), {}, 1,
                                                        DistanceMetric::Euclidean, {}); }),
            kNoCudaMessage);
  EXPECT_EQ(query.assign_codes, &search::AssignCodes);
}

}  // namespace
}  // namespace zelvor
