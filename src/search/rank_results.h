// RankResults: what a ranker returns for a query batch.
//
// Per query q, once ranking is done: ids[q] and distances[q] hold counts[q] entries, nearest
// first (distances ascending; candidates whose distance is NaN come last), and metadata[q]
// holds the same number of texts when the ranker attached metadata, else nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace zelvor::search {

struct RankResults {
  std::vector<std::vector<uint64_t>> ids;         // item hashes per query
  std::vector<std::vector<float>> distances;      // parallel to ids
  std::vector<int32_t> counts;                    // results per query
  std::vector<std::vector<std::string>> metadata;  // parallel to ids when attached

  RankResults() = default;
  // n_queries empty rows in ids, distances and metadata, each reserving `capacity` entries,
  // and n_queries zero counts. The outer vectors are never resized afterwards, so one thread
  // per query may fill its own rows.
  RankResults(size_t n_queries, size_t capacity)
      : ids(n_queries), distances(n_queries), counts(n_queries, 0), metadata(n_queries) {
    for (size_t q = 0; q < n_queries; ++q) {
      ids[q].reserve(capacity);
      distances[q].reserve(capacity);
      metadata[q].reserve(capacity);
    }
  }

  // Results are handed on by move; a copy would duplicate every row for nothing.
  RankResults(const RankResults&) = delete;
  RankResults& operator=(const RankResults&) = delete;
  RankResults(RankResults&&) = default;
  RankResults& operator=(RankResults&&) = default;
};

// The rankers take top_k as unsigned 32-bit. A wider top_k from a caller saturates there
// instead of wrapping (2^32 would otherwise become 0 and return nothing).
inline unsigned ClampTopK(uint64_t top_k) {
  constexpr uint64_t kMax = std::numeric_limits<unsigned>::max();
  return static_cast<unsigned>(top_k < kMax ? top_k : kMax);
}

}  // namespace zelvor::search
