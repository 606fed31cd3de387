// The type- and state-dependent steps of a query: probe choice, the untrained single-list
// probe, the row-to-list mapping, the adaptive log line and the ranker choice with its
// refusals.
#include "index/query_dispatch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/thrown_message.h"

namespace zelvor {
namespace {

using zelvor::test_support::ThrownMessage;
using zelvor_encrypted_index::RetrieveNeighborsResult;

TEST(ProbeRoutineFor, PlainIVFProbesWithListDistancesTheOthersWithout) {
  Logger logger;
  const SearchRoutines routines = SelectRoutines(0);
  // Routines are compared as members of one SelectRoutines(0) table, so the test settles the
  // choice alone and runs no probe.
  EXPECT_EQ(ProbeRoutineFor(IndexType::IVF, routines, logger), routines.rank_centroids);
  for (IndexType type : {IndexType::IVFPQ, IndexType::IVFFLAT, IndexType::IVFSQ}) {
    EXPECT_EQ(ProbeRoutineFor(type, routines, logger), routines.probe_centroids);
  }
  EXPECT_EQ(ThrownMessage<std::invalid_argument>(
                [&] { (void)ProbeRoutineFor(static_cast<IndexType>(7), routines, logger); }),
            "Unsupported index type for quantization.");
}

TEST(SingleListProbe, EveryQueryProbesListZeroAtDistanceZero) {
  const search::CoarseProbeResult probe = SingleListProbe(3);
  EXPECT_EQ(probe.n_queries, 3u);
  EXPECT_EQ(probe.probed_lists, (std::vector<uint32_t>{0}));
  // The shape is asserted, not merely expected, because the loop reads data[q] for three rows and
  // a smaller array would be read past its end. With one column, data[q] is the single entry of
  // row q.
  ASSERT_EQ(probe.list_positions.rows, 3u);
  ASSERT_EQ(probe.list_positions.cols, 1u);
  ASSERT_EQ(probe.list_distances.rows, 3u);
  for (size_t q = 0; q < 3; ++q) {
    EXPECT_EQ(probe.list_positions.data[q], 0u);
    EXPECT_EQ(probe.list_distances.data[q], 0.0f);
  }
  EXPECT_EQ(probe.n_probes, 0u);
  EXPECT_EQ(probe.difficulty, 1.0);
}

TEST(AdaptiveProbeLine, CutsDifficultyAndBudgetToTheirWidths) {
  search::CoarseProbeResult probe;
  probe.n_probes = 7;
  probe.difficulty = 1.5;
  // Rounding 1234.5678 to one decimal would give 1234.6; the expected 1234.5 shows that the line
  // cuts the budget. A difficulty of 1.5 is filled out to 1.50.
  probe.budget = 1234.5678;
  EXPECT_EQ(AdaptiveProbeLine(probe, 10), "Adaptive n_probes: 7 (top_k=10, difficulty=1.50x, budget=1234.5 items)");
}

TEST(ProbedListIds, MapsRowsThroughTheMappingAndRefusesRowsOutsideIt) {
  Logger logger;
  EXPECT_EQ(ProbedListIds({1, 0}, {3, 7}, logger), (std::vector<uint32_t>{7, 3}));
  // The mapping has two entries, so 2 is the first row outside it; the valid row 0 before it does
  // not save the call.
  EXPECT_EQ(ThrownMessage<std::out_of_range>([&] { (void)ProbedListIds({0, 2}, {3, 7}, logger); }),
            "Invalid filtered centroid index: 2 (mapping size: 2)");
}

class RankCandidatesTest : public ::testing::Test {
 protected:
  // Rank `kind` over one list of two float rows (1, 0) and (0, 1) for the query (1, 0).
  search::RankResults Rank(IndexType kind, const SearchRoutines& routines, uint64_t sq_bits = 8) {
    // The candidates are assigned anew in each call, so a test can rank several times from the
    // same data. The offsets {0, 2} give the single list both entries.
    candidates_.matching_ids = {11, 22};
    candidates_.present = {1, 1};
    candidates_.centroid_to_matching_indices = {0, 2};
    const std::vector<float> rows = {1, 0, 0, 1};
    // Each row is two floats, hence 8 bytes wide, and the 16 bytes copied below are both rows.
    candidates_.embeddings = Array2D<uint8_t>(2, 8);
    std::memcpy(candidates_.embeddings.data, rows.data(), 16);
    const RankRequest request{candidates_, metadata_, probe_, Array2DView<const float>{query_.data(), 1, 2},
                              10, DistanceMetric::SquaredEuclidean, include_};
    return RankCandidates(kind, routines, request, quantizers_, sq_bits, logger_);
  }

  Logger logger_;
  RetrieveNeighborsResult candidates_;
  std::vector<std::string> metadata_;
  search::CoarseProbeResult probe_ = SingleListProbe(1);
  std::vector<float> query_ = {1, 0};
  std::vector<int32_t> include_;
  QuantizerSet quantizers_;
};

TEST_F(RankCandidatesTest, FlatRanksByExactDistanceAndIVFInProbeOrder) {
  const search::RankResults flat = Rank(IndexType::IVFFLAT, SelectRoutines(0));
  EXPECT_EQ(flat.ids[0], (std::vector<uint64_t>{11, 22}));
  // Squared distances from the query (1, 0): 0 to the first row, 1 + 1 = 2 to the second.
  EXPECT_EQ(flat.distances[0], (std::vector<float>{0.0f, 2.0f}));

  const search::RankResults ivf = Rank(IndexType::IVF, SelectRoutines(0));
  EXPECT_EQ(ivf.ids[0], (std::vector<uint64_t>{11, 22}));
  // Plain IVF reports the probe's list distance, which SingleListProbe sets to 0, so both items
  // tie and keep their candidate order although the second row lies farther away.
  EXPECT_EQ(ivf.distances[0], (std::vector<float>{0.0f, 0.0f}));
}

TEST_F(RankCandidatesTest, RefusalsHaveTheirTexts) {
  const SearchRoutines routines = SelectRoutines(0);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)Rank(IndexType::IVFSQ, routines); }),
            "No SQ quantizers found. Please train the index first.");
  // The first refusal needs an empty set; one entry, even a default one, gets the next call as far
  // as the check of its width, 12.
  quantizers_.sq.resize(1);
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { (void)Rank(IndexType::IVFSQ, routines, 12); }),
            "Unsupported sq_bits value. Only 8 or 16 are supported.");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)Rank(static_cast<IndexType>(9), routines); }),
            "Unsupported index type for ranking.");
}

// Only the flag differs from the IVFFLAT call that succeeds with SelectRoutines(0) above, so the
// error comes from the routines the flag selects.
TEST_F(RankCandidatesTest, AQueryFlaggedIndexFailsInTheRanker) {
  EXPECT_EQ(ThrownMessage<std::runtime_error>(
                [&] { (void)Rank(IndexType::IVFFLAT, SelectRoutines(GPUConfig::kQuery)); }),
            kNoCudaMessage);
}

}  // namespace
}  // namespace zelvor
