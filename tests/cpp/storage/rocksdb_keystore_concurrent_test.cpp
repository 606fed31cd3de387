// Concurrency of the RocksDB store, driven from std::threads.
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
using zelvor::DBConfig;
using zelvor::Location;

TEST(RocksDBKeystoreConcurrentTest, OneWinnerPerExpectedVersion) {
  ScratchDirectory scratch;
  DBConfig config(Location::RocksDB, std::nullopt, scratch.str());
  // Separate objects over one shared database, as separate clients of one process would be.
  constexpr int kThreads = 8;
  std::vector<std::unique_ptr<RocksDBKeystore>> stores;
  for (int t = 0; t < kThreads; ++t) stores.push_back(std::make_unique<RocksDBKeystore>(config, BackingStoreType::Index));
  for (uint64_t round = 0; round < 10; ++round) {
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::vector<uint8_t> map = PatternBytes(static_cast<uint64_t>(t), 32);
        if (stores[t]->PushMapImpl(1, ~0ULL, map.data(), map.size(), 42, round)) ++winners;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_EQ(stores[0]->GetMapImpl(1, ~0ULL, 42).version, round + 1);
  }
}

TEST(RocksDBKeystoreConcurrentTest, ReadersAlwaysSeeAStoredMapVersionPair) {
  // Each pushed map holds the version it is stored with, so a reader can tell a torn pair
  // (old map, new version), which would let a client win a compare-and-set with stale counts.
  ScratchDirectory scratch;
  DBConfig config(Location::RocksDB, std::nullopt, scratch.str());
  RocksDBKeystore writer_store(config, BackingStoreType::Index);
  RocksDBKeystore reader_store(config, BackingStoreType::Index);
  constexpr uint64_t kMapKey = ~0ULL, kVersionKey = 42, kTarget = 1500;
  constexpr int kReaders = 3;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (uint64_t version = 0; version < kTarget; ++version) {
      uint8_t map[24] = {};
      zelvor::StoreLittleEndian64(version + 1, map);
      EXPECT_TRUE(writer_store.PushMapImpl(1, kMapKey, map, sizeof(map), kVersionKey, version));
    }
    done.store(true);
  });
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      while (!done.load()) {
        const auto read = reader_store.GetMapImpl(1, kMapKey, kVersionKey);
        const uint64_t in_map = read.map.empty() ? 0 : zelvor::LoadLittleEndian64(read.map.data);
        if (in_map != read.version) ++torn;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
