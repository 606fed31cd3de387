#include "encrypted/sha3.h"

#include <bit>
#include <cstring>

#include "core/byte_order.h"

namespace zelvor_encrypted_index::internal::cryptography::cpu {
namespace {

constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL, 0x8000000080008000ULL,
    0x000000000000808BULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008AULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800AULL, 0x800000008000000AULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rho offsets and pi destinations, both in the order in which the combined rho-pi step
// visits the lanes starting from lane 1.
constexpr std::array<int, 24> kRhoOffsets = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                             27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr std::array<int, 24> kPiLanes = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                          15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// Fresh zeroed sponge for one complete hash.
struct Sponge {
  SpongeState state{};
  AbsorbBuffer buffer{};
  size_t position = 0;
};

}  // namespace

namespace {

// Four 64-bit lanes in one vector register: lane i of each word belongs to the i-th of four
// independent states, so one pass of the rounds permutes four states.
using FourLanes = uint64_t __attribute__((vector_size(32)));

uint64_t RotateLeft(uint64_t x, int n) { return std::rotl(x, n); }
// REQUIRES: 0 < n < 64 (every rotation of the rounds is).
FourLanes RotateLeft(FourLanes x, int n) { return (x << n) | (x >> (64 - n)); }

// The 24 rounds on lanes held in locals, so that the fully unrolled rounds keep them in
// registers; every index below is a compile-time constant after unrolling.
template <typename Lane>
void KeccakRounds(Lane (&a)[25]) {
  for (uint64_t round_constant : kRoundConstants) {
    // Theta.
    Lane columns[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) columns[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const Lane d = columns[(x + 4) % 5] ^ RotateLeft(columns[(x + 1) % 5], 1);
#pragma GCC unroll 5
      for (int y = 0; y < 25; y += 5) a[y + x] ^= d;
    }
    // Rho and pi.
    Lane carried = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      const int lane = kPiLanes[i];
      const Lane next = a[lane];
      a[lane] = RotateLeft(carried, kRhoOffsets[i]);
      carried = next;
    }
    // Chi.
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
      Lane row[5];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) row[x] = a[y + x];
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) a[y + x] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
    }
    // Iota.
    a[0] ^= round_constant;
  }
}

// The one-block SHA3-256 state of key || 8 little-endian bytes of a word, padded: the key
// fills lanes 0-3, the word lane 4, the domain suffix starts lane 5 and the final pad bit
// ends the block (byte 135, lane 16).
template <typename Lane>
void KeyedWordBlock(const Bytes32& key, const Lane& word, Lane (&a)[25]) {
  for (Lane& lane : a) lane = Lane{};
  for (int i = 0; i < 4; ++i) a[i] = a[i] ^ zelvor::LoadLittleEndian64(&key[static_cast<size_t>(i) * 8]);
  a[4] = word;
  a[5] = a[5] ^ 0x06;
  a[16] = a[16] ^ (uint64_t{0x80} << 56);
}

}  // namespace

void KeccakF(SpongeState& state) {
  uint64_t a[25];
  std::memcpy(a, state.data(), sizeof(a));
  KeccakRounds(a);
  std::memcpy(state.data(), a, sizeof(a));
}

void KeyedSHA3_64OfWords(const Bytes32& key, std::span<const uint64_t> words, std::span<uint64_t> hashes) {
  size_t i = 0;
  for (; i + 4 <= words.size(); i += 4) {
    FourLanes a[25];
    const FourLanes four = {words[i], words[i + 1], words[i + 2], words[i + 3]};
    KeyedWordBlock(key, four, a);
    KeccakRounds(a);
    // The SHA3-64 order: digest byte 0 (the low byte of lane 0) is the high byte.
    for (size_t k = 0; k < 4; ++k) hashes[i + k] = __builtin_bswap64(a[0][k]);
  }
  for (; i < words.size(); ++i) {
    uint64_t a[25];
    KeyedWordBlock(key, words[i], a);
    KeccakRounds(a);
    hashes[i] = __builtin_bswap64(a[0]);
  }
}

void Permute(SpongeState& state, AbsorbBuffer& buffer, size_t& position) {
  for (size_t lane = 0; lane < state.size(); ++lane) state[lane] ^= zelvor::LoadLittleEndian64(&buffer[lane * 8]);
  KeccakF(state);
  position = 0;
  buffer.fill(0);
}

void Absorb(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position, const Bytes32& input) {
  // The common case, a 32-byte input at a word boundary that fits the block, XORs four
  // words at once.
  if (position % 8 == 0 && position + input.size() < rate) {
    for (size_t word = 0; word < input.size(); word += 8) {
      uint64_t held;
      uint64_t added;
      std::memcpy(&held, &buffer[position + word], 8);
      std::memcpy(&added, &input[word], 8);
      held ^= added;
      std::memcpy(&buffer[position + word], &held, 8);
    }
    position += input.size();
    return;
  }
  AbsorbVariable(state, rate, buffer, position, input);
}

void AbsorbVariable(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position,
                    std::span<const uint8_t> input) {
  for (uint8_t byte : input) {
    buffer[position++] ^= byte;
    if (position == rate) Permute(state, buffer, position);
  }
}

void Pad(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position) {
  buffer[position] ^= 0x06;
  buffer[rate - 1] ^= 0x80;
  Permute(state, buffer, position);
}

namespace {

uint8_t SqueezeByte(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position) {
  const uint8_t byte = static_cast<uint8_t>(state[position / 8] >> (8 * (position % 8)));
  if (++position == rate) Permute(state, buffer, position);
  return byte;
}

}  // namespace

Bytes32 Squeeze256(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position) {
  Bytes32 output;
  // The common case, whole lanes that end before the rate, copies four lanes at once.
  if (position % 8 == 0 && position + output.size() < rate) {
    for (size_t word = 0; word < output.size(); word += 8) zelvor::StoreLittleEndian64(state[(position + word) / 8], &output[word]);
    position += output.size();
    return output;
  }
  for (uint8_t& byte : output) byte = SqueezeByte(state, rate, buffer, position);
  return output;
}

uint64_t Squeeze64(SpongeState& state, size_t rate, AbsorbBuffer& buffer, size_t& position) {
  // A whole lane holds the 8 bytes lowest first; the first byte goes to the top.
  if (position % 8 == 0 && position + 8 < rate) {
    const uint64_t lane = state[position / 8];
    position += 8;
    return __builtin_bswap64(lane);
  }
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | SqueezeByte(state, rate, buffer, position);
  return value;
}

Bytes32 SHA3Direct256(const Bytes32& input) {
  Sponge sponge;
  Absorb(sponge.state, kSha3Rate256, sponge.buffer, sponge.position, input);
  Pad(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
  return Squeeze256(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
}

uint64_t SHA3Direct64(const Bytes32& input) {
  Sponge sponge;
  Absorb(sponge.state, kSha3Rate256, sponge.buffer, sponge.position, input);
  Pad(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
  return Squeeze64(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
}

uint64_t SHA3Variable64(std::span<const uint8_t> input) {
  Sponge sponge;
  AbsorbVariable(sponge.state, kSha3Rate256, sponge.buffer, sponge.position, input);
  Pad(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
  return Squeeze64(sponge.state, kSha3Rate256, sponge.buffer, sponge.position);
}

}  // namespace zelvor_encrypted_index::internal::cryptography::cpu
