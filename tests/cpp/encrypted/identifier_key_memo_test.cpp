/*
 * Checks a memo that remembers the store keys derived for each centroid, where a wrong answer
 * would look up the wrong item. Every result is compared with a direct derivation that bypasses
 * the memo, across changed, shortened, extended and damaged entries. A peer type reads and
 * replaces stored entries, and the last test lets several threads rewrite one entry at the same
 * time.
 */
#include "encrypted/identifier_key_memo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "encrypted/item_hashes.h"
#include "encrypted/openssl_oracle.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

// Reaches a memo's stored entries to read or damage them.
struct IdentifierKeyMemoTestPeer {
  // Returns a copy, so later calls to the memo don't change it. A centroid with no entry makes
  // value() throw, which fails the test.
  static EncryptedCacheEntry Entry(IdentifierKeyMemo& memo, uint32_t centroid) {
    return memo.entries_.Find(centroid).value();
  }
  static void Put(IdentifierKeyMemo& memo, uint32_t centroid, EncryptedCacheEntry entry) {
    memo.entries_.InsertOrAssign(centroid, std::move(entry));
  }
};

namespace {

using Peer = IdentifierKeyMemoTestPeer;
using Words = std::vector<uint64_t>;

const Bytes32 kIdKey = testing::CountingKey(7);

Words Expected(const Words& hashes) { return cryptography::DeriveKeystoreKeys(hashes, kIdKey); }

class IdentifierKeyMemoTest : public ::testing::Test {
 protected:
  // The output is sized beforehand because the memo writes the keys in place. It starts as zeros,
  // so a position the memo skipped shows up as a wrong key.
  Words Keys(uint32_t centroid, const Words& hashes) {
    Words keys(hashes.size(), 0);
    memo_.DeriveIdentifierKeys(centroid, hashes, kIdKey, keys);
    return keys;
  }

  IdentifierKeyMemo memo_;
};

TEST_F(IdentifierKeyMemoTest, ChangedHashesAreDerivedAgainAndLaterPositionsAreKept) {
  // Positions 2 and 3 are read before their token rows are written: their hashes are pads.
  const Words before = {11, 12, 0xfeed0001, 0xfeed0002};
  EXPECT_EQ(Keys(3, before), Expected(before));
  // The same request again, now with an entry present, must give the same keys.
  EXPECT_EQ(Keys(3, before), Expected(before));

  const Words written = {11, 12, 13, 14};
  EXPECT_EQ(Keys(3, written), Expected(written));
  // Fewer positions read leave the later ones remembered; more positions extend the entry.
  EXPECT_EQ(Keys(3, {11, 99}), Expected({11, 99}));
  const Words longer = {11, 12, 13, 14, 15, 16};
  EXPECT_EQ(Keys(3, longer), Expected(longer));
  EXPECT_EQ(Keys(3, {}), Words{});

  // Centroids do not share entries.
  EXPECT_EQ(Keys(4, {14, 13}), Expected({14, 13}));
  // The size counts centroids, not positions: 3 and 4 have one entry each.
  EXPECT_EQ(memo_.size(), 2u);
  memo_.clear();
  EXPECT_EQ(memo_.size(), 0u);
  EXPECT_EQ(Keys(3, longer), Expected(longer));
}

TEST_F(IdentifierKeyMemoTest, EntriesAreEncryptedAndADamagedOneIsDerivedAgain) {
  const Words hashes = {0x1111111111111111ULL, 0x2222222222222222ULL, 0x3333333333333333ULL};
  const Words keys = Keys(5, hashes);
  const EncryptedCacheEntry stored = Peer::Entry(memo_, 5);
  // Three positions of an 8-byte hash and an 8-byte key each make 48 bytes, so the ciphertext is
  // as long as its plaintext.
  ASSERT_EQ(stored.ciphertext.size(), 48u);
  for (uint64_t word : {hashes[0], hashes[1], hashes[2], keys[0], keys[1], keys[2]}) {
    uint8_t bytes[8];
    std::memcpy(bytes, &word, 8);
    EXPECT_EQ(std::search(stored.ciphertext.begin(), stored.ciphertext.end(), bytes, bytes + 8),
              stored.ciphertext.end())
        << std::hex << word << " stored in the clear";
  }

  EncryptedCacheEntry tampered = stored;
  tampered.ciphertext[30] ^= 0x10;  // inside the remembered keys
  Peer::Put(memo_, 5, tampered);
  EXPECT_EQ(Keys(5, hashes), Expected(hashes));
  // An entry whose tag is one byte short must count as a miss as well: the keys are derived again
  // and no error reaches the caller.
  EncryptedCacheEntry short_tag = Peer::Entry(memo_, 5);
  short_tag.tag.pop_back();
  Peer::Put(memo_, 5, short_tag);
  EXPECT_EQ(Keys(5, hashes), Expected(hashes));
}

TEST_F(IdentifierKeyMemoTest, ConcurrentQueriesOfOneCentroidAllGetTheirOwnKeys) {
  // Threads read different lengths and, for odd threads, a changed hash at position 3, so
  // entries are replaced under each other while others read them.
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Lengths run from 4 to 25. The minimum of 4 guarantees that position 3, which odd threads
      // change from 1003 to 77, exists in every list.
      Words hashes(4 + static_cast<size_t>(t) * 3);
      for (size_t p = 0; p < hashes.size(); ++p) hashes[p] = 1000 + p;
      if (t % 2 == 1) hashes[3] = 77;
      const Words expected = Expected(hashes);
      for (int round = 0; round < kRounds; ++round) {
        // Made anew each round, so correct keys from an earlier round can't hide a position left
        // unwritten.
        Words keys(hashes.size(), 0);
        memo_.DeriveIdentifierKeys(9, hashes, kIdKey, keys);
        // Each thread counts in its own slot, so no lock is needed, and the total is read only
        // after all threads have joined.
        if (keys != expected) ++wrong[static_cast<size_t>(t)];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
