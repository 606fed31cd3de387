// Matrices of bytes as the stores hand them out: always fresh, owned copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/array2d.h"

namespace zelvor_encrypted_index::internal::backing_store {

// `length` bytes as one row; an empty matrix (0 x 0, no storage) when length is 0.
inline zelvor::Array2D<unsigned char> OneRow(const void* data, size_t length) {
  if (length == 0) return {};
  zelvor::Array2D<unsigned char> row;
  row.rows = 1;
  row.cols = length;
  row.AllocateOwned(length);
  std::memcpy(row.data, data, length);
  return row;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
