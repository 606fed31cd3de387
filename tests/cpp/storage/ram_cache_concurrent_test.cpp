// Concurrency of the RAM-cache layer, driven from std::threads: two RocksDB stores of one
// folder share its cache while one writes through it, one reads through it, and loads,
// reloads and dropped copies of the index run at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/byte_order.h"
#include "storage/keystore_contract.h"
#include "storage/rocksdb_keystore.h"
#include "storage/rocksdb_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::RocksDBKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

constexpr size_t kWidth = 24;
constexpr uint64_t kKeys = 64;

// A row that names its key and the round that wrote it, in every 8 bytes, so that a reader
// can tell a row some write stored from a torn or misplaced one.
std::vector<uint8_t> RowOf(uint64_t key, uint64_t round) {
  std::vector<uint8_t> row(kWidth);
  for (size_t at = 0; at < kWidth; at += 8) zelvor::StoreLittleEndian64(key << 32 | round, row.data() + at);
  return row;
}

bool IsRowOfKey(const uint8_t* row, uint64_t key) {
  const uint64_t first = zelvor::LoadLittleEndian64(row);
  if (first == 0) {
    for (size_t at = 0; at < kWidth; ++at) {
      if (row[at] != 0) return false;
    }
    return true;  // absent
  }
  for (size_t at = 8; at < kWidth; at += 8) {
    if (zelvor::LoadLittleEndian64(row + at) != first) return false;
  }
  return first >> 32 == key;
}

TEST(RamCacheConcurrentTest, ReadsThroughASharedCacheSeeWholeRowsWhileItIsWrittenAndReloaded) {
  ScratchDirectory scratch;
  DBConfig config(Location::RocksDB, std::nullopt, scratch.str());
  RocksDBKeystore writer(config, BackingStoreType::Vectors), reader(config, BackingStoreType::Vectors);
  const uint64_t index = UniqueIndexId();
  std::vector<uint64_t> keys(kKeys);
  for (uint64_t k = 0; k < kKeys; ++k) keys[k] = k + 1;
  for (RocksDBKeystore* store : {&writer, &reader}) {
    store->EnableCache();
    store->SetValueSize(index, kWidth);
    store->EagerLoadCache(index);
  }

  std::atomic<bool> done{false};
  std::atomic<int> bad_rows{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint64_t round = 1; round <= 300; ++round) {
      const std::vector<uint64_t> batch(keys.begin() + round % 8 * 8, keys.begin() + round % 8 * 8 + 8);
      if (round % 5 == 0) {
        writer.BatchDeleteItems(index, batch);
        continue;
      }
      Array2D<unsigned char> rows(batch.size(), kWidth);
      for (size_t i = 0; i < batch.size(); ++i) {
        const std::vector<uint8_t> row = RowOf(batch[i], round);
        std::copy(row.begin(), row.end(), rows.row(i));
      }
      writer.BatchPushItems(index, batch, rows);
    }
    done = true;
  });
  threads.emplace_back([&] {
    while (!done) {
      const Array2D<unsigned char> rows = reader.BatchGetItems(index, keys);
      for (uint64_t k = 0; k < kKeys; ++k) {
        if (!IsRowOfKey(rows.row(k), keys[k])) ++bad_rows;
      }
    }
  });
  threads.emplace_back([&] {
    for (int turn = 0; !done; ++turn) {
      if (turn % 3 == 0) {
        reader.ClearCacheForIndex(index);
        reader.EagerLoadCache(index);
      } else {
        writer.ReloadCache(index);
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(bad_rows.load(), 0);

  // Once the writes have stopped, a reload leaves the cache equal to the database.
  writer.ReloadCache(index);
  const std::vector<std::vector<uint8_t>> stored = writer.BatchGetVariableImpl(index, keys);
  EXPECT_EQ(writer.BatchGetVariable(index, keys), stored);
  reader.EagerLoadCache(index);
  EXPECT_EQ(reader.BatchGetVariable(index, keys), stored);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
