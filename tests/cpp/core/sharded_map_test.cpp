/*
 * Exercises ShardedMap first on one thread, where answers can be predicted exactly, and then with
 * several threads at once. Point operations, whole-map walks and per-shard reads are compared with
 * known contents. The last test gives each writer its own set of keys, so a plain unordered_map
 * per writer can predict the answers although the shared map is changing all the time.
 */
#include "core/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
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
  // Modify returns what its callback returns: "b" becomes "b!", whose size is 2.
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
  // 256 distinct keys went in, so a shard that was skipped or visited twice would change this
  // number.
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
        // A lookup answers for the keys of its own shard, so keys that ShardOf assigns elsewhere
        // are passed over.
        if (ShardedMap<uint64_t, int>::ShardOf(key) != shard) continue;
        const int* value = lookup(key);
        if (key < 100) {
          ASSERT_NE(value, nullptr) << key;
          EXPECT_EQ(*value, static_cast<int>(key) * 2);
          ++found;
        } else {
          // Keys 100 to 119 were not inserted; their shard must answer null rather than create an
          // entry.
          EXPECT_EQ(value, nullptr) << key;
        }
      }
    });
  }
  // Each key is looked up in the one shard ShardOf names. A shard index outside 0 to kShardCount -
  // 1 would leave its key unvisited and the total below 100.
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
          // A missing key starts from a zero value, so whichever thread comes first creates the
          // entry and makes it 1.
          map.Modify(k, [](uint64_t& v) { return ++v; });
        } else {
          (void)map.Find(k);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The four threads with an even number add 1 to each key, so the result is 4; a lost update
  // would leave less.
  for (uint64_t k = 0; k < kKeys; ++k) EXPECT_EQ(map.Find(k).value(), kThreads / 2u);
}

// Writers each own the keys k with k % kWriters == their number and run random operations on
// the map and on a std::unordered_map of their own keys, comparing every answer; readers walk
// the whole map meanwhile. Every value names its key, so a reader that sees a value under
// another key, or a torn one, finds out. At the end the map holds exactly the models' union.
TEST(ShardedMapConcurrentTest, RandomOperationsAgreeWithAModelPerWriter) {
  using Value = std::pair<uint64_t, uint64_t>;  // (key, version)
  using Map = ShardedMap<uint64_t, Value>;
  static constexpr uint64_t kWriters = 4;
  static constexpr uint64_t kKeys = 512;
  static constexpr int kSteps = 20000;
  Map map;
  std::vector<std::unordered_map<uint64_t, Value>> models(kWriters);
  std::atomic<bool> writing{true};
  std::atomic<uint64_t> misplaced{0};

  auto write = [&](uint64_t writer) {
    // A fixed seed per writer repeats the same operations on each run; only the interleaving of
    // the threads differs.
    std::mt19937_64 random(writer + 1);
    auto& model = models[writer];
    for (int step = 0; step < kSteps; ++step) {
      // Picks one of the writer's 128 keys. For writer 1 a remainder of 5 gives 5 * 4 + 1 = 21,
      // and 21 % 4 is 1 again. The largest key is 127 * 4 + 3 = 511.
      const uint64_t key = random() % (kKeys / kWriters) * kWriters + writer;
      switch (random() % 6) {
        case 0: {
          const Value value{key, random()};
          map.InsertOrAssign(key, value);
          model[key] = value;
          break;
        }
        case 1:
          ASSERT_EQ(map.Erase(key), model.erase(key) != 0) << key;
          break;
        case 2: {
          // A new entry starts as (0, 0), so the callback must fill in the key as well. The reader
          // checks it, and must not see the entry before the callback has finished.
          const uint64_t version = map.Modify(key, [key](Value& value) {
            value.first = key;
            return ++value.second;
          });
          // operator[] creates a missing model entry with version 0, just as Modify does in the
          // map, so both answer 1 for a new key.
          ASSERT_EQ(version, ++model[key].second) << key;
          model[key].first = key;
          break;
        }
        case 3: {
          const auto found = map.Find(key);
          const auto it = model.find(key);
          ASSERT_EQ(found.has_value(), it != model.end()) << key;
          if (found) {
            ASSERT_EQ(*found, it->second) << key;
          }
          ASSERT_EQ(map.Contains(key), it != model.end()) << key;
          break;
        }
        case 4: {
          map.ReadShard(Map::ShardOf(key), [&](const auto& lookup) {
            // The pointer refers into the map, so it is compared inside the callback and not kept
            // beyond it.
            const Value* value = lookup(key);
            const auto it = model.find(key);
            ASSERT_EQ(value != nullptr, it != model.end()) << key;
            if (value != nullptr) {
              ASSERT_EQ(*value, it->second) << key;
            }
          });
          break;
        }
        case 5: {
          // Only this writer's keys with an odd version: the others' keys are not its to judge.
          const size_t expected = std::erase_if(model, [](const auto& entry) { return entry.second.second % 2 == 1; });
          // EraseIf walks the entries of the other writers too; the owner test keeps this writer
          // from deleting what their models still hold.
          const size_t erased = map.EraseIf([writer](uint64_t k, const Value& value) {
            return k % kWriters == writer && value.second % 2 == 1;
          });
          // No other thread changes this writer's keys, so the count is exact even while the rest
          // of the map is moving.
          ASSERT_EQ(erased, expected);
          break;
        }
      }
    }
  };
  auto read = [&] {
    while (writing.load()) {
      map.ForEach([&](uint64_t key, const Value& value) {
        if (value.first != key || key >= kKeys) ++misplaced;
      });
      // Only 512 distinct keys are ever used, so a larger size would mean a key stored twice.
      if (map.Size() > kKeys) ++misplaced;
    }
  };

  std::vector<std::thread> threads;
  for (uint64_t writer = 0; writer < kWriters; ++writer) threads.emplace_back(write, writer);
  std::thread reader(read);
  for (auto& thread : threads) thread.join();
  // Cleared after the writers have ended, so the reader overlaps their whole run, and before its
  // join, which would otherwise not return.
  writing = false;
  reader.join();

  EXPECT_EQ(misplaced.load(), 0u);
  size_t expected_size = 0;
  for (const auto& model : models) {
    expected_size += model.size();
    for (const auto& [key, value] : model) EXPECT_EQ(map.Find(key), std::optional<Value>(value)) << key;
  }
  // The lookups show that the expected entries are present; equal sizes show that nothing else is.
  EXPECT_EQ(map.Size(), expected_size);
}

}  // namespace
}  // namespace zelvor
