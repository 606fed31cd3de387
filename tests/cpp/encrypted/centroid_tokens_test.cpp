/*
 * Checks the token layer both against hashes recomputed by a separate OpenSSL oracle and as a
 * round trip. Two keys give a salt and a seed per centroid, the seed and a position give a leaf,
 * and salt and leaf give a key and a pad. Ingestion emits the key together with the item hash
 * XORed with the pad, and decryption XORs the same pad away again. Refused arguments are checked
 * by exception and, for some, by log text as well.
 */
#include "encrypted/centroid_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "encrypted/layer_conversions.h"
#include "support/log_capture.h"
#include "encrypted/openssl_oracle.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

using testing::LittleEndian32;
using testing::OracleHmacSha3_256;
using zelvor::test_support::ThrownMessage;
using zelvor::Array2D;

// The two keys are built from different arguments, so swapping them in a derivation would show up
// in the salt and seed comparisons.
const Bytes32 kIndexKey = testing::CountingKey(0x10);
const Bytes32 kNameKey = testing::CountingKey(0x40);

// Lays each value out as a row of 8 bytes, least significant first, which is the form
// DecryptItemIdSHAs reads: 0x0102 becomes 02 01 followed by six zero bytes.
Array2D<uint8_t> AsStoredValues(const std::vector<uint64_t>& values) {
  Array2D<uint8_t> rows(values.size(), 8);
  for (size_t r = 0; r < values.size(); ++r) {
    for (int b = 0; b < 8; ++b) rows.row(r)[b] = static_cast<uint8_t>(values[r] >> (8 * b));
  }
  return rows;
}

// Stored-format pins: salt = HMAC-SHA3-256(K_name, LE32 c), seed = HMAC-SHA3-256(index key, LE32 c).
TEST(CentroidTokensTest, SaltsAndSeedsMatchTheStoredLayout) {
  const std::vector<SaltsAndSeeds> all = ComputeAllSaltsAndSeeds(3, kIndexKey, kNameKey);
  ASSERT_EQ(all.size(), 3u);
  // The four bytes of centroid 1 are spelled out here, so this pin does not rest on the
  // LittleEndian32 helper.
  EXPECT_EQ(all[1].salt, OracleHmacSha3_256(kNameKey, testing::Bytes{1, 0, 0, 0}));
  EXPECT_EQ(all[1].seed, OracleHmacSha3_256(kIndexKey, testing::Bytes{1, 0, 0, 0}));
  // The ids are neither contiguous nor ascending, so results must follow the order of the request.
  // The four different bytes of 0x01020304 would expose a wrong byte order.
  const std::vector<SaltsAndSeeds> picked = ComputeSaltsAndSeeds({0x01020304, 1}, kIndexKey, kNameKey);
  EXPECT_EQ(picked[0].seed, OracleHmacSha3_256(kIndexKey, LittleEndian32(0x01020304)));
  EXPECT_EQ(picked[1].salt, all[1].salt);
  EXPECT_TRUE(ComputeAllSaltsAndSeeds(0, kIndexKey, kNameKey).empty());
}

// Leaves against the oracle: depth rounds of (XOR bit into byte 0, SHA3-256), most
// significant used bit first; above depth 32 the bits repeat.
TEST(CentroidTokensTest, LeavesFollowThePositionBitsMostSignificantFirst) {
  const Bytes32 seed = OracleHmacSha3_256(kIndexKey, LittleEndian32(5));
  // Position 5 (binary 101) at depth 2 uses bit 1, which is 0, and then bit 0, which is 1; bit 2
  // plays no part.
  const struct {
    uint32_t position;
    uint32_t depth;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {5, 2}, {0, 32}, {0x80000000u, 32}, {0xffffffffu, 32}, {0x2a5, 32}, {7, 40}};
  for (const auto& c : cases) {
    EXPECT_EQ(cpu::GenerateNodeSHA3(c.position, seed, c.depth), testing::OracleLeaf(seed, c.position, c.depth))
        << "position " << c.position << " depth " << c.depth;
  }
  // With no rounds to run, the seed comes back unhashed and the position has no effect.
  EXPECT_EQ(cpu::GenerateNodeSHA3(9, seed, 0), seed);
  // Depth 1 uses bit 0 only.
  EXPECT_NE(cpu::GenerateNodeSHA3(0, seed, 1), cpu::GenerateNodeSHA3(1, seed, 1));
  // Position 2 is binary 10, so its bit 0 equals that of position 0 and both reach the same leaf.
  EXPECT_EQ(cpu::GenerateNodeSHA3(0, seed, 1), cpu::GenerateNodeSHA3(2, seed, 1));
}

