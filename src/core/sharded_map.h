// ShardedMap: a concurrent hash map split into 16 shards, each a hash map behind its own
// reader-writer lock.
//
// Thread safety: every operation may run concurrently with every other. Readers of one
// shard share its lock; writers take it exclusively. No reference into the map ever escapes
// a lock: lookups copy the value out, and visitors run under the shard's lock (a visitor
// must not call back into the same map). Operations that span shards (Clear, ForEach, Size)
// take the shards one at a time, so they see each shard at some moment, not the whole map
// at one instant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

namespace zelvor {

template <typename Key, typename Value, typename Hash = std::hash<Key>>
class ShardedMap {
 public:
  static constexpr size_t kShardCount = 16;

  // A copy of the value under `key`, or nullopt.
  std::optional<Value> Find(const Key& key) const {
    const Shard& shard = ShardFor(key);
    std::shared_lock lock(shard.mutex);
    auto it = shard.map.find(key);
    if (it == shard.map.end()) return std::nullopt;
    return it->second;
  }

  bool Contains(const Key& key) const {
    const Shard& shard = ShardFor(key);
    std::shared_lock lock(shard.mutex);
    return shard.map.count(key) != 0;
  }

  void InsertOrAssign(const Key& key, Value value) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mutex);
    shard.map.insert_or_assign(key, std::move(value));
  }

  // Runs `update(value)` on the value under `key` (default-constructed when absent) while
  // holding the shard's exclusive lock, and returns what it returns.
  template <typename Update>
  auto Modify(const Key& key, Update&& update) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mutex);
    return update(shard.map[key]);
  }

  // Returns whether a value was removed.
  bool Erase(const Key& key) {
    Shard& shard = ShardFor(key);
    std::unique_lock lock(shard.mutex);
    return shard.map.erase(key) != 0;
  }

  // Removes every entry for which `predicate(key, value)` holds; returns how many.
  template <typename Predicate>
  size_t EraseIf(Predicate&& predicate) {
    size_t erased = 0;
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      erased += std::erase_if(shard.map, [&](const auto& entry) { return predicate(entry.first, entry.second); });
    }
    return erased;
  }

  void Clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.map.clear();
    }
  }

  // Calls `visit(key, value)` for every entry, shard by shard, under each shard's shared lock.
  template <typename Visitor>
  void ForEach(Visitor&& visit) const {
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      for (const auto& [key, value] : shard.map) visit(key, value);
    }
  }

  // The shard that holds `key`, for callers that group a batch of keys by shard.
  static size_t ShardOf(const Key& key) { return ShardIndex(key); }

  // Runs `read(lookup)` under the shared lock of shard `shard`, taken once for the whole
  // call. lookup(key) gives a pointer to the value under `key` (which must belong to that
  // shard) or null; the pointer is valid only until `read` returns.
  template <typename Reader>
  void ReadShard(size_t shard, Reader&& read) const {
    const Shard& locked = shards_[shard];
    std::shared_lock lock(locked.mutex);
    read([&locked](const Key& key) -> const Value* {
      auto it = locked.map.find(key);
      return it == locked.map.end() ? nullptr : &it->second;
    });
  }

  size_t Size() const {
    size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.map.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value, Hash> map;
  };

  // std::hash of integers is the identity on this platform, so the shard index comes from a
  // finaliser (splitmix64) that spreads every input bit over the high bits.
  static size_t ShardIndex(const Key& key) {
    uint64_t h = static_cast<uint64_t>(Hash{}(key));
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(h >> 60);  // top 4 bits: 16 shards
  }

  Shard& ShardFor(const Key& key) { return shards_[ShardIndex(key)]; }
  const Shard& ShardFor(const Key& key) const { return shards_[ShardIndex(key)]; }

  std::array<Shard, kShardCount> shards_;
};

}  // namespace zelvor
