// Fixed-width little-endian coding of the 64-bit numbers the stores keep: versions (8-byte
// values) and the key-space id and item key of RocksDB keys. Independent of the host's byte
// order; callers check lengths before decoding.
#pragma once

#include <cstdint>
#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

inline void EncodeLittleEndian64(uint64_t value, uint8_t out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendLittleEndian64(std::string& out, uint64_t value) {
  uint8_t bytes[8];
  EncodeLittleEndian64(value, bytes);
  out.append(reinterpret_cast<const char*>(bytes), 8);
}

// Reads exactly 8 bytes at `bytes` (unchecked: the caller guarantees they exist).
inline uint64_t DecodeLittleEndian64(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
