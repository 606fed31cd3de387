// The centroid pre-filter: which centroids may hold an item that satisfies a filter, judged from
// the per-field summaries alone (numeric range and value hashes).
//
// It over-approximates the exact evaluator: a centroid holding an item that FilterDocuments
// would accept always passes, so skipping the others loses no match. To keep that promise:
//   - a centroid without a summary for a field holds no item with that path, so the condition
//     is judged as the exact evaluator judges an absent field (AbsentFieldSatisfies);
//   - "$not" and "$nor" always pass: negating a "may match" answer is not sound;
//   - operands that summaries cannot judge (null, arrays, objects, non-numbers under a
//     comparison, "$ne", "$nin", "$exists", "$type", "$regex", unknown operators) pass.
// The caller must therefore offer every centroid it wants judged, including centroids with no
// summary for any of the filter's fields: such a centroid can still hold matches (for example
// for {"f": {"$exists": false}}).
//
// Thread safety: re-entrant; inputs and filter are read-only.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/filter_inputs.h"

namespace zelvor::filter {

// Inputs for PreFilterCentroids: copies of the map and of the centroid ids (order kept).
[[nodiscard]] FilterInputs BuildCentroidSet(const MetadataCentroidMap& map, const std::vector<uint32_t>& centroids);

// The ids of inputs.centroids that may match `filter` (normal form), in their input order. With
// `validate` set, ValidateFilters runs first. An "$in" or "$nin" operand that is not an array,
// met against a summary, is logged at CRITICAL and thrown as std::invalid_argument "$in/$nin
// requires an array"; a non-object filter throws the JSON library's invalid_iterator 207. A
// failure for one centroid ends the whole call.
[[nodiscard]] std::vector<uint32_t> PreFilterCentroids(const FilterInputs& inputs, const nlohmann::json& filter,
                                                       bool validate);

// Whether the centroid may hold an item matching `filter`, from inputs.centroid_map alone.
[[nodiscard]] bool CentroidMayMatch(const FilterInputs& inputs, const nlohmann::json& filter, uint32_t centroid_id);

}  // namespace zelvor::filter
