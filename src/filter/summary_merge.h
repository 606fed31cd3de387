// Merging one upsert's new summary records into the stored summaries of each field path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/centroid_summary.h"

namespace zelvor::filter {

// One buffer per name, in the order of `names`; stored[j] is what is stored for names[j] (empty
// when nothing is). Per name:
//   - when every record of records[name] is already covered by the stored summary of its
//     centroid (range inside the stored range unless the record's range is empty, every hash
//     present), the output is a byte-for-byte copy of stored[j];
//   - otherwise the stored summaries with every record folded in: the range widened (the
//     records of single strings and booleans never widen it) and the hashes merged into an ascending,
//     distinct union, written in the stored format.
// A name without records rewrites its stored summaries (an empty list when nothing is stored).
// A malformed stored buffer is logged at CRITICAL and thrown as std::runtime_error; lists of
// different lengths throw std::invalid_argument.
[[nodiscard]] std::vector<std::vector<uint8_t>> SerializeMetadataCentroidMaps(
    const std::vector<std::string>& names, const std::vector<std::vector<uint8_t>>& stored,
    const SummaryRecords& records);

}  // namespace zelvor::filter
