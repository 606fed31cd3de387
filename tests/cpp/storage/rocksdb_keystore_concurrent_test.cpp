// Concurrency of the RocksDB store, driven from std::threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
