// Several threads on the remote stores at once: each object serialises its connection, and
// the map compare-and-set holds between connections (two objects on one server).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "redis_test_support.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/redis_keystore.h"
#include "storage/keystore_contract.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::DBConfig;
using zelvor::Location;

constexpr int kThreadsPerStore = 3;
constexpr int kRounds = 15;

// Every thread pushes and reads back rows of its own index, and adds one to a counter map
// shared by all (read, then compare-and-set until it wins).
void HammerTwoStores(const std::function<std::unique_ptr<Keystore>()>& make) {
  std::unique_ptr<Keystore> stores[2] = {make(), make()};
  const uint64_t shared_index = UniqueIndexId();
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2 * kThreadsPerStore; ++t) {
    threads.emplace_back([&, t] {
      Keystore& store = *stores[t % 2];
      const uint64_t own_index = UniqueIndexId();
      store.SetValueSizeImpl(own_index, 16);
      for (int round = 0; round < kRounds; ++round) {
        std::vector<uint64_t> keys;
        for (uint64_t k = 0; k < 20; ++k) keys.push_back(k * 1000 + round);
        store.BatchPushItemsImpl(own_index, keys, PatternRows(keys, 16));
        const zelvor::Array2D<unsigned char> rows = store.BatchGetItemsImpl(own_index, keys);
        for (size_t i = 0; i < keys.size(); ++i) {
          if (RowBytes(rows, i) != PatternBytes(keys[i], 16)) ++mismatches;
        }
        for (;;) {
          const auto current = store.GetMapImpl(shared_index, ~0ULL, 42);
          const std::vector<uint8_t> next = PatternBytes(current.version + 1, 8);
          if (store.PushMapImpl(shared_index, ~0ULL, next.data(), next.size(), 42, current.version)) break;
        }
      }
      store.DeleteIndexImpl(own_index);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  const auto final_map = stores[0]->GetMapImpl(shared_index, ~0ULL, 42);
  EXPECT_EQ(final_map.version, static_cast<uint64_t>(2 * kThreadsPerStore * kRounds));
  EXPECT_EQ(RowBytes(final_map.map, 0), PatternBytes(final_map.version, 8));
  stores[0]->DeleteIndexImpl(shared_index);
}

TEST(RemoteKeystoreConcurrentTest, Postgres) {
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_POSTGRES");
  const std::string table = "concurrent_" + std::to_string(::getpid());
  HammerTwoStores([&] {
    return std::make_unique<internal::backing_store::PostgresKeystore>(
        DBConfig(Location::Postgres, table, RequireTestService("ZELVOR_TEST_POSTGRES")), BackingStoreType::Index);
  });
}

TEST(RemoteKeystoreConcurrentTest, Redis) {
  SKIP_WITHOUT_SERVICE(kRedis);
  HammerTwoStores([] {
    return std::make_unique<internal::backing_store::RedisKeystore>(
        DBConfig(Location::Redis, "concurrent", RequireTestService(kRedis)), BackingStoreType::Index);
  });
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
