// Identifiers repeated inside one upsert.
//
// The encrypted layer does not look for repeats inside one batch: each copy would get a
// position and a token of its own while their records overwrite each other in an order no
// one chose. Upsert therefore keeps only the last occurrence of each identifier, as if the
// items had been upserted one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/logger.h"

namespace zelvor {

// True when an identifier occurs more than once; then logs "Warning: Duplicate IDs detected.
// Skipping duplicate IDs." at WARNING and writes the same line to stderr.
bool WarnOnDuplicateIds(const std::vector<std::string>& ids, Logger& logger);

// The items of one upsert: one identifier and vector row per item; contents and metadata
// empty or one entry per item.
struct UpsertItems {
  std::vector<std::string> ids;
  Array2D<float> vectors;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
};

// The items at the last occurrence of every identifier, in their original order.
// REQUIRES: vectors has one row per identifier, contents and metadata are empty or as long.
[[nodiscard]] UpsertItems KeepLastOccurrences(const std::vector<std::string>& ids, const Array2D<float>& vectors,
                                              const std::vector<std::vector<uint8_t>>& contents,
                                              const std::vector<std::string>& metadata);

}  // namespace zelvor
