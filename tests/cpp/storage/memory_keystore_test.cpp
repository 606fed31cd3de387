/*
 * Runs the shared contract suite over MemoryKeystore with its declared differences, then pins down
 * what the suite leaves open: exact log and exception texts, odd value sizes, and agreement of
 * small and large reads. The fixture gives each test a new store whose log is already being
 * captured. Tests that compare messages clear the log after their setup, so that only the call
 * under test is seen.
 */
#include "storage/memory_keystore.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/keystore_contract.h"
#include "support/log_capture.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;
using zelvor::test_support::LogLine;

using internal::backing_store::MemoryKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

// The scratch directory is ignored and each call returns an empty store, so nothing carries over
// when the suite reopens one. That is why MemoryDifferences sets persistent to false.
std::unique_ptr<Keystore> MakeMemory(BackingStoreType role, const std::filesystem::path&) {
  DBConfig config;
  return std::make_unique<MemoryKeystore>(config, role);
}

// Fields left alone keep the RocksDB defaults, so the suite still holds this store to them.
KeystoreDifferences MemoryDifferences() {
  KeystoreDifferences differences;
  differences.keeps_config_items = false;
  differences.reads_short_values_as_prefix = true;
  differences.persistent = false;
  return differences;
}

INSTANTIATE_TEST_SUITE_P(Memory, KeystoreContractTest,
                         testing::Values(KeystoreContractParam{"Memory", Location::Memory, MakeMemory,
                                                               MemoryDifferences()}),
                         ContractParamName);

class MemoryKeystoreTest : public testing::Test {
 protected:
  DBConfig config_;
  // Must stay declared before store_: members are built in order, and WarningsOfAbsentData expects
  // the store's constructor line to be captured.
  LogCapture log_;
  MemoryKeystore store_{config_, BackingStoreType::Vectors};
  const uint64_t index_ = 1000;
};

TEST_F(MemoryKeystoreTest, RefusedPushesLogTheirCounts) {
  // With values of 12 bytes, two keys need 24 bytes, but the first case brings two rows of 8,
  // which is 16. The second case has rows of the right width and only the count is wrong, three
  // keys for two rows.
  store_.SetValueSizeImpl(index_, 12);
  struct Case {
    std::vector<uint64_t> keys;
    Array2D<unsigned char> rows;
    // The logged text carries the counts, while the thrown one may leave them out, so they are
    // compared separately.
    std::string logged;
    std::string thrown;
  };
  const std::vector<Case> cases = {
      {{1, 2}, PatternRows({1, 2}, 8), "Amount of data (16) must be divisible by the size of each value (24)",
       "Amount of data must be divisible by the size of each value"},
      {{1, 2, 3}, PatternRows({1, 2}, 12), "Mismatch between number of keys (3) and batch size (2)",
       "Mismatch between number of keys and batch size"},
      {{}, Array2D<unsigned char>(), "No keys provided for batch insertion", "No keys provided for batch insertion"},
  };
  for (const Case& c : cases) {
    // Without this, the ERROR lines of earlier cases would still be in the comparison below.
    log_.Clear();
    try {
      store_.BatchPushItemsImpl(index_, c.keys, c.rows);
      ADD_FAILURE() << c.thrown;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), c.thrown);
    }
    EXPECT_EQ(log_.Messages("ERROR"), std::vector<std::string>{c.logged});
  }
  // A refused push must store nothing, not even the rows that had a key.
  EXPECT_EQ(store_.GetTotalSize(index_), 0u);
}

TEST_F(MemoryKeystoreTest, WarningsOfAbsentData) {
  EXPECT_EQ(log_.Lines().front(), (LogLine{"INFO", "MemoryKeystore constructor called"}));
  const std::vector<uint8_t> map = PatternBytes(1, 4);
  // An unknown index still yields one row per requested key, so callers can match rows to keys by
  // position.
  EXPECT_EQ(store_.BatchGetItemsImpl(index_, {1, 2}).rows, 2u);
  EXPECT_TRUE(store_.BatchGetVariableImpl(index_, {1})[0].empty());
  EXPECT_EQ(store_.BatchGetItemsImpl(index_, {}).rows, 0u);
  store_.BatchDeleteItemsImpl(index_, {});
  store_.DeleteIndexImpl(index_);
  store_.DeleteConfigItem("x.zei");
  // Key 7 would hold the map and key 8 its version. No version is stored, which counts as 0, so an
  // expected version of 3 is refused.
  EXPECT_FALSE(store_.PushMapImpl(index_, 7, map.data(), map.size(), 8, 3));
  // The seven calls above give one warning each, and the comparison fixes their order as well as
  // their texts.
  EXPECT_EQ(log_.Messages("WARNING"), (std::vector<std::string>{
                                          "Index not found in MemoryKeystore. Returning default values.",
                                          "Index not found in MemoryKeystore. Returning empty vectors.",
                                          "No keys provided for batch retrieval",
                                          "No keys provided for batch deletion",
                                          "Cannot delete index. Index does not exist.",
                                          "MemoryKeystore does not support DeleteConfigItem",
                                          "Version mismatch: expected 3, got 0",
                                      }));
}

