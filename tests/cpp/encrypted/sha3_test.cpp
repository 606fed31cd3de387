/*
 * Checks SHA3-256 and its 64-bit form against fixed digests and against digests from an OpenSSL
 * oracle. One helper drives the sponge by hand: a zeroed state, buffer and position pass through
 * absorb, pad and squeeze in that order, and the result must equal the known or oracle digest.
 * Input lengths run below, at and past the 136-byte block, where padding and buffering change
 * course. The last test compares a per-thread allocation count before and after hashing.
 */
#include "encrypted/sha3.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "encrypted/allocation_counter.h"
#include "encrypted/openssl_oracle.h"

namespace zelvor_encrypted_index::internal::cryptography::cpu {
namespace {

using testing::Bytes;
using testing::FromHex;
using testing::OracleSha3_256;
using testing::ToArray;

// SHA3-256 of any byte string through the step functions.
Bytes32 SpongeSha3_256(std::span<const uint8_t> input) {
  SpongeState state{};
  AbsorbBuffer buffer{};
  // The position carries over from step to step: absorbing moves it on and padding starts where it
  // stands, so it must begin at 0 together with the zeroed state.
  size_t position = 0;
  AbsorbVariable(state, kSha3Rate256, buffer, position, input);
  Pad(state, kSha3Rate256, buffer, position);
  return Squeeze256(state, kSha3Rate256, buffer, position);
}

TEST(Sha3Test, KnownAnswers) {
  const Bytes abc = testing::StringBytes("abc");
  EXPECT_EQ(SpongeSha3_256(abc), ToArray(FromHex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532")));
  // The 64-bit form is the first eight digest bytes read big-endian: the digest above starts 3a 98
  // 5d a7, so the number starts 0x3a985da7.
  EXPECT_EQ(SHA3Variable64(abc), 0x3a985da74fe225b2ULL);
  EXPECT_EQ(SHA3Variable64({}), 0xa7ffc6f8bf1ed766ULL);
  EXPECT_EQ(SHA3Direct256(Bytes32{}),
            ToArray(FromHex("9e6291970cb44dd94008c79bcaf9d86f18b4b49ba5b2a04781db7199ed3b9e4e")));
  EXPECT_EQ(SHA3Direct64(Bytes32{}), 0x9e6291970cb44dd9ULL);
}

TEST(Sha3Test, PaddingAtTheBlockEdge) {
  // 135 bytes put both padding bits in byte 135 (0x86); 136 bytes need a second block that
  // holds only padding; 137 bytes spill one byte into the second block.
  const struct {
    size_t length;
    uint64_t expected;
  } cases[] = {{135, 0x7d080d7ba978a75cULL}, {136, 0xe772c9cf9eb9c991ULL}, {137, 0x9ed57188470a83b7ULL}};
  for (const auto& c : cases) {
    EXPECT_EQ(SHA3Variable64(Bytes(c.length, 0)), c.expected) << c.length << " zero bytes";
  }
}

TEST(Sha3Test, MatchesOpenSslForEveryLengthUpTo400) {
  std::mt19937 random(7);
  for (size_t length = 0; length <= 400; ++length) {
    Bytes input(length);
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
    const Bytes32 expected = OracleSha3_256(input);
    ASSERT_EQ(SpongeSha3_256(input), expected) << "length " << length;
    uint64_t expected64 = 0;
    // Shifting left before each OR leaves expected[0] in the top byte, the order SHA3Variable64
    // uses.
    for (int i = 0; i < 8; ++i) expected64 = (expected64 << 8) | expected[i];
    ASSERT_EQ(SHA3Variable64(input), expected64) << "length " << length;
  }
}

TEST(Sha3Test, FixedInputFormsMatchOpenSslOnRandomInputs) {
  std::mt19937_64 random(11);
  for (int trial = 0; trial < 300; ++trial) {
    Bytes32 input;
    for (uint8_t& byte : input) byte = static_cast<uint8_t>(random());
    const Bytes32 expected = OracleSha3_256(input);
    ASSERT_EQ(SHA3Direct256(input), expected);
    ASSERT_EQ(SHA3Direct64(input), testing::OracleSha3_64(input));
  }
}

TEST(Sha3Test, AbsorbingA32ByteBlockAtAnyPositionMatchesOpenSsl) {
  // The 32-byte absorb has a word-wide path for aligned positions and a byte path for the
  // rest, including inputs that cross the end of a block.
  Bytes32 block;
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0xa0 + i);
  // Prefix 104 fills the block exactly (104 + 32 = 136), 105 is the first to spill a byte, and 136
  // starts the input on a fresh block.
  for (size_t prefix = 0; prefix <= 150; ++prefix) {
    const Bytes head(prefix, 0x5c);
    SpongeState state{};
    AbsorbBuffer buffer{};
    size_t position = 0;
    AbsorbVariable(state, kSha3Rate256, buffer, position, head);
    Absorb(state, kSha3Rate256, buffer, position, block);
    Pad(state, kSha3Rate256, buffer, position);
    ASSERT_EQ(Squeeze256(state, kSha3Rate256, buffer, position), OracleSha3_256(testing::Concat(head, block)))
        << "prefix " << prefix;
  }
}

TEST(Sha3Test, FixedInputPathsAllocateNothing) {
  const Bytes32 input = testing::CountingKey();
  const size_t before = testing::AllocationsOnThisThread();
  // Only hashing runs between the two counter readings, since a test assertion could itself
  // allocate. Folding the results into sink keeps them in use.
  uint64_t sink = SHA3Direct64(input);
  sink ^= SHA3Direct256(input)[0];
  sink ^= SHA3Variable64(input);
  EXPECT_EQ(testing::AllocationsOnThisThread(), before);
  EXPECT_NE(sink, 0u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::cryptography::cpu
