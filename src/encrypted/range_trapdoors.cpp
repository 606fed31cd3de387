/*
 * Splits the positions 0 .. upper into consecutive subtrees and derives a keyed node for each.
 * GenerateTrapdoors makes a seed for the id, then at each start lets ClosestCommonNode choose the
 * path length, passes that length to GenerateNodeRevert and jumps past the subtree. No state
 * outlives a call.
 */
#include "encrypted/range_trapdoors.h"

#include <algorithm>

#include "core/byte_order.h"
#include "encrypted/hmac.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

// Shifting a 32-bit value by 32 or more is undefined, and depths above 32 ask for such bits.
uint32_t BitAt(uint32_t value, uint32_t bit) { return bit < 32 ? (value >> bit) & 1u : 0u; }

}  // namespace

std::vector<uint8_t> ConvertToBinaryRevert(uint32_t value, uint32_t length) {
  std::vector<uint8_t> bits(length);
  for (uint32_t i = 0; i < length; ++i) bits[i] = static_cast<uint8_t>(BitAt(value, length - 1 - i));
  return bits;
}

// For 4 (100) and 7 (111) at depth 3, bit 2 agrees and bit 1 differs, so the result is 2.
uint32_t ClosestCommonNode(uint32_t a, uint32_t b, uint32_t depth) {
  for (uint32_t walked = 1; walked <= depth; ++walked) {
    const uint32_t bit = depth - walked;
    if (BitAt(a, bit) != BitAt(b, bit)) return walked;
  }
  return depth;
}

Bytes32 GenerateNodeRevert(uint32_t position, const Bytes32& seed, uint32_t length) {
  const std::vector<uint8_t> bits = ConvertToBinaryRevert(position, length);
  Bytes32 state = seed;
  for (uint32_t i = 0; i < length; ++i) {
    state[0] ^= bits[i];
    const std::vector<uint8_t> next = cryptography::ComputeHMAC(bits, state, cryptography::HMACMode::SHA256);
    // The digest becomes the next level's input, so the levels must run in order.
    std::copy(next.begin(), next.end(), state.begin());
  }
  return state;
}

Trapdoor LargestCommonTrapdoor(const Bytes32& seed, uint32_t a, uint32_t b, uint32_t depth) {
  const uint32_t length = ClosestCommonNode(a, b, depth);
  return {GenerateNodeRevert(a, seed, length), depth - length};
}

std::vector<Trapdoor> GenerateTrapdoors(uint32_t id, const Bytes32& key, uint32_t upper, uint32_t depth) {
  uint8_t message[4];
  zelvor::StoreLittleEndian32(id, message);
  Bytes32 seed = cryptography::ComputeHMAC256(key, message);
  std::vector<Trapdoor> trapdoors;
  // For upper = 5 at depth 3, start 0 gives length 1 and covers 0-3, then 4 and 5 each get length
  // 3 and cover themselves.
  for (uint64_t start = 0; start <= upper;) {
    const uint32_t position = static_cast<uint32_t>(start);
    const uint32_t length = ClosestCommonNode(position, upper, depth);
    trapdoors.push_back({GenerateNodeRevert(position, seed, length), depth - length});
    const uint32_t below = depth - length;
    if (below > 32) break;  // the subtree spans more than every 32-bit position
    start += uint64_t{1} << below;
  }
  // Every node made here derives from the seed, so the local copy is cleared before returning.
  cryptography::Wipe(seed);
  return trapdoors;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
