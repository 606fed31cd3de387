/*
 * Gives the payload's shape and bytes without the caller knowing its element type. Each accessor
 * visits whichever matrix the variant holds, and the view points into that matrix instead of
 * copying it.
 */
#include "encrypted/item_batch.h"

namespace zelvor_encrypted_index {

size_t ItemBatch::payload_rows() const {
  return std::visit([](const auto& matrix) { return static_cast<size_t>(matrix.rows); }, payload);
}

bool ItemBatch::payload_empty() const {
  return std::visit([](const auto& matrix) { return matrix.rows * matrix.cols == 0; }, payload);
}

zelvor::Array2DView<const uint8_t> ItemBatch::payload_view() const {
  return std::visit(
      [](const auto& matrix) {
        using Element = std::remove_pointer_t<decltype(matrix.data)>;
        // Only the columns are scaled to bytes: 10 x 128 floats become 10 rows of 512 bytes.
        return zelvor::Array2DView<const uint8_t>{reinterpret_cast<const uint8_t*>(matrix.data),
                                                  static_cast<size_t>(matrix.rows),
                                                  static_cast<size_t>(matrix.cols) * sizeof(Element)};
      },
      payload);
}

}  // namespace zelvor_encrypted_index
