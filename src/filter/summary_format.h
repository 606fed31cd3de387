// Stored format of the per-centroid metadata summaries: one FlatBuffers buffer per field path,
// root table FieldSummaryList (schema field_summary.fbs), no file identifier, no size prefix.
//
//   FieldSummaryList      field 0 (voffset 4)  summaries: [CentroidFieldSummary], ascending id
//   CentroidFieldSummary  field 0 (voffset 4)  centroid_id: uint32, default 0
//                         field 1 (voffset 6)  min: float64, default -9876543211.0
//                         field 2 (voffset 8)  max: float64, default +9876543211.0
//                         field 3 (voffset 10) value_hashes: [uint32], ascending, distinct
//
// Writing is deterministic, so equal summaries always give equal bytes: scalars equal to their
// default are left out; value_hashes and summaries are always written, empty when there is
// nothing; per centroid, in ascending id order, the hash vector is written first and then the
// table with its fields added in the order max, min, value_hashes, centroid_id; then the vector
// of table offsets and the root. Identical vtables are shared.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filter/centroid_summary.h"
#include "filter/field_summary_generated.h"

namespace zelvor::filter {

// One field path's summaries as a stored buffer (the summaries are written under their keys).
[[nodiscard]] std::vector<uint8_t> SerializeFieldSummaries(const CentroidSummaries& summaries);

// The root table of a stored buffer, after checking that the buffer is a well-formed
// FieldSummaryList. A malformed one throws std::runtime_error naming `path`. The pointer lives
// as long as `buffer`.
[[nodiscard]] const stored::FieldSummaryList& ReadFieldSummaryList(const std::vector<uint8_t>& buffer,
                                                                   const std::string& path);

// The summaries of one root table by centroid id; absent scalars read as their defaults, a
// missing hash vector as no hashes, a missing summary list as no summaries. A later summary
// with the same centroid id replaces an earlier one.
[[nodiscard]] CentroidSummaries DecodeFieldSummaryBuffer(const stored::FieldSummaryList& root);

// The summaries of every name whose buffer is not empty (buffers[j] belongs to names[j]). An
// empty buffer is logged at WARNING and printed on standard error as "Warning: Empty metadata
// buffer for field '<path>'.", and the name left out. A decoding failure is logged at CRITICAL
// and thrown as std::runtime_error "Error while converting buffer to map of centroid map: " +
// its text. Lists of different lengths throw std::invalid_argument.
[[nodiscard]] MetadataCentroidMap DeserializeMetadataCentroidMap(const std::vector<std::string>& names,
                                                                 const std::vector<std::vector<uint8_t>>& buffers);

}  // namespace zelvor::filter
