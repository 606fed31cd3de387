/*
 * Checks that the tokens derived for a query equal those ingestion produces for the same centroid
 * and positions, since a lookup depends on the two matching. Each test derives salt and seed
 * records from two fixed keys, then asks for tokens with a count per centroid, either without a
 * cache or through one that may miss, hit or extend. Expected values come from the ingestion path
 * or, for one token, from the OpenSSL reference. The remaining tests cover result layout, refused
 * arguments, wiping of pads and threads sharing one cache.
 */
#include "encrypted/query_tokens.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "encrypted/allocation_counter.h"
#include "encrypted/openssl_oracle.h"
#include "support/log_capture.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

using zelvor::test_support::ThrownMessage;

// The two keys have no byte in common (21 to 40 and 61 to 80), so swapping them changes the
// result.
const Bytes32 kIndexKey = testing::CountingKey(0x21);
const Bytes32 kNameKey = testing::CountingKey(0x61);

// Ingestion tokens of positions 0 .. n - 1 of one centroid: keys, and pads (zero item hashes).
EncryptedTokens IngestedTokens(uint32_t centroid, uint32_t n, const std::vector<SaltsAndSeeds>& records,
                               uint32_t depth) {
  std::vector<uint32_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0u);
  // Positions are passed explicitly, so entry i of the result belongs to position i and can be
  // compared with a query's entry i.
  return IngestCentroids(std::vector<uint32_t>(n, centroid), std::vector<uint64_t>(n, 0), records, depth, positions);
}

// Beyond 2^depth positions the leaves repeat, which the incremental walk must reproduce.
TEST(QueryTokensTest, EqualIngestionTokensAtEveryDepth) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(3, kIndexKey, kNameKey);
  const struct {
    // The small depths have fewer leaves than positions: depth 1 has two, so five positions use
    // leaves 0, 1, 0, 1, 0. Depths 31 to 40 lie around the 32-bit width of a position, where the
    // choice of bit per level wraps.
    uint32_t depth;
    uint32_t n;
  } cases[] = {{1, 5}, {2, 9}, {3, 20}, {5, 70}, {31, 40}, {32, 300}, {33, 20}, {40, 20}};
  for (const auto& c : cases) {
    const EncryptedTokens expected = IngestedTokens(2, c.n, records, c.depth);
    const std::vector<uint32_t> counts = {0, 0, c.n};
    const QueryTokens uncached = GenerateQueryTokens({2}, records, counts, c.depth, nullptr);
    EXPECT_EQ(uncached.keys, expected.keys) << "depth " << c.depth;
    EXPECT_EQ(uncached.pads, expected.values) << "depth " << c.depth;

    // Extending a cached prefix walks on from the last cached position.
    EncryptedTokenCache cache;
    (void)GenerateQueryTokens({2}, records, {0, 0, 3}, c.depth, &cache);
    const QueryTokens extended = GenerateQueryTokens({2}, records, counts, c.depth, &cache);
    // Shows that the second call really continued the cached entry. The smallest n is 5, so the 3
    // positions cached first are a true prefix in every case.
    EXPECT_EQ(cache.getCacheExtends(), 1u);
    EXPECT_EQ(extended.keys, expected.keys) << "depth " << c.depth;
    EXPECT_EQ(extended.pads, expected.values) << "depth " << c.depth;
  }
}

TEST(QueryTokensTest, OneTokenMatchesTheStoredLayout) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(2, kIndexKey, kNameKey);
  // A count of 301 makes 300 the last position; its set bits (256, 32, 8 and 4) span two bytes.
  const QueryTokens tokens = GenerateQueryTokens({1}, records, {0, 301}, 32, nullptr);
  // Salt and tree root are both HMACs over the centroid id as four little-endian bytes, the salt
  // under the name key and the root under the index key.
  const Bytes32 salt = testing::OracleHmacSha3_256(kNameKey, testing::LittleEndian32(1));
  const Bytes32 leaf = testing::OracleLeaf(testing::OracleHmacSha3_256(kIndexKey, testing::LittleEndian32(1)), 300, 32);
  EXPECT_EQ(std::make_pair(tokens.keys[300], tokens.pads[300]), testing::OracleToken(salt, leaf));
}

TEST(QueryTokensTest, RangesFollowTheQueryOrder) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(4, kIndexKey, kNameKey);
  const std::vector<uint32_t> counts = {4, 0, 2, 3};
  EncryptedTokenCache cache;
  const QueryTokens tokens = GenerateQueryTokens({3, 1, 0, 3}, records, counts, 32, &cache);
  // Counts in query order are 3, 0, 4, 3, and the offsets are their running sums. Centroid 1 has
  // no positions and gets the empty range 3 to 3; a final offset closes the last range.
  EXPECT_EQ(tokens.offsets, (std::vector<uint64_t>{0, 3, 3, 7, 10}));
  const EncryptedTokens three = IngestedTokens(3, 3, records, 32);
  const EncryptedTokens zero = IngestedTokens(0, 4, records, 32);
  std::vector<uint64_t> expected = three.keys;
  expected.insert(expected.end(), zero.keys.begin(), zero.keys.end());
  // A centroid named twice gets its full range twice rather than one shared range.
  expected.insert(expected.end(), three.keys.begin(), three.keys.end());
  EXPECT_EQ(tokens.keys, expected);
  // Pads from the cached call must equal those derived afresh.
  EXPECT_EQ(GenerateQueryTokens({3, 1, 0, 3}, records, counts, 32, nullptr).pads, tokens.pads);
}