TEST_F(MemoryKeystoreTest, VersionEntryOfAnotherLengthCountsAsZero) {
  const std::vector<uint8_t> map = PatternBytes(1, 4);
  // One byte less and one more than the 8 bytes of a uint64_t version.
  for (size_t length : {7u, 9u}) {
    // The bytes are nonzero, so a version read from them could not come out as 0 by chance.
    const std::vector<uint8_t> version(length, 1);
    store_.PushItem(index_, 42, version.data(), version.size());
    log_.Clear();
    const auto read = store_.GetMapImpl(index_, 41, 42);
    EXPECT_EQ(read.version, 0u) << length;
    EXPECT_TRUE(log_.Contains("WARNING", "Version data has incorrect size"));
    // The push judges the malformed entry as the read did: expecting 1 fails and expecting 0
    // succeeds.
    EXPECT_FALSE(store_.PushMapImpl(index_, 41, map.data(), map.size(), 42, 1));
    EXPECT_TRUE(store_.PushMapImpl(index_, 41, map.data(), map.size(), 42, 0)) << length;
  }
}

TEST_F(MemoryKeystoreTest, EmptyingAKeySpaceRemovesIt) {
  store_.BatchPushItemsImpl(index_, {1, 2}, PatternRows({1, 2}, 8));
  store_.BatchDeleteItemsImpl(index_, {1, 2});
  log_.Clear();
  // Deleting the last key already dropped the key space, so this finds no index and only warns.
  store_.DeleteIndexImpl(index_);
  EXPECT_EQ(log_.Messages("WARNING"), std::vector<std::string>{"Cannot delete index. Index does not exist."});
}

TEST_F(MemoryKeystoreTest, LoadConfigItemAlwaysRefuses) {
  const std::vector<uint8_t> bytes = PatternBytes(1, 3);
  // The push is ignored without an exception; only loading throws.
  store_.PushConfigItem("a.zvs", bytes.data(), bytes.size());
  try {
    (void)store_.LoadConfigItem("a.zvs");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // The index front matches this text word for word.
    EXPECT_STREQ(e.what(), "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet");
  }
  EXPECT_FALSE(store_.ConfigItemExists("a.zvs"));
}

TEST_F(MemoryKeystoreTest, ValueSizeZeroFailsFixedReads) {
  store_.SetValueSizeImpl(index_, 0);
  store_.BatchPushItemsImpl(index_, {1}, Array2D<unsigned char>(1, 0));
  EXPECT_EQ(store_.GetTotalSize(index_), 0u);  // rows of width 0 are not stored
  try {
    (void)store_.BatchGetItemsImpl(index_, {1});
    // Reached only if the read did not throw. With a value size of 0 the result would have no
    // columns to divide the data into.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in BatchGetItems: Data size must be a multiple of the number of columns");
  }
  // With no keys the same value size does no harm, and an empty matrix comes back.
  EXPECT_EQ(store_.BatchGetItemsImpl(index_, {}).rows, 0u);
}

// An empty value (a single item or a map of no bytes) holds no storage to copy a prefix
// from: its fixed row reads as zeros. Copying from its null data is undefined behaviour,
// which the sanitizer build stops at.
TEST_F(MemoryKeystoreTest, FixedReadOfAnEmptyValueIsAZeroRow) {
  store_.PushItem(index_, 1, nullptr, 0);
  // Expecting version 0 matches the absent version entry under key 42, so the empty map is
  // accepted.
  ASSERT_TRUE(store_.PushMapImpl(index_, 2, nullptr, 0, 42, 0));
  // The test sets no value size; the rows below are still read 8 bytes wide, as this one was
  // pushed.
  store_.BatchPushItemsImpl(index_, {3}, PatternRows({3}, 8));
  const Array2D<unsigned char> rows = store_.BatchGetItemsImpl(index_, {1, 2, 3});
  EXPECT_EQ(RowBytes(rows, 0), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(RowBytes(rows, 1), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(RowBytes(rows, 2), PatternBytes(3, 8));
}

TEST_F(MemoryKeystoreTest, SerialAndParallelReadsAgree) {
  // Up to 100 keys are read on the calling thread, more on the OpenMP team.
  std::vector<uint64_t> keys;
  // Keys are multiples of 3, from 0 to 300, which leaves gaps for a key that is not stored.
  for (uint64_t k = 0; k < 101; ++k) keys.push_back(k * 3);
  store_.BatchPushItemsImpl(index_, keys, PatternRows(keys, 8));
  // The same keys go into a second key space, so these 3-byte values do not overwrite the fixed
  // rows.
  store_.BatchPushVariableImpl(index_ + 1, keys, std::vector<std::vector<uint8_t>>(101, PatternBytes(5, 3)));
  for (size_t n : {100u, 101u}) {
    std::vector<uint64_t> asked(keys.begin(), keys.begin() + n);
    // The last key becomes 298 when n is 100 and 301 when n is 101, neither a multiple of 3.
    asked.back() += 1;  // one key that is not stored
    const Array2D<unsigned char> rows = store_.BatchGetItemsImpl(index_, asked);
    const auto values = store_.BatchGetVariableImpl(index_ + 1, asked);
    // Stops before the last position, which holds the missing key and is checked after the loop.
    for (size_t i = 0; i + 1 < n; ++i) {
      EXPECT_EQ(RowBytes(rows, i), PatternBytes(asked[i], 8));
      EXPECT_EQ(values[i], PatternBytes(5, 3));
    }
    // A missing key reads as a zero row in a fixed read and as an empty vector in a variable one,
    // on both paths.
    EXPECT_EQ(RowBytes(rows, n - 1), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(values[n - 1].empty());
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
