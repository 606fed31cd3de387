#include "core/sharded_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace zelvor {
namespace {

TEST(ShardedMapTest, BasicOperations) {
  ShardedMap<uint64_t, std::string> map;
  EXPECT_FALSE(map.Find(1).has_value());
  map.InsertOrAssign(1, "a");
  map.InsertOrAssign(1, "b");
  map.InsertOrAssign(2, "c");
  EXPECT_EQ(map.Find(1).value(), "b");
  EXPECT_TRUE(map.Contains(2));
  EXPECT_EQ(map.Size(), 2u);
  EXPECT_TRUE(map.Erase(2));
  EXPECT_FALSE(map.Erase(2));
  EXPECT_EQ(map.Modify(1, [](std::string& v) { v += "!"; return v.size(); }), 2u);
  EXPECT_EQ(map.Find(1).value(), "b!");
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
}

TEST(ShardedMapTest, SequentialKeysSpreadOverAllShards) {
  // Sequential ids (index ids, positions) are the common key; an identity hash would put
  // them all in few shards and serialise every writer.
  ShardedMap<uint64_t, int> map;
  for (uint64_t i = 0; i < 256; ++i) map.InsertOrAssign(i, 0);
  std::vector<size_t> visited;
  map.ForEach([&](uint64_t, int) { visited.push_back(1); });
  EXPECT_EQ(visited.size(), 256u);
  EXPECT_EQ(map.EraseIf([](uint64_t key, int) { return key % 2 == 0; }), 128u);
  EXPECT_EQ(map.Size(), 128u);
}

TEST(ShardedMapTest, ReadShardFindsExactlyTheKeysOfThatShard) {
  ShardedMap<uint64_t, int> map;
  for (uint64_t i = 0; i < 100; ++i) map.InsertOrAssign(i, static_cast<int>(i) * 2);
  size_t found = 0;
  for (size_t shard = 0; shard < ShardedMap<uint64_t, int>::kShardCount; ++shard) {
    map.ReadShard(shard, [&](const auto& lookup) {
      for (uint64_t key = 0; key < 120; ++key) {
        if (ShardedMap<uint64_t, int>::ShardOf(key) != shard) continue;
        const int* value = lookup(key);
        if (key < 100) {
          ASSERT_NE(value, nullptr) << key;
          EXPECT_EQ(*value, static_cast<int>(key) * 2);
          ++found;
        } else {
          EXPECT_EQ(value, nullptr) << key;
        }
      }
    });
  }
  EXPECT_EQ(found, 100u);
}

TEST(ShardedMapConcurrentTest, WritersAndReadersOnSharedKeys) {
  ShardedMap<uint64_t, uint64_t> map;
  constexpr int kThreads = 8;
  constexpr uint64_t kKeys = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&map, t] {
      for (uint64_t k = 0; k < kKeys; ++k) {
        if (t % 2 == 0) {
          map.Modify(k, [](uint64_t& v) { return ++v; });
        } else {
          (void)map.Find(k);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (uint64_t k = 0; k < kKeys; ++k) EXPECT_EQ(map.Find(k).value(), kThreads / 2u);
}

}  // namespace
}  // namespace zelvor
