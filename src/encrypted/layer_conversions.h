// Small conversions and counters of the encrypted layer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/store_config.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

// positions[k] = counters[ids[k]], then that counter is incremented, in input order.
// Throws std::out_of_range when an id has no counter.
[[nodiscard]] std::vector<uint32_t> CountCentroids(const std::vector<uint32_t>& ids, std::vector<uint32_t>& counters);

// Unkeyed SHA3-64 of each string's bytes (one OpenMP loop).
[[nodiscard]] std::vector<uint64_t> HashMetadataFields(const std::vector<std::string>& fields);

[[nodiscard]] std::vector<std::vector<uint8_t>> ConvertMetadataToByteVectors(const std::vector<std::string>& texts);

// One byte vector per row.
[[nodiscard]] std::vector<std::vector<uint8_t>> ConvertArray2DToVectorOfVectors(const zelvor::Array2D<uint8_t>& rows);

// Bit 1 always; 2 metadata, 4 contents, 8 vector. An empty list asks for everything (15).
[[nodiscard]] uint32_t EnumArrayToItemField(const std::vector<zelvor::ItemFields>& fields);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