// Stored-format pin of one index entry: key and pad of (centroid 1, position 0x2a5) at depth 32.
TEST(CentroidTokensTest, TokenOfOnePositionMatchesTheStoredLayout) {
  // Records are looked up by centroid id, so centroid 1 needs a list of at least two.
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(2, kIndexKey, kNameKey);
  const Bytes32 salt = OracleHmacSha3_256(kNameKey, LittleEndian32(1));
  const Bytes32 leaf = testing::OracleLeaf(OracleHmacSha3_256(kIndexKey, LittleEndian32(1)), 0x2a5, 32);
  const auto [expected_key, expected_pad] = testing::OracleToken(salt, leaf);

  // Both functions must agree on the key, or a lookup using one would miss an entry written with
  // the other.
  EXPECT_EQ(cpu::GenerateKeyHash(salt, leaf), expected_key);
  EXPECT_EQ(cpu::GenerateKeyValueHash(salt, leaf), std::make_pair(expected_key, expected_pad));
  const uint64_t item_hash = 0x1122334455667788ULL;
  const EncryptedTokens tokens = cpu::IngestCentroids({1}, {item_hash}, records, 32, {0x2a5});
  EXPECT_EQ(tokens.keys, std::vector<uint64_t>{expected_key});
  EXPECT_EQ(tokens.values, std::vector<uint64_t>{item_hash ^ expected_pad});
}

TEST(CentroidTokensTest, IngestedValuesGiveBackTheItemHashes) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(3, kIndexKey, kNameKey);
  // The fixed seed gives the same ids and hashes on every run.
  std::mt19937_64 random(3);
  std::vector<uint32_t> centroid_ids;
  std::vector<uint64_t> item_hashes;
  for (int i = 0; i < 50; ++i) {
    centroid_ids.push_back(static_cast<uint32_t>(random() % 3));
    item_hashes.push_back(random());
  }
  // Items sharing a centroid need different positions, because an equal centroid and position
  // would give an equal key and pad.
  std::vector<uint32_t> counters(3, 0);
  const std::vector<uint32_t> positions = CountCentroids(centroid_ids, counters);
  const EncryptedTokens tokens = cpu::IngestCentroids(centroid_ids, item_hashes, records, 32, positions);

  // Pads are rebuilt from the records and positions alone, in item order, since decryption pairs
  // pad i with row i.
  std::vector<uint64_t> pads;
  for (size_t i = 0; i < centroid_ids.size(); ++i) {
    const SaltsAndSeeds& record = records[centroid_ids[i]];
    pads.push_back(cpu::GenerateKeyValueHash(record.salt, cpu::GenerateNodeSHA3(positions[i], record.seed, 32)).second);
  }
  EXPECT_EQ(DecryptItemIdSHAs(AsStoredValues(tokens.values), pads), item_hashes);

  // A key the store does not hold reads as a zero row and yields the pad itself; extra pads
  // are ignored.
  EXPECT_EQ(DecryptItemIdSHAs(Array2D<uint8_t>(1, 8), {0xabcdefULL, 7}), std::vector<uint64_t>{0xabcdefULL});
  EXPECT_TRUE(cpu::IngestCentroids({}, {}, records, 32, {}).keys.empty());
}

TEST(CentroidTokensTest, RefusedIngestionAndRecoveryArguments) {
  // The capture has to exist before the refused calls, because their log text is read from it at
  // the end.
  zelvor::test_support::LogCapture log;
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(2, kIndexKey, kNameKey);
  // The positions match the two ids in number, so the three item hashes are the only mismatch.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { (void)cpu::IngestCentroids({0, 1}, {1, 2, 3}, records, 32, {0, 0}); }),
            "The number of centroid Ids does not match the number item Ids.");
  // GenerateNodeSHA3 accepts depth 0 and returns the seed, but ingestion refuses it.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { (void)cpu::IngestCentroids({0}, {1}, records, 0, {0}); }),
            "The number of round should be at least 1.");
  // Out-of-range reads are refused instead of reading past the lists.
  EXPECT_THROW((void)cpu::IngestCentroids({0, 1}, {1, 2}, records, 32, {0}), std::out_of_range);
  // Two records cover centroids 0 and 1, so id 2 is the first one past the end.
  EXPECT_THROW((void)cpu::IngestCentroids({2}, {1}, records, 32, {0}), std::out_of_range);

  // The width is checked even when there are no rows.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([] { (void)DecryptItemIdSHAs(Array2D<uint8_t>(0, 7), {}); }),
            "Invalid encrypted item ID size");
  // Two pads would leave the third row without one.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([] { (void)DecryptItemIdSHAs(Array2D<uint8_t>(3, 8), {1, 2}); }),
            "value_hashes size must be at least the number of encrypted_item_id_SHAs rows");
  EXPECT_TRUE(DecryptItemIdSHAs(Array2D<uint8_t>(0, 8), {}).empty());

  // The log carries the expected and actual sizes, which the exception texts leave out.
  const std::string text = log.Text();
  EXPECT_THAT(text, ::testing::HasSubstr(
                        "The number of centroid Ids does not match the number item Ids.\nCentroid Ids: 2\nItem Ids: 3"));
  EXPECT_THAT(text, ::testing::HasSubstr("Invalid encrypted item ID size\nExpected: 8\nActual: 7"));
  EXPECT_THAT(text, ::testing::HasSubstr("value_hashes size mismatch\nExpected at least: 3\nActual: 2"));
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index
