// The system's own SHA3-256 sponge (FIPS 202), used for every per-item and per-token hash.
//
// It exists beside OpenSSL because a token costs one SHA3-256 per tree level plus two
// SHA3-64, and the fixed-input forms here run on the stack without allocating or creating a
// digest context. The step functions are exposed so that callers can hash a concatenation
// (key || message) without building it.
//
// State layout: 25 little-endian 64-bit lanes (byte i of the 200-byte state is bits
// 8*(i mod 8) .. 8*(i mod 8)+7 of lane i div 8), a separate 200-byte absorb buffer that input
// bytes are XORed into, and a byte position inside the current block. Every caller passes
// the SHA3-256 rate, kSha3Rate256.
//
// SHA3-64 is the first 8 digest bytes read big-endian: digest byte 0 is bits 63..56. Item
// hashes, store keys, token keys and pads are SHA3-64 values, so this order is part of the
// stored format.
//
// All functions are reentrant; nothing is shared between calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography::cpu {

inline constexpr size_t kSha3Rate256 = 136;

using SpongeState = std::array<uint64_t, 25>;
using AbsorbBuffer = std::array<uint8_t, 200>;

// Keccak-f[1600], 24 rounds, in place.
void KeccakF(SpongeState& state);

// XORs the buffer (25 little-endian words) into the lanes, permutes, and resets the
// position and the buffer.
void Permute(SpongeState& state, AbsorbBuffer& buffer, size_t& position);

// XOR the input into the buffer from the position on, permuting whenever the position
// reaches the rate.
void Absorb(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position, const Bytes32& input);
void AbsorbVariable(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position,
                    std::span<const uint8_t> input);

// SHA3 domain suffix and pad10*1 (0x06 at the position, 0x80 at byte rate - 1), then Permute.
void Pad(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position);

// Output bytes from the lanes at the position; permutes when the position reaches the rate.
Bytes32 Squeeze256(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position);
// 8 squeezed bytes, the first in bits 63..56.
uint64_t Squeeze64(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position);

// hashes[i] = SHA3-64 of key || the 8 little-endian bytes of words[i], for every i (the
// store-key derivation of item_hashes.h), four words per permutation pass in vector lanes.
// REQUIRES: hashes.size() >= words.size().
void KeyedSHA3_64OfWords(const Bytes32& key, std::span<const uint64_t> words, std::span<uint64_t> hashes);

// Complete hashes on a fresh state.
Bytes32 SHA3Direct256(const Bytes32& input);
uint64_t SHA3Direct64(const Bytes32& input);
uint64_t SHA3Variable64(std::span<const uint8_t> input);

}  // namespace zelvor_encrypted_index::internal::cryptography::cpu
