/*
 * Pins the small stateless helpers that turn API values into the encrypted layer's forms, mostly
 * with literal expected values, so a change of mask bits, hash truncation or row order shows up
 * here.
 */
#include "encrypted/layer_conversions.h"

#include <gtest/gtest.h>

#include "encrypted/openssl_oracle.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

using zelvor::ItemFields;

// Bit 0 is set in every mask: Vector adds 8, Metadata and Contents together add 6, an empty list
// selects everything, and the value 9 adds nothing.
TEST(LayerConversionsTest, ItemFieldMasks) {
  const struct {
    std::vector<ItemFields> fields;
    uint32_t mask;
  } cases[] = {{{ItemFields::Vector}, 9u},
               {{ItemFields::Metadata, ItemFields::Contents}, 7u},
               {{}, 15u},
               {{ItemFields::Vector, ItemFields::Metadata, ItemFields::Contents}, 15u},
               {{static_cast<ItemFields>(9)}, 1u}};
  for (const auto& c : cases) EXPECT_EQ(EnumArrayToItemField(c.fields), c.mask);
}

TEST(LayerConversionsTest, CountersHandOutPositionsInInputOrder) {
  std::vector<uint32_t> counters = {5, 0};
  // Centroid 0 starts at 5 and centroid 1 at 0, so the input 1, 0, 1, 1 takes 0, 5, 1, 2 and
  // advances the counters in place.
  EXPECT_EQ(CountCentroids({1, 0, 1, 1}, counters), (std::vector<uint32_t>{0, 5, 1, 2}));
  EXPECT_EQ(counters, (std::vector<uint32_t>{6, 3}));
  EXPECT_THROW((void)CountCentroids({2}, counters), std::out_of_range);
}

TEST(LayerConversionsTest, MetadataFieldHashesAreUnkeyedSha3_64) {
  const std::vector<uint64_t> hashes = HashMetadataFields({"abc", "", "price"});
  // The first eight digest bytes, read big-endian.
  EXPECT_EQ(hashes[0], 0x3a985da74fe225b2ULL);
  EXPECT_EQ(hashes[1], 0xa7ffc6f8bf1ed766ULL);
  EXPECT_EQ(hashes[2], testing::OracleSha3_64(testing::StringBytes("price")));
}

TEST(LayerConversionsTest, ByteConversions) {
  using Bytes = std::vector<uint8_t>;
  EXPECT_EQ(ConvertMetadataToByteVectors({"ab", ""}), (std::vector<Bytes>{{'a', 'b'}, {}}));
  const zelvor::Array2D<uint8_t> rows({1, 2, 3, 4, 5, 6}, 3);
  EXPECT_EQ(ConvertArray2DToVectorOfVectors(rows), (std::vector<Bytes>{{1, 2, 3}, {4, 5, 6}}));
  EXPECT_TRUE(ConvertArray2DToVectorOfVectors(zelvor::Array2D<uint8_t>()).empty());
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index
