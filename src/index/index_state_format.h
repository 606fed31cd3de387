// The byte format of the stored index state "<name>.zvs": a FlatBuffers buffer with root
// table IndexState (index_state.fbs), no file identifier, no size prefix, fields equal to
// their default left out.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "index/index_state_generated.h"
#include "index/quantizer_set.h"

namespace zelvor {

// What one stored state holds.
struct IndexStateFields {
  const std::string& index_name;
  const IndexConfig& config;
  const QuantizerSet& quantizers;
  bool is_trained = false;
  int32_t quantizer_version = 0;
};

// The finished buffer. An index type outside 0-3 throws std::invalid_argument "Unknown index
// type", a metric outside 0-2 "Unknown distance metric", a dimension, n_lists, pq_dim, pq_bits
// or sq_bits above 2^32 - 1 "<field> <value> is too large to store".
[[nodiscard]] std::vector<uint8_t> SerializeIndexStateFields(const IndexStateFields& fields);

// A stored state read back in full.
struct StoredIndexState {
  std::string index_name;
  std::unique_ptr<IndexConfig> config;
  QuantizerSet quantizers;
  bool is_trained = false;
  int32_t quantizer_version = 0;
};

// Verifies and reads `bytes` (the failures of the three functions below). Absent flag and
// version read as false and 0.
[[nodiscard]] StoredIndexState ReadIndexState(const std::vector<uint8_t>& bytes);

// The root table of `bytes` once verified (depth 64, at most 1,000,000 tables, alignment
// checked). Throws std::invalid_argument "Could not deserialize index config: buffer is
// empty" for no bytes and "Could not deserialize index config: buffer is invalid" for a
// buffer that fails verification or lacks the name, the configuration or one of its type and
// metric texts. The table points into `bytes`.
[[nodiscard]] const stored::IndexState& VerifiedIndexState(const std::vector<uint8_t>& bytes);

// The configuration of a stored table. Texts are matched exactly: anything else throws
// std::invalid_argument "Unknown index type" or "Unknown distance metric". The embedding-model
// name is always present (empty when the table has none).
[[nodiscard]] std::unique_ptr<IndexConfig> IndexConfigFromTable(const stored::IndexConfigTable& table);

// The quantizers of a stored table (all lists empty when absent), copied out of the buffer.
// A codebook whose value count is not a multiple of its positive column count throws
// std::invalid_argument "Data size must be a multiple of the number of columns".
[[nodiscard]] QuantizerSet QuantizersFromTable(const stored::QuantizersTable* table);

}  // namespace zelvor
