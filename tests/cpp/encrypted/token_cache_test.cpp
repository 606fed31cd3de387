/*
 * Checks the encrypted per-centroid cache of query keys and pads at three levels: the serialized
 * bytes, the authenticated encryption around them, and the lookups made while query tokens are
 * generated. The query tests compare cached results with a reference made without a cache, and
 * read the hit, miss and extend counters to see which route was taken. A peer struct reaches the
 * private entries and encryptor, so a test can copy an entry, damage it and put it back before the
 * next query.
 */
#include "encrypted/token_cache.h"

#include <gtest/gtest.h>

#include "encrypted/centroid_tokens.h"
#include "encrypted/openssl_oracle.h"
#include "encrypted/query_tokens.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

// Reaches the entries and the encryptor of a cache to plant damaged entries.
struct EncryptedTokenCacheTestPeer {
  // Returns a copy, so changing it leaves the cache as it was until Put stores it. The centroid
  // must already have an entry.
  static EncryptedCacheEntry Entry(EncryptedTokenCache& cache, uint32_t centroid) {
    return cache.entries_.Find(centroid).value();
  }
  static void Put(EncryptedTokenCache& cache, uint32_t centroid, EncryptedCacheEntry entry) {
    cache.entries_.InsertOrAssign(centroid, std::move(entry));
  }
  // Encrypts under the cache's own key, so the planted entry passes authentication and only its
  // plaintext can be at fault.
  static EncryptedCacheEntry Encrypt(EncryptedTokenCache& cache, const std::vector<uint8_t>& plaintext) {
    return cache.encryptor_.encrypt(plaintext).value();
  }
};

namespace {

using Bytes = std::vector<uint8_t>;
using Peer = EncryptedTokenCacheTestPeer;

// The first key has eight different bytes so that byte order shows in the layout test. last_pos is
// the index of the final position, count - 1.
CachedCentroidData ThreePositions() {
  CachedCentroidData data;
  data.keys = {0x0102030405060708ULL, 2, 3};
  data.pads = {0xa0, 0xb0, 0xc0ffee};
  data.count = 3;
  data.last_pos = 2;
  return data;
}

TEST(TokenCacheTest, SerializedEntryLayout) {
  // The two stale bytes show that serializing replaces the content of the output and does not
  // append to it: 12 + 16 * 3 = 60 bytes, not 62.
  Bytes bytes = {9, 9};
  serializeCacheDataInto(ThreePositions(), bytes);
  ASSERT_EQ(bytes.size(), 60u);
  // The header is the count in eight little-endian bytes, then last_pos in four.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 12), (Bytes{3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 20), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // The keys fill bytes 12 to 35 and the pads start at 36, so the third pad sits at 36 + 2 * 8 =
  // 52.
  EXPECT_EQ(Bytes(bytes.begin() + 52, bytes.end()), (Bytes{0xee, 0xff, 0xc0, 0, 0, 0, 0, 0}));

  CachedCentroidData loaded;
  // Filled beforehand to show that loading empties path_states, which the serialized form does not
  // carry.
  loaded.path_states.resize(4);
  ASSERT_TRUE(deserializeCacheDataInto(bytes, loaded));
  EXPECT_EQ(loaded.keys, ThreePositions().keys);
  EXPECT_EQ(loaded.pads, ThreePositions().pads);
  EXPECT_EQ(loaded.count, 3u);
  EXPECT_EQ(loaded.last_pos, 2u);
  EXPECT_TRUE(loaded.path_states.empty());

  // Lengths that are not 12 + 16 * count.
  for (Bytes bad : {Bytes(bytes.begin(), bytes.end() - 1), Bytes(bytes.begin(), bytes.begin() + 11),
                    Bytes(bytes.begin(), bytes.end() - 16)}) {
    // The lengths are 59, 11 and 44. The last would suit two positions, but the header still says
    // three, so length and count must agree. A refusal also empties the keys loaded earlier.
    EXPECT_FALSE(deserializeCacheDataInto(bad, loaded)) << bad.size() << " bytes";
    EXPECT_TRUE(loaded.keys.empty());
  }
  CachedCentroidData short_lists = ThreePositions();
  short_lists.pads.pop_back();
  EXPECT_THROW(serializeCacheDataInto(short_lists, bytes), std::invalid_argument);
}

TEST(TokenCacheTest, EncryptorEntriesAuthenticate) {
  const AESEncryptor encryptor;
  Bytes plaintext;
  serializeCacheDataInto(ThreePositions(), plaintext);
  const EncryptedCacheEntry entry = encryptor.encrypt(plaintext).value();
  EXPECT_EQ(entry.iv.size(), 12u);
  EXPECT_EQ(entry.ciphertext.size(), 60u);
  EXPECT_EQ(entry.tag.size(), 16u);
  EXPECT_NE(entry.ciphertext, plaintext);
  EXPECT_EQ(encryptor.decrypt(entry), plaintext);
  // The same plaintext gets a new IV on each call; the query test below relies on this to tell
  // whether an entry was rewritten.
  EXPECT_NE(encryptor.encrypt(plaintext)->iv, entry.iv);

  EncryptedCacheEntry tampered = entry;
  tampered.ciphertext[7] ^= 1;
  // Old content in the output must be gone after a failed decryption, so a caller cannot take it
  // for plaintext.
  Bytes output = {1, 2, 3};
  EXPECT_FALSE(encryptor.decryptInto(tampered, output));
  EXPECT_TRUE(output.empty());
  EXPECT_FALSE(encryptor.decrypt(tampered).has_value());
  EncryptedCacheEntry short_tag = entry;
  short_tag.tag.pop_back();
  EXPECT_FALSE(encryptor.decrypt(short_tag).has_value());
  // Each encryptor has its own random key.
  const AESEncryptor other;
  EXPECT_FALSE(other.decrypt(entry).has_value());
}

class TokenCacheQueryTest : public ::testing::Test {
 protected:
  QueryTokens Query(uint32_t count, EncryptedTokenCache* cache) {
    // The count is set before generating, so one fixture can act as an index whose centroid grows
    // or shrinks between queries.
    counts_[kCentroid] = count;
    return GenerateQueryTokens({kCentroid}, records_, counts_, 32, cache);
  }

