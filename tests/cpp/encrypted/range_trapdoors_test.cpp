/*
 * Pins how range trapdoors are derived: bits of a position, the common node of two positions, the
 * HMAC chain from a seed down to a node, and the subtrees that together cover 0 to an upper bound.
 * The chain is first compared with an oracle, and later tests then use GenerateNodeRevert itself
 * for expected nodes.
 */
#include "encrypted/range_trapdoors.h"

#include <gtest/gtest.h>

#include "encrypted/openssl_oracle.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

using testing::Bytes;

TEST(RangeTrapdoorsTest, BitsAndCommonNodes) {
  EXPECT_EQ(ConvertToBinaryRevert(6, 4), (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_TRUE(ConvertToBinaryRevert(6, 0).empty());
  // Read from the top bit, 100 and 110 first differ at the second bit, which gives 2; 000 and 100
  // differ at the first, which gives 1. Equal positions give the full depth, 3.
  EXPECT_EQ(ClosestCommonNode(4, 6, 3), 2u);
  EXPECT_EQ(ClosestCommonNode(0, 4, 3), 1u);
  EXPECT_EQ(ClosestCommonNode(5, 5, 3), 3u);
}

TEST(RangeTrapdoorsTest, NodesChainHmacSha256UnderTheBitVector) {
  const Bytes32 seed = testing::CountingKey(9);
  EXPECT_EQ(GenerateNodeRevert(3, seed, 0), seed);
  // Position 2 over two levels: bits 1, 0.
  const Bytes key = {1, 0};
  Bytes32 state = seed;
  for (uint8_t bit : key) {
    // The bit goes into the first byte of the state before hashing, and the whole bit vector is
    // the HMAC key at both levels.
    state[0] ^= bit;
    state = testing::ToArray(testing::OracleHmac("SHA2-256", key, state));
  }
  EXPECT_EQ(GenerateNodeRevert(2, seed, 2), state);
  const Trapdoor common = LargestCommonTrapdoor(seed, 2, 3, 2);
  EXPECT_EQ(common.remaining_depth, 0u);
  EXPECT_EQ(common.node, GenerateNodeRevert(2, seed, 2));
}

// The subtrees of the trapdoors cover exactly 0 .. upper, left to right.
void ExpectExactCover(const std::vector<Trapdoor>& trapdoors, uint64_t upper) {
  uint64_t next = 0;
  // For depths 2, 1 and 0 this adds 4 + 2 + 1 = 7, which is 6 + 1. The sum is 64-bit because a
  // full range adds up to 2^32.
  for (const Trapdoor& trapdoor : trapdoors) next += uint64_t{1} << trapdoor.remaining_depth;
  EXPECT_EQ(next, upper + 1);
}

TEST(RangeTrapdoorsTest, TrapdoorsCoverTheRange) {
  const Bytes32 key = testing::CountingKey(1);
  const std::vector<Trapdoor> trapdoors = GenerateTrapdoors(4, key, 6, 3);
  ASSERT_EQ(trapdoors.size(), 3u);  // 0-3, 4-5, 6
  EXPECT_EQ(trapdoors[0].remaining_depth, 2u);
  EXPECT_EQ(trapdoors[1].remaining_depth, 1u);
  EXPECT_EQ(trapdoors[2].remaining_depth, 0u);
  const Bytes32 seed = testing::OracleHmacSha3_256(key, testing::LittleEndian32(4));
  EXPECT_EQ(trapdoors[1].node, GenerateNodeRevert(4, seed, 2));
  ExpectExactCover(trapdoors, 6);
}

TEST(RangeTrapdoorsTest, FullThirtyTwoBitRangeTerminates) {
  // A 32-bit cursor would wrap to 0 after 2^32 - 1 and never stop.
  const std::vector<Trapdoor> trapdoors = GenerateTrapdoors(0, testing::CountingKey(), 0xffffffffu, 32);
  // For example, sizes 2^31 down to 1 make 32 subtrees and 2^32 - 1 leaves; one more leaf
  // completes the range.
  EXPECT_EQ(trapdoors.size(), 33u);
  ExpectExactCover(trapdoors, 0xffffffffu);
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index
