// Range trapdoors: subtree nodes of a position tree that together cover the positions
// 0 .. upper, each exactly once. They are not always the fewest: from each start the walk
// takes the subtree below the first bit where the start and upper differ, so 0 .. 7 at depth
// 3 gives 0-3, 4-5, 6 and 7 rather than the root. Offered by the layer for range queries
// over positions; the index itself does not use them. Bits are taken most significant
// first; bits above 31 of a 32-bit value read as 0.
#pragma once

#include <cstdint>
#include <vector>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

using cryptography::Bytes32;

// A subtree node and the number of tree levels below it.
struct Trapdoor {
  Bytes32 node{};
  uint32_t remaining_depth = 0;
};

// `length` entries, entry i = bit (length - 1 - i) of value, each 0 or 1.
[[nodiscard]] std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t length);

// Walking bits depth - 1 .. 0, the 1-based count at the first bit where a and b differ,
// or depth when they agree on every bit.
[[nodiscard]] uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t depth);

// Node of the first `length` bits of `position`: starting from the seed, each level
// replaces the state with HMAC-SHA-256 (key = the whole bit vector) of the state with the
// level's bit XORed into byte 0. length 0 returns the seed.
[[nodiscard]] Bytes32 GenerateNodeRevert(uint32_t position, const Bytes32& seed, uint32_t length);

// The trapdoor of the deepest subtree holding both a and b.
[[nodiscard]] Trapdoor LargestCommonTrapdoor(const Bytes32& seed, uint32_t a, uint32_t b, uint32_t depth);

// Trapdoors covering 0 .. upper, left to right, under seed = HMAC-SHA3-256(key, id as 4
// bytes little-endian). The walk runs on a 64-bit cursor, so upper = 2^32 - 1 ends too.
[[nodiscard]] std::vector<Trapdoor> GenerateTrapdoors(uint32_t id, const Bytes32& key, uint32_t upper,
                                                      uint32_t depth);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