  static constexpr uint32_t kCentroid = 1;
  std::vector<SaltsAndSeeds> records_ = ComputeAllSaltsAndSeeds(2, testing::CountingKey(1), testing::CountingKey(2));
  std::vector<uint32_t> counts_ = {0, 0};
  EncryptedTokenCache cache_;
};

TEST_F(TokenCacheQueryTest, MissThenHitThenExtend) {
  const QueryTokens reference = Query(8, nullptr);

  const QueryTokens first = Query(5, &cache_);
  EXPECT_EQ(cache_.getCacheMisses(), 1u);
  EXPECT_EQ(cache_.getCacheSize(), 1u);
  CachedCentroidData held;
  ASSERT_TRUE(cache_.tryGet(kCentroid, 5, held));  // counts one hit
  EXPECT_EQ(held.count, 5u);
  EXPECT_EQ(held.last_pos, 4u);

  const QueryTokens second = Query(5, &cache_);
  // One hit comes from the direct tryGet above and one from this query.
  EXPECT_EQ(cache_.getCacheHits(), 2u);
  EXPECT_EQ(second.keys, first.keys);

  const QueryTokens third = Query(8, &cache_);  // 3 new items since
  // The entry held 5 positions and 8 are needed, so this counts as an extend, neither a hit nor a
  // miss.
  EXPECT_EQ(cache_.getCacheExtends(), 1u);
  EXPECT_EQ(third.keys, reference.keys);
  EXPECT_EQ(third.pads, reference.pads);

  // A cache holding 8 positions serves 6 without rewriting the entry.
  const EncryptedCacheEntry before = Peer::Entry(cache_, kCentroid);
  const QueryTokens fewer = Query(6, &cache_);
  EXPECT_EQ(fewer.keys, std::vector<uint64_t>(reference.keys.begin(), reference.keys.begin() + 6));
  // Encrypting again would have drawn a new IV, so an equal IV means the entry was left alone.
  EXPECT_EQ(Peer::Entry(cache_, kCentroid).iv, before.iv);
  EXPECT_EQ(cache_.getCacheHits(), 3u);
  EXPECT_EQ(cache_.getCacheMisses(), 1u);

  // A centroid with no positions never touches the cache.
  (void)Query(0, &cache_);
  // 3 hits, 1 miss and 1 extend so far; the empty query adds nothing.
  EXPECT_EQ(cache_.getCacheHits() + cache_.getCacheMisses() + cache_.getCacheExtends(), 5u);

  cache_.clear();
  EXPECT_EQ(cache_.getCacheSize(), 0u);
  EXPECT_EQ(cache_.getCacheHits() + cache_.getCacheMisses() + cache_.getCacheExtends(), 0u);
}

TEST_F(TokenCacheQueryTest, DamagedEntriesAreMisses) {
  const QueryTokens reference = Query(7, nullptr);
  (void)Query(7, &cache_);

  EncryptedCacheEntry tampered = Peer::Entry(cache_, kCentroid);
  // Byte 20 is the start of the second key (12 + 8). The flipped bit makes authentication fail, so
  // no wrong key reaches the result.
  tampered.ciphertext[20] ^= 0x04;
  Peer::Put(cache_, kCentroid, tampered);
  EXPECT_EQ(Query(7, &cache_).keys, reference.keys);
  // The first miss filled the empty cache, the second met the tampered entry.
  EXPECT_EQ(cache_.getCacheMisses(), 2u);
  EXPECT_EQ(Query(7, &cache_).pads, reference.pads);  // rewritten whole: now a hit
  EXPECT_EQ(cache_.getCacheHits(), 1u);

  // Authentic, but the count field disagrees with the length (3 positions of data, count 5).
  Bytes malformed;
  serializeCacheDataInto(ThreePositions(), malformed);
  // Byte 0 is the low byte of the count. Five positions would need 12 + 16 * 5 = 92 bytes, but
  // there are 60.
  malformed[0] = 5;
  Peer::Put(cache_, kCentroid, Peer::Encrypt(cache_, malformed));
  EXPECT_EQ(Query(7, &cache_).keys, reference.keys);
  EXPECT_EQ(cache_.getCacheMisses(), 3u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
