// Keyed item hashes and per-item store keys: stored keys of every index.
//
//   item hash of identifier s under key K:  SHA3-64(K || bytes of s)        (no length, no NUL)
//   store key of hash h under key K:        SHA3-64(K || h as 8 bytes little-endian)
//
// With K_vectors the first gives an item's id_sha; with K_centroid_metadata the store key of a
// named centroid-metadata record. With K_metadata, K_id and K_contents the second gives the
// keys of an item's metadata, identifier and contents records. Changing either layout makes
// existing indexes unreadable.
//
// These run on the caller's thread, never fail, and allocate only their result.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography {

// One item hash per string, in input order.
[[nodiscard]] std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& strings,
                                                         const Bytes32& key);

// One store key per item hash, in input order.
[[nodiscard]] std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_hashes,
                                                       const Bytes32& key);
[[nodiscard]] uint64_t DeriveKeystoreKey(uint64_t item_hash, const Bytes32& key);

}  // namespace zelvor_encrypted_index::internal::cryptography
