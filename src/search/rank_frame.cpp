/*
 * Turns the selections kept while ranking into result rows, and holds the checks that guard the
 * indexing on the way there. Offsets and list positions become row numbers, and a row number then
 * indexes the ids and the metadata texts alike, so the count and position checks must pass before
 * rows are collected or extracted. Extraction consumes the heap it is given. The chunked mode
 * reaches it through the merge of its per-thread heaps.
 */
#include "search/rank_frame.h"

#include <cmath>
#include <stdexcept>

#include "core/log_and_throw.h"

namespace zelvor::search {

void FailOutOfRange(const std::string& message) { LogAndThrow<std::out_of_range>(GetLogger(), message); }

void FailRuntime(const std::string& message) { LogAndThrow<std::runtime_error>(GetLogger(), message); }

// List p spans offsets[p] to offsets[p + 1], so both entries must exist: 5 offsets describe 4
// lists, position 3 passes and position 4 fails. Empty offsets fail every position.
void CheckCentroidIndex(uint64_t position, uint64_t offsets_size, const char* ranker_name) {
  if (position + 1 < offsets_size) return;
  FailOutOfRange(std::string(ranker_name) + ": centroid_idx (" + std::to_string(position) +
                 ") + 1 >= centroid_to_matching_indices.size() (" + std::to_string(offsets_size) + ")");
}

std::vector<uint32_t> CollectCandidateRows(const std::vector<uint64_t>& offsets, const uint32_t* positions,
                                           size_t width, size_t reserve) {
  std::vector<uint32_t> rows;
  rows.reserve(reserve);
  for (size_t t = 0; t < width; ++t) {
    const uint64_t p = positions[t];
    // A list whose end is not past its start adds no rows; a position probed twice adds its rows
    // twice.
    for (uint64_t r = offsets[p]; r < offsets[p + 1]; ++r) rows.push_back(static_cast<uint32_t>(r));
  }
  return rows;
}

void ExtractTopK(RankResults& results, size_t query, BoundedTopK& top, const std::vector<std::string>& metadata,
                 bool include_metadata, bool take_root, const std::vector<uint64_t>* ids_by_row) {
  TopKHeap& heap = top.heap();
  const size_t ranked = heap.size();
  // NaN candidates only fill places the heap left free: with bound 10, 7 ranked and 5 NaN entries,
  // 3 of them are reported and count is 10.
  const size_t unranked = std::min(top.nan_entries().size(), top.bound() - ranked);
  const size_t count = ranked + unranked;
  std::vector<uint64_t>& ids = results.ids[query];
  std::vector<float>& distances = results.distances[query];
  std::vector<std::string>& texts = results.metadata[query];
  ids.resize(count);
  distances.resize(count);
  if (include_metadata) texts.resize(count);

  const auto place = [&](size_t i, const TopKEntry& entry) {
    // Without ids_by_row the entry must carry its real id, as the chunked mode's entries do; those
    // made by OfferRun hold 0.
    ids[i] = ids_by_row != nullptr ? (*ids_by_row)[entry.row] : entry.id;
    distances[i] = take_root ? std::sqrt(entry.distance) : entry.distance;
    if (include_metadata) texts[i] = metadata[entry.row];
  };
  // The heap gives up its farthest entry first, so filling from the back leaves the nearest at
  // index 0.
  for (size_t i = ranked; i-- > 0;) {
    place(i, heap.top());
    heap.pop();
  }
  for (size_t i = 0; i < unranked; ++i) place(ranked + i, top.nan_entries()[i]);
  results.counts[query] = static_cast<int32_t>(count);
}

void MergeThreadHeaps(std::vector<BoundedTopK>& heaps, size_t k, const std::vector<std::string>& metadata,
                      bool include_metadata, bool take_root, RankResults& results) {
  BoundedTopK merged(k);
  for (BoundedTopK& thread_top : heaps) {
    TopKHeap& heap = thread_top.heap();
    while (!heap.empty()) {
      merged.Offer(heap.top());
      heap.pop();
    }
    // NaN entries are kept outside the heap, so draining the heap alone would lose them.
    for (const TopKEntry& entry : thread_top.nan_entries()) merged.Offer(entry);
  }
  ExtractTopK(results, 0, merged, metadata, include_metadata, take_root);
}

bool IncludesMetadata(const std::vector<int>& include) {
  return std::find(include.begin(), include.end(), kIncludeMetadata) != include.end();
}

void CheckMetadataCount(const RankingInputs& in, const char* ranker_name) {
  const size_t candidates = in.neighbors.matching_ids.size();
  // Texts are read by row without a bounds check, so a shorter list must fail here.
  if (!IncludesMetadata(in.include) || in.metadata.size() == candidates) return;
  FailInvalidArgument(std::string(ranker_name) + ": metadata.size() (" + std::to_string(in.metadata.size()) +
                      ") != item_ids.size() (" + std::to_string(candidates) + ")");
}

void CheckIdsMatchRows(const RankingInputs& in) {
  if (in.neighbors.embeddings.rows == in.neighbors.matching_ids.size()) return;
  FailInvalidArgument("Matching IDs and embeddings have different sizes.",
                      "Matching IDs and embeddings have different sizes");
}

}  // namespace zelvor::search
