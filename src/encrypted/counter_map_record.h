// The stored record of a counter map: one AES-256-GCM record under the index key whose
// plaintext is the counts as consecutive little-endian uint32 values, one per centroid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/array2d.h"
#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

// All bytes of a matrix as one span (a map or configuration item as a store returns it).
inline std::span<const uint8_t> MatrixBytes(const zelvor::Array2D<uint8_t>& matrix) {
  return {matrix.data, static_cast<size_t>(matrix.rows * matrix.cols)};
}

// One row of 4 x counts + 28 bytes.
[[nodiscard]] zelvor::Array2D<uint8_t> EncryptCounterMap(const std::vector<uint32_t>& counts,
                                                         const cryptography::Bytes32& index_key);

// The counts of a stored record, decrypted strictly (the tag is always checked; an empty or
// short record throws). A trailing part shorter than 4 bytes is dropped.
[[nodiscard]] std::vector<uint32_t> DecryptCounterMap(std::span<const uint8_t> record,
                                                      const cryptography::Bytes32& index_key);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
