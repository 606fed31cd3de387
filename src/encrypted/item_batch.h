// ItemBatch: the items the index front hands to the encrypted client, and the batch
// RetrieveAllEmbeddings hands back. RetrievedItem: one item of RetrieveItems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/array2d.h"

namespace zelvor_encrypted_index {

struct ItemBatch {
  // One identifier per item.
  std::vector<std::string> ids;
  // One row per item: float vectors or quantized codes. The client uses only the raw bytes
  // of each row (columns x element size bytes).
  std::variant<zelvor::Array2D<uint8_t>, zelvor::Array2D<float>, zelvor::Array2D<uint16_t>, zelvor::Array2D<uint32_t>>
      payload;
  // Empty, or one entry per item.
  std::vector<std::vector<uint8_t>> contents;
  // Empty, or one JSON text per item.
  std::vector<std::string> metadata;

  // The payload accessors throw std::bad_variant_access when the variant holds nothing.
  [[nodiscard]] size_t payload_rows() const;
  // True when rows x columns is 0.
  [[nodiscard]] bool payload_empty() const;
  // The payload's rows as bytes; valid while the payload is neither replaced nor destroyed.
  [[nodiscard]] zelvor::Array2DView<const uint8_t> payload_view() const;
};

struct RetrievedItem {
  std::string id;                 // the identifier asked for
  std::string metadata;           // empty when not asked for or none is stored
  std::vector<uint8_t> vector;    // the decrypted payload row; empty when not asked for or not stored
  std::vector<uint8_t> contents;  // empty when not asked for or not stored
};

}  // namespace zelvor_encrypted_index
