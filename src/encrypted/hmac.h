// HMAC and general SHA3 digests over OpenSSL libcrypto.
//
// These run once per key or per centroid (sub-keys, the index id, salts and seeds), never
// per token; per-token hashing uses the own sponge of sha3.h. Every failure is logged at
// ERROR through the encrypted layer's current logger and then thrown. All functions are
// reentrant: each call uses OpenSSL's one-shot interface or a context of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography {

enum class HMACMode : int32_t {
  SHA224 = 0,
  SHA256 = 1,
  SHA384 = 2,
  SHA512 = 3,
  SHA3_224 = 4,
  SHA3_256 = 5,
  SHA3_384 = 6,
  SHA3_512 = 7,
};

enum class SHA3Mode : int32_t {
  SHA3_224 = 0,
  SHA3_256 = 1,
  SHA3_384 = 2,
  SHA3_512 = 3,
};

// HMAC under the digest of `mode`; the result has the digest's size. An empty key is
// refused ("Failed to compute HMAC hash", std::runtime_error) and a mode outside 0..7
// throws std::invalid_argument "Unsupported HMAC mode".
[[nodiscard]] std::vector<uint8_t> ComputeHMAC(std::span<const uint8_t> key, std::span<const uint8_t> data,
                                               HMACMode mode);

// HMAC-SHA3-256 under a 32-byte key: derives every sub-key, the index id, salts and seeds.
[[nodiscard]] Bytes32 ComputeHMAC256(const Bytes32& key, std::span<const uint8_t> data);

// OpenSSL's SHA3 digest of `mode` (outside 0..3: std::invalid_argument "Invalid SHA3 mode").
[[nodiscard]] std::vector<uint8_t> ComputeSHA3(std::span<const uint8_t> data, SHA3Mode mode);

[[nodiscard]] Bytes32 ComputeSHA3256(const std::string& data);
[[nodiscard]] Bytes32 ComputeSHA3256(std::span<const uint8_t> data);

}  // namespace zelvor_encrypted_index::internal::cryptography
