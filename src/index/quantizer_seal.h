// Sealing: a QuantizerSet as one encrypted image, AES-256-GCM in chunks of 64 KiB.
//
// The image (see quantizer_image.h) is cut into 65,536-byte chunks, the last one completed
// with zero bytes, and each chunk is encrypted under the index key with its own random IV and
// no additional data. Record i of the blob is IV (12 bytes), ciphertext (65,536 bytes), tag
// (16 bytes). Opening decrypts the chunks in parallel into one 64-byte-aligned buffer and
// parses the set in place: its codebooks are windows into that buffer.
//
// Thread safety: both functions are pure; OpenQuantizers runs an OpenMP region.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "index/quantizer_set.h"

namespace zelvor {

struct SealedQuantizers {
  static constexpr uint64_t kChunkSize = 65536;
  static constexpr size_t kIvSize = 12;
  static constexpr size_t kTagSize = 16;
  static constexpr uint64_t kRecordSize = kIvSize + kChunkSize + kTagSize;

  std::vector<uint8_t> blob;    // chunk_count records, in chunk order
  uint64_t plaintext_size = 0;  // image length before padding
  uint64_t chunk_size = kChunkSize;
  uint64_t chunk_count = 0;
};

// Failures throw std::runtime_error: "Failed to generate IVs for encryption", "Failed to
// create EVP context for encryption", "Failed to initialize encryption", "Failed to reinit
// encryption with IV", "Encryption update failed", "Encryption padding failed", "Encryption
// finalization failed", "Failed to get encryption tag".
[[nodiscard]] SealedQuantizers SealQuantizers(const std::array<uint8_t, 32>& key, const QuantizerSet& set);

// Null when the sealed value holds nothing (no chunks, an empty blob or an empty image).
// Chunks that fail authentication throw std::runtime_error "Quantizer decryption failed -
// authentication error for <n> chunks"; a malformed image throws std::runtime_error too.
[[nodiscard]] std::unique_ptr<QuantizerSet> OpenQuantizers(const std::array<uint8_t, 32>& key,
                                                           const SealedQuantizers& sealed);

}  // namespace zelvor
