#include "encrypted/item_hashes.h"

#include <gtest/gtest.h>

#include "encrypted/openssl_oracle.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::OracleSha3_64;
using testing::StringBytes;

// Stored-format pins: SHA3-64(key || identifier bytes) and SHA3-64(key || hash LE).
TEST(ItemHashesTest, ItemHashesMatchTheStoredLayout) {
  const Bytes32 key = testing::CountingKey(7);
  const std::vector<std::string> ids = {"item-42", "", std::string("nul\0inside", 10), std::string(200, 'x')};
  const std::vector<uint64_t> hashes = ComputeSHA3256String(ids, key);
  ASSERT_EQ(hashes.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(hashes[i], OracleSha3_64(Concat(key, StringBytes(ids[i])))) << "identifier " << i;
  }
  // The empty identifier hashes the key alone.
  EXPECT_EQ(hashes[1], OracleSha3_64(key));
  EXPECT_TRUE(ComputeSHA3256String({}, key).empty());
}

TEST(ItemHashesTest, StoreKeysHashTheItemHashLittleEndian) {
  const Bytes32 key = testing::CountingKey(3);
  EXPECT_EQ(DeriveKeystoreKey(1, key), OracleSha3_64(Concat(key, Bytes{1, 0, 0, 0, 0, 0, 0, 0})));
  const std::vector<uint64_t> hashes = {1, 0x0102030405060708ULL, 0, ~0ULL};
  const std::vector<uint64_t> store_keys = DeriveKeystoreKeys(hashes, key);
  ASSERT_EQ(store_keys.size(), hashes.size());
  EXPECT_EQ(store_keys[1], OracleSha3_64(Concat(key, Bytes{8, 7, 6, 5, 4, 3, 2, 1})));
  for (size_t i = 0; i < hashes.size(); ++i) EXPECT_EQ(store_keys[i], DeriveKeystoreKey(hashes[i], key));
  EXPECT_TRUE(DeriveKeystoreKeys({}, key).empty());
}

// Store keys are derived several at a time: every batch length, with its remainder of fewer
// than a whole group, gives each key of its own item hash in its own place.
TEST(ItemHashesTest, EveryBatchLengthGivesEachItemItsOwnStoreKey) {
  const Bytes32 key = testing::CountingKey(11);
  for (size_t n = 1; n <= 9; ++n) {
    std::vector<uint64_t> hashes(n);
    for (size_t i = 0; i < n; ++i) hashes[i] = 0x9E3779B97F4A7C15ULL * (i + 1) + n;
    const std::vector<uint64_t> store_keys = DeriveKeystoreKeys(hashes, key);
    ASSERT_EQ(store_keys.size(), n);
    for (size_t i = 0; i < n; ++i) {
      Bytes little_endian(8);
      for (size_t b = 0; b < 8; ++b) little_endian[b] = static_cast<uint8_t>(hashes[i] >> (8 * b));
      EXPECT_EQ(store_keys[i], OracleSha3_64(Concat(key, little_endian))) << "batch " << n << ", item " << i;
    }
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::cryptography
