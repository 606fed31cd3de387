// What an index stores as each item's payload, by index type and training state.
//
//   state and type          payload row                         bytes per item
//   untrained, any type     the float vector                    dimension x 4
//   trained IVF             nothing                             0
//   trained IVFFLAT         the float vector                    dimension x 4
//   trained IVFPQ           pq_dim 32-bit codes                 pq_dim x 4
//   trained IVFSQ, 8 bits   one 8-bit code per dimension        dimension
//   trained IVFSQ, 16 bits  one 16-bit code per dimension       dimension x 2
//
// Every item of an index is stored in the form of the index's current state: training
// rewrites all of them. Codes are little-endian, as the search kernels read them.
#pragma once

#include <cstddef>
#include <string>

#include "core/index_config.h"
#include "encrypted/client.h"
#include "encrypted/item_batch.h"

namespace zelvor {

// The largest dimension whose float vectors (the untrained payload of every type) fit the
// encrypted client's largest payload.
inline constexpr size_t kMaxDimension = zelvor_encrypted_index::Client::kMaxPayloadSize / sizeof(float);

// "Dimension <d> is too large: the largest is <kMaxDimension>.", the refusal of a wider one.
[[nodiscard]] std::string DimensionTooLargeMessage(size_t dimension);

enum class PayloadForm {
  kFloats,
  kNothing,
  kPQCodes,
  kSQ8Codes,
  kSQ16Codes,
};

// The form of `config`'s payload rows. A trained IVFSQ configuration whose sq_bits is
// neither 8 nor 16 logs "Unsupported sq_bits value: <bits>" at ERROR and throws
// std::invalid_argument "Unsupported sq_bits value. Only 8 or 16 are supported."; an index
// type outside the four logs and throws std::invalid_argument
// "Unsupported index type for quantization.".
[[nodiscard]] PayloadForm PayloadFormOf(const IndexConfig& config, bool trained);

// Bytes per item of `form` for `config`'s dimension and pq_dim.
[[nodiscard]] size_t PayloadWidth(PayloadForm form, const IndexConfig& config);
[[nodiscard]] inline size_t PayloadWidth(const IndexConfig& config, bool trained) {
  return PayloadWidth(PayloadFormOf(config, trained), config);
}

// Replaces the batch's payload by rows x cols zero bytes (no storage when the product is 0).
void AllocatePayload(zelvor_encrypted_index::ItemBatch& batch, size_t rows, size_t cols);

}  // namespace zelvor
