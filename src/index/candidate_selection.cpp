#include "index/candidate_selection.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "search/rank_frame.h"

namespace zelvor {

using zelvor_encrypted_index::RetrieveNeighborsResult;

namespace {

[[noreturn]] void ThrowOutOfBounds(Logger& logger, const std::string& text) {
  logger.Log(LogLevel::CRITICAL, text);
  throw std::out_of_range(text);
}

// New offsets: each list keeps the number of kept positions inside its old range.
std::vector<uint64_t> KeptOffsets(const std::vector<uint64_t>& offsets, const std::vector<uint32_t>& positions) {
  std::vector<uint64_t> kept(offsets.size(), 0);
  for (size_t j = 0; j + 1 < offsets.size(); ++j) {
    const auto first = std::lower_bound(positions.begin(), positions.end(), offsets[j]);
    const auto last = std::lower_bound(first, positions.end(), offsets[j + 1]);
    kept[j + 1] = kept[j] + static_cast<uint64_t>(last - first);
  }
  return kept;
}

// Whether two present candidates in [begin, end) carry one item hash. A sorted copy costs far
// less than a hash set of every candidate, and lists seldom hold repeats.
bool HasPresentRepeats(const RetrieveNeighborsResult& candidates, uint64_t begin, uint64_t end,
                       std::vector<uint64_t>& scratch) {
  scratch.clear();
  for (uint64_t r = begin; r < end; ++r) {
    if (candidates.present[r] != 0) scratch.push_back(candidates.matching_ids[r]);
  }
  std::sort(scratch.begin(), scratch.end());
  return std::adjacent_find(scratch.begin(), scratch.end()) != scratch.end();
}

// Every candidate kept: the common query without deletions, repeats or filter, whose payload
// rows then need no copy.
bool KeepsEverything(const RetrieveNeighborsResult& candidates, const std::vector<std::string>* metadata,
                     const std::vector<uint32_t>& positions) {
  const size_t n = candidates.matching_ids.size();
  if (positions.size() != n || candidates.present.size() != n || candidates.embeddings.rows != n) return false;
  if (metadata != nullptr && metadata->size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (positions[i] != i) return false;
  }
  return true;
}

// Keeps, in order, at most `limit` of one query's results, those for which keep(i) holds (i
// their position before anything moved): identifiers, distances and, when attached, metadata
// texts. Returns how many were kept, as the query's count.
template <typename Id, typename Keep>
int32_t KeepResults(std::vector<Id>& ids, std::vector<float>& distances, std::vector<std::string>& texts,
                    size_t limit, const Keep& keep) {
  const bool with_texts = texts.size() == ids.size() && !texts.empty();
  size_t kept = 0;
  for (size_t i = 0; i < ids.size() && kept < limit; ++i) {
    if (!keep(i)) continue;
    if (kept != i) {
      ids[kept] = std::move(ids[i]);
      distances[kept] = distances[i];
      if (with_texts) texts[kept] = std::move(texts[i]);
    }
    ++kept;
  }
  ids.resize(kept);
  distances.resize(kept);
  if (with_texts) texts.resize(kept);
  return static_cast<int32_t>(kept);
}

}  // namespace

std::vector<uint32_t> UsableCandidates(const RetrieveNeighborsResult& candidates) {
  const std::vector<uint64_t>& offsets = candidates.centroid_to_matching_indices;
  std::vector<uint32_t> usable;
  usable.reserve(candidates.matching_ids.size());
  std::vector<uint64_t> scratch;
  std::unordered_set<uint64_t> seen_in_list;
  for (size_t j = 0; j + 1 < offsets.size(); ++j) {
    const bool repeats = HasPresentRepeats(candidates, offsets[j], offsets[j + 1], scratch);
    seen_in_list.clear();
    for (uint64_t r = offsets[j]; r < offsets[j + 1]; ++r) {
      if (candidates.present[r] == 0) continue;
      if (!repeats || seen_in_list.insert(candidates.matching_ids[r]).second) {
        usable.push_back(static_cast<uint32_t>(r));
      }
    }
  }
  return usable;
}

void KeepCandidates(RetrieveNeighborsResult& candidates, std::vector<std::string>* metadata,
                    const std::vector<uint32_t>& positions, Logger& logger) {
  if (KeepsEverything(candidates, metadata, positions)) return;
  const size_t n = candidates.matching_ids.size();
  std::vector<uint64_t> hashes;
  std::vector<uint8_t> present;
  std::vector<std::string> texts;
  hashes.reserve(positions.size());
  present.reserve(positions.size());
  if (metadata != nullptr) texts.reserve(positions.size());
  for (uint32_t v : positions) {
    if (v >= n) ThrowOutOfBounds(logger, "Index out of bounds while filtering item_ids");
    hashes.push_back(candidates.matching_ids[v]);
    present.push_back(candidates.present[v]);
    if (metadata != nullptr) {
      if (v >= metadata->size()) ThrowOutOfBounds(logger, "Index out of bounds while filtering metadata");
      texts.push_back((*metadata)[v]);
    }
  }

  const Array2D<uint8_t>& rows = candidates.embeddings;
  const size_t width = rows.cols;
  Array2D<uint8_t> kept_rows(positions.size(), width);
  for (size_t i = 0; i < positions.size() && width > 0; ++i) {
    if (positions[i] >= rows.rows) {
      logger.Log(LogLevel::CRITICAL, "Exception occurred during payload filtering");
      throw std::out_of_range("Index out of bounds while filtering payloads");
    }
    std::memcpy(kept_rows.data + i * width, rows.data + positions[i] * width, width);
  }

  candidates.centroid_to_matching_indices = KeptOffsets(candidates.centroid_to_matching_indices, positions);
  candidates.matching_ids = std::move(hashes);
  candidates.present = std::move(present);
  candidates.embeddings = std::move(kept_rows);
  if (metadata != nullptr) *metadata = std::move(texts);
}

size_t MostCopiesSeenByOneQuery(const RetrieveNeighborsResult& candidates, const search::CoarseProbeResult& probe) {
  const std::vector<uint64_t>& hashes = candidates.matching_ids;
  std::vector<uint64_t> sorted = hashes;
  std::sort(sorted.begin(), sorted.end());
  std::vector<uint64_t> repeated;  // each hash more than one candidate carries, ascending
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i] == sorted[i - 1] && (repeated.empty() || repeated.back() != sorted[i])) repeated.push_back(sorted[i]);
  }
  if (repeated.empty()) return 0;

  // The candidates carrying a repeated hash, each as the number of its hash in `repeated`,
  // grouped by list as the candidates are; `offsets` finds each list's group.
  std::vector<uint32_t> rows;
  std::vector<uint32_t> numbers;
  for (size_t r = 0; r < hashes.size(); ++r) {
    const auto found = std::lower_bound(repeated.begin(), repeated.end(), hashes[r]);
    if (found == repeated.end() || *found != hashes[r]) continue;
    rows.push_back(static_cast<uint32_t>(r));
    numbers.push_back(static_cast<uint32_t>(found - repeated.begin()));
  }
  const std::vector<uint64_t> offsets = KeptOffsets(candidates.centroid_to_matching_indices, rows);

  const Array2D<uint32_t>& positions = probe.list_positions;
  std::vector<size_t> last_seen_by(repeated.size(), std::numeric_limits<size_t>::max());
  size_t most = 0;
  for (size_t q = 0; q < positions.rows; ++q) {
    const uint32_t* lists = positions.row(q);
    if (std::any_of(lists, lists + positions.cols, [&](uint32_t p) { return p + uint64_t{1} >= offsets.size(); })) {
      continue;
    }
    size_t copies = 0;
    for (uint32_t entry : search::CollectCandidateRows(offsets, lists, positions.cols, 0)) {
      size_t& seen = last_seen_by[numbers[entry]];
      if (seen == q) ++copies;
      seen = q;
    }
    most = std::max(most, copies);
  }
  return most;
}

void DropRepeatedResults(search::RankResults& results, size_t top_k) {
  std::unordered_set<uint64_t> seen;
  for (size_t q = 0; q < results.ids.size(); ++q) {
    seen.clear();
    const std::vector<uint64_t>& ids = results.ids[q];
    results.counts[q] = KeepResults(results.ids[q], results.distances[q], results.metadata[q], top_k,
                                    [&](size_t i) { return seen.insert(ids[i]).second; });
  }
}

void DropResultsWithoutIds(QueryResults& results) {
  for (size_t q = 0; q < results.ids.size(); ++q) {
    const std::vector<std::string>& ids = results.ids[q];
    results.counts[q] = KeepResults(results.ids[q], results.distances[q], results.metadata[q], ids.size(),
                                    [&](size_t i) { return !ids[i].empty(); });
  }
}

}  // namespace zelvor
