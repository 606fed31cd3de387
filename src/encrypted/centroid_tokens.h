// Per-centroid salts and seeds, position paths and index tokens: how the inverted lists of
// an index are hidden.
//
// An item with hash h placed under centroid c at position p becomes one index-store entry:
//
//   salt(c)  = HMAC-SHA3-256(K_name,    c as 4 bytes little-endian)
//   seed(c)  = HMAC-SHA3-256(index key, c as 4 bytes little-endian)
//   state[0] = seed(c)
//   state[j+1] = SHA3-256(state[j] with bit (depth - 1 - j) mod 32 of p XORed into the
//                lowest bit of byte 0),   j = 0 .. depth - 1
//   leaf     = state[depth]
//   key      = SHA3-64(salt[0..15]  || leaf[0..15])     the store key of the entry
//   pad      = SHA3-64(salt[16..31] || leaf[16..31])
//   value    = (h XOR pad) as 8 bytes little-endian
//
// The most significant used bit of p comes first, so consecutive positions share most of
// their path; query-token generation (query_tokens.h) relies on that. Every byte order and
// message layout above is part of the stored format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/array2d.h"
#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

using cryptography::Bytes32;

// Salt then seed of one centroid, 64 bytes. Wiped when destroyed, so every copy and every
// list of records leaves no key material behind.
struct SaltsAndSeeds {
  Bytes32 salt{};
  Bytes32 seed{};

  SaltsAndSeeds() = default;
  SaltsAndSeeds(const SaltsAndSeeds&) = default;
  SaltsAndSeeds& operator=(const SaltsAndSeeds&) = default;
  ~SaltsAndSeeds() {
    cryptography::Wipe(salt);
    cryptography::Wipe(seed);
  }
};

// Tokens of newly added items, in input order: the store keys and the masked item hashes.
struct EncryptedTokens {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> values;
};

// One record per id, same order: salt under `salt_key`, seed under `seed_key`. Throws only
// when an HMAC fails.
[[nodiscard]] std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& centroid_ids,
                                                              const Bytes32& seed_key, const Bytes32& salt_key);

// Records of centroids 0 .. n - 1: seeds under the index key, salts under K_name.
[[nodiscard]] std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(size_t n, const Bytes32& index_key,
                                                                 const Bytes32& name_key);

// Recovers item hashes from index-store values (one 8-byte little-endian row each) and
// the pads of the same tokens: row r gives value XOR pads[r]. Extra pads are ignored. A
// row the store did not hold reads as zero and yields the pad itself, which matches no
// item. Throws std::invalid_argument when rows are not 8 bytes or pads are too few.
[[nodiscard]] std::vector<uint64_t> DecryptItemIdSHAs(const zelvor::Array2D<uint8_t>& stored_values,
                                                      const std::vector<uint64_t>& pads);

namespace cpu {

// Bit of `position` consumed by path level `level` (depths above 32 reuse bits).
inline uint32_t PathBit(uint32_t position, uint32_t depth, uint32_t level) {
  return (position >> ((depth - 1 - level) % 32)) & 1u;
}

// state[j+1] from state[j] and the level's bit.
[[nodiscard]] Bytes32 NextPathState(const Bytes32& state, uint32_t bit);

// Leaf state of `position` under `seed`; depth 0 returns the seed. Allocates nothing.
[[nodiscard]] Bytes32 GenerateNodeSHA3(uint32_t position, const Bytes32& seed, uint32_t depth);

// Token key of a leaf.
[[nodiscard]] uint64_t GenerateKeyHash(const Bytes32& salt, const Bytes32& leaf);
// (token key, pad) of a leaf.
[[nodiscard]] std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& salt, const Bytes32& leaf);

// keys[i] = token key, pads[i] = pad. REQUIRES: i is below both sizes.
void PerformHashing(const Bytes32& salt, const Bytes32& leaf, std::vector<uint64_t>& keys,
                    std::vector<uint64_t>& pads, size_t i);
// keys[i] = token key, values[i] = item_hash XOR pad. REQUIRES: i is below both sizes.
void PerformHashingXOR(const Bytes32& salt, const Bytes32& leaf, std::vector<uint64_t>& keys,
                       std::vector<uint64_t>& values, size_t i, uint64_t item_hash);

// Tokens of n new items: item i sits under centroid_ids[i] at positions[i]. One OpenMP
// loop with a static schedule. Throws std::invalid_argument when the id and hash counts
// differ or depth is 0 (both logged), and std::out_of_range when positions are fewer than
// the items or an id has no salt-and-seed record.
[[nodiscard]] EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids,
                                              const std::vector<uint64_t>& item_hashes,
                                              const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                              const std::vector<uint32_t>& positions);

}  // namespace cpu
}  // namespace zelvor_encrypted_index::internal::encrypted_index
