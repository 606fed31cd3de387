// Narrowing retrieved candidates: presence and repeated copies, keeping a subset with its
// list grouping, counting the copies one query sees, and cutting repeated results out of
// each query's ranking.
#include "index/candidate_selection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvor {
namespace {

using zelvor_encrypted_index::RetrieveNeighborsResult;

// Lists of (hash, present) pairs; payload row r holds the bytes r, r + 100.
RetrieveNeighborsResult Candidates(const std::vector<std::vector<std::pair<uint64_t, uint8_t>>>& lists) {
  // Flattens the lists into one run of candidates, so a candidate's position counts across all
  // lists; lists {7, 8, 7} and {7, 9} take positions 0 to 2 and 3 to 4.
  RetrieveNeighborsResult result;
  // The leading 0 makes the offsets one longer than the number of lists: list i spans offsets[i]
  // up to but not including offsets[i + 1]. Two lists of sizes 3 and 2 give {0, 3, 5}.
  result.centroid_to_matching_indices.push_back(0);
  for (const auto& list : lists) {
    for (const auto& [hash, present] : list) {
      result.matching_ids.push_back(hash);
      result.present.push_back(present);
    }
    // Closing the list after its last item means an empty list repeats the previous offset instead
    // of vanishing.
    result.centroid_to_matching_indices.push_back(result.matching_ids.size());
  }
  // The matrix needs the total over all lists, so it can be sized only once the flattening is
  // finished.
  result.embeddings = Array2D<uint8_t>(result.matching_ids.size(), 2);
  for (size_t r = 0; r < result.matching_ids.size(); ++r) {
    // Each row carries its own original position, so a test can tell after narrowing which
    // candidate a row came from. The largest input here has 104 candidates, so r + 100 reaches 203
    // and still fits a byte.
    result.embeddings.data[2 * r] = static_cast<uint8_t>(r);
    result.embeddings.data[2 * r + 1] = static_cast<uint8_t>(r + 100);
  }
  return result;
}

TEST(UsableCandidates, DropsAbsentCandidatesAndRepeatsWithinAListOnly) {
  // List 0: 7, deleted 8, 7 again; list 1: 7 (another list keeps its own copy), 9.
  const RetrieveNeighborsResult candidates = Candidates({{{7, 1}, {8, 0}, {7, 1}}, {{7, 1}, {9, 1}}});
  // Position 1 is absent and position 2 repeats hash 7 within list 0. Position 3 is the same hash
  // in list 1, where it counts as a first copy.
  EXPECT_EQ(UsableCandidates(candidates), (std::vector<uint32_t>{0, 3, 4}));
}

TEST(UsableCandidates, AnAbsentFirstCopyDoesNotHideAPresentLaterOne) {
  const RetrieveNeighborsResult candidates = Candidates({{{5, 0}, {5, 1}}});
  // The absent copy at position 0 must not mark hash 5 as seen, or position 1 would be dropped as
  // a repeat and the item lost.
  EXPECT_EQ(UsableCandidates(candidates), (std::vector<uint32_t>{1}));
}

TEST(KeepCandidates, KeepsOrderRowsTextsAndListGrouping) {
  Logger logger;
  RetrieveNeighborsResult candidates = Candidates({{{10, 1}, {11, 1}}, {{12, 1}, {13, 1}, {14, 1}}});
  std::vector<std::string> texts = {"a", "b", "c", "d", "e"};
  // The kept positions are flat: 1 is the second item of list 0, and 3 is the second item of list
  // 1.
  KeepCandidates(candidates, &texts, {1, 3}, logger);

  EXPECT_EQ(candidates.matching_ids, (std::vector<uint64_t>{11, 13}));
  EXPECT_EQ(candidates.present, (std::vector<uint8_t>{1, 1}));
  // One item survives in each list, so the offsets {0, 2, 5} shrink to {0, 1, 2}.
  EXPECT_EQ(candidates.centroid_to_matching_indices, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(texts, (std::vector<std::string>{"b", "d"}));
  ASSERT_EQ(candidates.embeddings.rows, 2u);
  ASSERT_EQ(candidates.embeddings.cols, 2u);
  // Old rows 1 and 3 become rows 0 and 1. Payload, hash and text of a candidate have to move
  // together, since they are matched by position alone.
  EXPECT_EQ(candidates.embeddings.data[0], 1);
  EXPECT_EQ(candidates.embeddings.data[1], 101);
  EXPECT_EQ(candidates.embeddings.data[2], 3);
  EXPECT_EQ(candidates.embeddings.data[3], 103);
}

TEST(KeepCandidates, KeepingEveryPositionLeavesEverythingInPlace) {
  Logger logger;
  RetrieveNeighborsResult candidates = Candidates({{{10, 1}, {11, 1}}, {{12, 1}}});
  std::vector<std::string> texts = {"a", "b", "c"};
  KeepCandidates(candidates, &texts, {0, 1, 2}, logger);

  EXPECT_EQ(candidates.matching_ids, (std::vector<uint64_t>{10, 11, 12}));
  EXPECT_EQ(candidates.centroid_to_matching_indices, (std::vector<uint64_t>{0, 2, 3}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
  // Element 5 is the second byte of row 2, that is 2 + 100.
  EXPECT_EQ(candidates.embeddings.data[5], 102);
}

TEST(KeepCandidates, EmptiedListsKeepTheirPlaceInTheOffsets) {
  Logger logger;
  RetrieveNeighborsResult candidates = Candidates({{{1, 1}}, {{2, 1}, {3, 1}}, {{4, 1}}});
  // A null texts pointer means there are no metadata texts to narrow. Position 3 is the only item
  // of the last list, so {0, 1, 3, 4} becomes {0, 0, 0, 1}.
  KeepCandidates(candidates, nullptr, {3}, logger);
  EXPECT_EQ(candidates.centroid_to_matching_indices, (std::vector<uint64_t>{0, 0, 0, 1}));

  // This narrows the already narrowed result to nothing; the three lists must still be there, as
  // list positions from a probe index into these offsets.
  KeepCandidates(candidates, nullptr, {}, logger);
  EXPECT_TRUE(candidates.matching_ids.empty());
  EXPECT_EQ(candidates.embeddings.rows, 0u);
  EXPECT_EQ(candidates.centroid_to_matching_indices, (std::vector<uint64_t>{0, 0, 0, 0}));
}

TEST(KeepCandidates, RowsOfWidthZeroGiveAKeptByZeroMatrix) {
  Logger logger;
  RetrieveNeighborsResult candidates = Candidates({{{1, 1}, {2, 1}, {3, 1}}});
  // Only the payload is replaced; the three hashes stay, so the row count must still follow the
  // kept positions when there are no bytes to copy.
  candidates.embeddings = Array2D<uint8_t>(3, 0);
  KeepCandidates(candidates, nullptr, {0, 2}, logger);
  EXPECT_EQ(candidates.embeddings.rows, 2u);
  EXPECT_EQ(candidates.embeddings.cols, 0u);
  EXPECT_EQ(candidates.matching_ids, (std::vector<uint64_t>{1, 3}));
}

TEST(KeepCandidates, PositionsOutOfBoundsThrowAndChangeNothing) {
  Logger logger;
  RetrieveNeighborsResult candidates = Candidates({{{1, 1}, {2, 1}}});
  std::vector<std::string> texts = {"a"};
  try {
    // Position 2 is one past the end of two candidates. The valid position 0 comes first, so
    // narrowing in place before checking everything would show up in the expectations at the end.
    KeepCandidates(candidates, nullptr, {0, 2}, logger);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds while filtering item_ids");
  }
  try {
    // Both positions are valid for the hashes, but position 1 has no text. The texts therefore
    // need their own bounds check, made before the hashes are touched.
    KeepCandidates(candidates, &texts, {0, 1}, logger);
    FAIL() << "expected std::out_of_range";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Index out of bounds while filtering metadata");
  }
  EXPECT_EQ(candidates.matching_ids, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(texts, (std::vector<std::string>{"a"}));
}

// A batch probe: row q lists the list positions query q probes.
search::CoarseProbeResult Probe(const std::vector<std::vector<uint32_t>>& per_query) {
  search::CoarseProbeResult probe;
  probe.n_queries = per_query.size();
  // The matrix has a single width, taken from the first query, so every row passed in must have
  // that length. An empty batch gives a matrix of zero by zero.
  probe.list_positions = Array2D<uint32_t>(per_query.size(), per_query.empty() ? 0 : per_query[0].size());
  for (size_t q = 0; q < per_query.size(); ++q) {
    std::copy(per_query[q].begin(), per_query[q].end(), probe.list_positions.row(q));
  }
  return probe;
}

TEST(MostCopiesSeenByOneQuery, CountsEveryCopyAfterTheFirstAmongTheListsOneQueryProbes) {
  // Lists 0 and 1 hold copies of the same 50 items, lists 2 and 3 share one item.
  std::vector<std::pair<uint64_t, uint8_t>> first, second;
  for (uint64_t h = 100; h < 150; ++h) {
    first.push_back({h, 1});
    second.push_back({h, 1});
  }
  const RetrieveNeighborsResult candidates = Candidates({first, second, {{1, 1}, {2, 1}}, {{1, 1}, {3, 1}}});

  struct Case {
    std::vector<std::vector<uint32_t>> lists;
    size_t copies;
  };
  // The result is a maximum over queries, not a sum: in the third case one query sees 1 copy and
  // the other 50. The fourth case swaps those queries to show that their order does not matter.
  const std::vector<Case> cases = {
      {{{2, 3}, {3, 2}, {0, 2}}, 1},  // no query probes both lists of the 50 copies
      {{{0, 2}, {1, 3}}, 0},          // each query sees one copy of everything it sees
      {{{2, 3}, {0, 1}}, 50},         // the most any one query sees, not the batch's 51
      {{{0, 1}, {2, 3}}, 50},
      {{{3}}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(MostCopiesSeenByOneQuery(candidates, Probe(c.lists)), c.copies);

  // Every query probing every list sees every copy after the first.
  EXPECT_EQ(MostCopiesSeenByOneQuery(Candidates({{{1, 1}, {2, 1}}, {{1, 1}, {1, 1}, {3, 1}}}), Probe({{0, 1}})), 2u);
  EXPECT_EQ(MostCopiesSeenByOneQuery(Candidates({{{1, 1}}, {{2, 1}}}), Probe({{0, 1}})), 0u);
}

TEST(MostCopiesSeenByOneQuery, SkipsAQueryWithAListPositionBeyondTheCandidates) {
  const RetrieveNeighborsResult candidates = Candidates({{{1, 1}, {2, 1}}, {{1, 1}, {2, 1}}});
  EXPECT_EQ(MostCopiesSeenByOneQuery(candidates, Probe({{0, 1}})), 2u);
  // Only lists 0 and 1 exist, so the query probing list 2 is skipped, while the other one still
  // counts its 2 copies.
  EXPECT_EQ(MostCopiesSeenByOneQuery(candidates, Probe({{0, 2}, {1, 0}})), 2u);
  EXPECT_EQ(MostCopiesSeenByOneQuery(candidates, Probe({{5, 1}})), 0u);
}

TEST(DropRepeatedResults, KeepsEachQuerysFirstCopyAndCutsToTopK) {
  search::RankResults results(2, 4);
  results.ids = {{5, 6, 5, 7, 8}, {9, 9}};
  results.distances = {{0.1f, 0.2f, 0.3f, 0.4f, 0.5f}, {1.0f, 2.0f}};
  results.metadata = {{"a", "b", "c", "d", "e"}, {}};
  results.counts = {5, 2};
  // Repeats go before the cut: 5, 6, 5, 7, 8 becomes 5, 6, 7, 8 and then 5, 6, 7. Cutting to three
  // first would leave only 5 and 6.
  DropRepeatedResults(results, 3);

  EXPECT_EQ(results.ids[0], (std::vector<uint64_t>{5, 6, 7}));
  EXPECT_EQ(results.distances[0], (std::vector<float>{0.1f, 0.2f, 0.4f}));
  EXPECT_EQ(results.metadata[0], (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(results.counts[0], 3);
  EXPECT_EQ(results.ids[1], (std::vector<uint64_t>{9}));
  EXPECT_EQ(results.distances[1], (std::vector<float>{1.0f}));
  // A query without metadata has to stay without it, although its ids and distances shrink from
  // two entries to one.
  EXPECT_TRUE(results.metadata[1].empty());
  EXPECT_EQ(results.counts[1], 1);
}

}  // namespace
}  // namespace zelvor
