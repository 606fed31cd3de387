#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "search/rankers.h"
#include "search/ranking_fixture.h"

namespace zelvor::search {
namespace {

using namespace testing_support;

// Lists of 3, 0, 4 and 2 candidates (payload rows are never read by this ranker).
RetrieveNeighborsResult FourLists() {
  const std::vector<std::vector<std::vector<uint8_t>>> lists = {
      {{0}, {0}, {0}}, {}, {{0}, {0}, {0}, {0}}, {{0}, {0}}};
  return BatchOf(lists, 1);
}

CoarseProbeResult WithDistances(CoarseProbeResult probe, const std::vector<std::vector<float>>& distances) {
  probe.list_distances = Array2D<float>(probe.list_positions.rows, probe.list_positions.cols);
  for (size_t q = 0; q < distances.size(); ++q) {
    std::copy(distances[q].begin(), distances[q].end(), probe.list_distances.row(q));
  }
  return probe;
}

TEST(RankIVFTest, WalksListsInProbeOrderUntilK) {
  const RetrieveNeighborsResult batch = FourLists();
  const CoarseProbeResult probe =
      WithDistances(ProbeOf(4, {{2, 1, 0, 3}, {3, 0, 2, 1}}), {{0.5f, 1.0f, 2.0f, 3.0f}, {0.1f, 0.2f, 0.3f, 0.4f}});

  const RankResults results = RankIVF(batch, probe, 6);
  // Query 0: list 2 (4 candidates), the empty list 1 skipped, then 2 of list 0.
  EXPECT_EQ(results.ids[0], (std::vector<uint64_t>{CandidateId(2, 0), CandidateId(2, 1), CandidateId(2, 2),
                                                   CandidateId(2, 3), CandidateId(0, 0), CandidateId(0, 1)}));
  EXPECT_EQ(results.distances[0], (std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 2.0f, 2.0f}));
  EXPECT_EQ(results.counts[0], 6);
  // Query 1: list 3, then list 0, then the first of list 2.
  EXPECT_EQ(results.ids[1], (std::vector<uint64_t>{CandidateId(3, 0), CandidateId(3, 1), CandidateId(0, 0),
                                                   CandidateId(0, 1), CandidateId(0, 2), CandidateId(2, 0)}));
  EXPECT_EQ(results.distances[1], (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.2f, 0.3f}));
  EXPECT_TRUE(results.metadata[0].empty());

  // top_k below the nearest list's size: the first top_k of that list.
  const RankResults two = RankIVF(batch, probe, 2);
  EXPECT_EQ(two.ids[0], (std::vector<uint64_t>{CandidateId(2, 0), CandidateId(2, 1)}));
  EXPECT_EQ(two.counts[1], 2);
}

TEST(RankIVFTest, FewerCandidatesThanKGivesThemAll) {
  const RetrieveNeighborsResult batch = FourLists();
  const CoarseProbeResult probe = WithDistances(ProbeOf(4, {{1, 3}}), {{0.25f, 0.75f}});
  const RankResults results = RankIVF(batch, probe, 50);  // k lowered to the 9 candidates
  EXPECT_EQ(results.ids[0], (std::vector<uint64_t>{CandidateId(3, 0), CandidateId(3, 1)}));
  EXPECT_EQ(results.counts[0], 2);

  // Probe width 0: every row empty.
  const RankResults none = RankIVF(batch, WithDistances(ProbeOf(4, {{}, {}}), {}), 5);
  EXPECT_EQ(none.counts, (std::vector<int32_t>{0, 0}));
}

TEST(RankIVFTest, BadPositionsAndOffsetsAreOutOfRange) {
  RetrieveNeighborsResult batch = FourLists();
  const std::vector<std::vector<float>> distances(9, std::vector<float>{1.0f, 2.0f});
  std::vector<std::vector<uint32_t>> positions(9, std::vector<uint32_t>{0, 2});
  positions[5][1] = 4;
  EXPECT_EQ(ThrownText<std::out_of_range>(
                [&] { (void)RankIVF(batch, WithDistances(ProbeOf(4, positions), distances), 5); }),
            "RankIVF: centroid_idx (4) + 1 >= centroid_to_matching_indices.size() (5)");
  // The end check runs for every walked list, empty or not.
  positions[5][1] = 1;
  batch.centroid_to_matching_indices[2] = 12;
  EXPECT_EQ(ThrownText<std::out_of_range>(
                [&] { (void)RankIVF(batch, WithDistances(ProbeOf(4, positions), distances), 20); }),
            "RankIVF: end_idx (12) > matching_ids.size() (9)");
}

// RankIVF reports the distances RankCentroids records; a probe without them is refused
// rather than read out of bounds.
TEST(RankIVFTest, NeedsTheProbesDistances) {
  EXPECT_THROW((void)RankIVF(FourLists(), ProbeOf(4, {{0, 1}}), 3), std::invalid_argument);
}

}  // namespace
}  // namespace zelvor::search
