// The walk that turns one metadata document into new per-centroid summary records.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "filter/centroid_summary.h"

namespace zelvor::filter {

// Walks `document` (an item's metadata under centroid `centroid_id`): every member of every
// object, at any depth and inside arrays, gets the path prefix + "." + name (the bare name at
// the root), inserted into `keys`, and one record appended to records[path]:
//   number  -> min = max = the value;
//   string  -> the no-number range, hashes [hash of the string];
//   boolean -> the no-number range, hashes [hash of "true"/"false"];
//   array   -> hashes [hash of its compact JSON text, then of each string and boolean element],
//              the range of its number elements (the empty range when it has none);
//   object, null -> the empty range, no hashes.
// Pass the empty prefix for a document's root (a member named "" below the root gives its own
// members paths starting with "."). A document nested deeper than kMaxJsonNesting is refused
// before the walk starts. A failure is logged at CRITICAL and thrown as std::runtime_error
// "Error while retrieving keys and metadata centroid map: " + its text, once per level of
// recursion; keys and records keep what was added before it.
void RetrieveKeysAndMetadataCentroidMap(const nlohmann::json& document, FieldPathSet& keys, const uint32_t& centroid_id,
                                        SummaryRecords& records, const std::string& prefix);

}  // namespace zelvor::filter
