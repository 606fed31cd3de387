/*
 * One backward scan of the identifiers picks the row positions to keep, and that single list then
 * filters identifiers, vectors, contents and metadata alike, so row n still describes one item in
 * all four. The duplicate check is a separate call that changes nothing and shares no state with
 * the filtering.
 */
#include "index/duplicate_ids.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string_view>
#include <unordered_set>

namespace zelvor {

namespace {

// Positions of the last occurrence of every identifier, ascending.
std::vector<size_t> LastOccurrences(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  std::vector<size_t> kept;
  // Going backwards, the first sighting of an identifier is its last occurrence: a, b, a keeps 2,
  // then 1, which the reversal turns into 1, 2.
  for (size_t i = ids.size(); i-- > 0;) {
    if (seen.insert(ids[i]).second) kept.push_back(i);
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

template <typename T>
std::vector<T> Select(const std::vector<T>& values, const std::vector<size_t>& kept) {
  std::vector<T> selected;
  // Optional columns may be empty while `kept` is not; indexing them would read out of bounds.
  if (values.empty()) return selected;
  selected.reserve(kept.size());
  for (size_t i : kept) selected.push_back(values[i]);
  return selected;
}

}  // namespace

bool WarnOnDuplicateIds(const std::vector<std::string>& ids, Logger& logger) {
  // The views borrow from `ids`, so no text is copied.
  const std::unordered_set<std::string_view> distinct(ids.begin(), ids.end());
  if (distinct.size() == ids.size()) return false;
  static constexpr const char* kWarning = "Warning: Duplicate IDs detected. Skipping duplicate IDs.";
  logger.Log(LogLevel::WARNING, kWarning);
  std::cerr << kWarning << std::endl;
  return true;
}

UpsertItems KeepLastOccurrences(const std::vector<std::string>& ids, const Array2D<float>& vectors,
                                const std::vector<std::vector<uint8_t>>& contents,
                                const std::vector<std::string>& metadata) {
  const std::vector<size_t> kept = LastOccurrences(ids);
  UpsertItems items{Select(ids, kept), Array2D<float>(kept.size(), vectors.cols), Select(contents, kept),
                    Select(metadata, kept)};
  if (vectors.cols == 0) return items;
  for (size_t row = 0; row < kept.size(); ++row) {
    std::memcpy(items.vectors.row(row), vectors.row(kept[row]), vectors.cols * sizeof(float));
  }
  return items;
}

}  // namespace zelvor