TEST(QueryTokensTest, RefusedArgumentsAndEmptyInput) {
  zelvor::test_support::LogCapture log;
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(2, kIndexKey, kNameKey);
  const QueryTokens empty = GenerateQueryTokens({}, records, {1, 1}, 32, nullptr);
  // With no centroids even the offsets are empty, without the single 0 that running sums would
  // start with.
  EXPECT_TRUE(empty.keys.empty() && empty.pads.empty() && empty.offsets.empty());
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("[WARNING] Empty input"));

  // The depth check precedes the empty-input case.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { (void)GenerateQueryTokens({}, records, {1, 1}, 0, nullptr); }),
            "The number of round should be at lest 1.");
  // Each id here is valid, but three ids against two records are refused: repeats count towards
  // the limit.
  EXPECT_EQ(ThrownMessage<std::invalid_argument>(
                [&] { (void)GenerateQueryTokens({0, 1, 0}, records, {1, 1}, 32, nullptr); }),
            "Number of centroid not matching the number of seeds.");
  // The log carries the sizes that the exception text lacks, and its line break appears as a
  // backslash and an n.
  EXPECT_THAT(log.Text(), ::testing::HasSubstr(
                              "Number of centroid not matching the number of seeds.\\nCentroid Ids: 3 Seeds: 2"));
  EXPECT_THAT(log.Text(), ::testing::HasSubstr("The number of round should be at least 1."));
  // Ids beyond the counts or the records are refused instead of read out of bounds.
  EXPECT_THROW((void)GenerateQueryTokens({1}, records, {1}, 32, nullptr), std::out_of_range);
  // Here id 2 has a count but no record; the call before has a record for id 1 but no count.
  EXPECT_THROW((void)GenerateQueryTokens({2}, records, {1, 1, 1}, 32, nullptr), std::out_of_range);
}

// The pads unmask the stored values into item hashes: no copy may reach freed memory, whether
// the tokens were derived, taken from the cache or extended from it.
TEST(QueryTokensTest, ThePadsAreWipedBeforeTheirMemoryIsFreed) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(2, kIndexKey, kNameKey);
  // Computed before the watch starts, so ingestion's own buffers are not part of what is observed.
  const EncryptedTokens expected = IngestedTokens(1, 40, records, 32);
  EncryptedTokenCache cache;
  (void)GenerateQueryTokens({1}, records, {0, 25}, 32, &cache);
  // The cache holds 25 positions at first: 40 extends it, the second 40 matches the entry exactly,
  // and 30 needs only part of it.
  for (const uint32_t count : {40u, 40u, 30u}) {  // extended, then taken from the cache
    SCOPED_TRACE(count);
    for (EncryptedTokenCache* used : {&cache, static_cast<EncryptedTokenCache*>(nullptr)}) {
      testing::WatchFreedBlocksFor(expected.values);
      { (void)GenerateQueryTokens({1, 1}, records, {0, count}, 32, used); }
      // The inner braces destroy the result while the watch is still on, so the freeing of its own
      // buffers is checked too.
      EXPECT_EQ(testing::StopWatchingFreedBlocks(), 0u) << (used == nullptr ? "derived" : "cached");
    }
  }
}

TEST(QueryTokensConcurrentTest, ParallelQueriesOverSharedCentroids) {
  const std::vector<SaltsAndSeeds> records = ComputeAllSaltsAndSeeds(6, kIndexKey, kNameKey);
  const std::vector<uint32_t> full_counts = {120, 7, 0, 64, 200, 33};
  // Derived on one thread without a cache. Centroids are queried in the order 0 to 5, so
  // offsets[c] is where centroid c starts.
  const QueryTokens reference = GenerateQueryTokens({0, 1, 2, 3, 4, 5}, records, full_counts, 32, nullptr);
  EncryptedTokenCache cache;
  // One slot per thread, so counting needs no lock; the slots are read only after the joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 6; ++round) {
        // Counts grow over the rounds, so threads miss, hit and extend the same entries.
        std::vector<uint32_t> counts(full_counts.size());
        // A full count of 120 grows as 20, 40, up to 120, and one of 7 as 1, 2, 3, 4, 5, 7. The
        // last round reaches the full counts.
        for (size_t c = 0; c < counts.size(); ++c) counts[c] = full_counts[c] * static_cast<uint32_t>(round + 1) / 6;
        // Every thread asks for centroids 4 and 0, which makes them contended. Some queries also
        // repeat an id: thread 1 asks for 1, 4, 0, 4.
        const std::vector<uint32_t> centroids = {static_cast<uint32_t>(t % 6), 4, 0, static_cast<uint32_t>((t + 3) % 6)};
        const QueryTokens tokens = GenerateQueryTokens(centroids, records, counts, 32, &cache);
        for (size_t i = 0; i < centroids.size(); ++i) {
          const uint64_t start = reference.offsets[centroids[i]];
          for (uint64_t k = tokens.offsets[i]; k < tokens.offsets[i + 1]; ++k) {
            // A smaller count must give a prefix of the full range, so the position within the
            // range indexes the reference directly.
            const uint64_t position = k - tokens.offsets[i];
            if (tokens.keys[k] != reference.keys[start + position] || tokens.pads[k] != reference.pads[start + position]) {
              ++mismatches[t];
            }
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
  // Five entries for six centroids: centroid 2 is queried but its count stays 0, and it leaves no
  // entry.
  EXPECT_EQ(cache.getCacheSize(), 5u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
