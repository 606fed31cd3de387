// KeySpaceItems: the items of one key space of the thread-safe memory store (and so of a RAM
// cache), split into 16 shards, each behind its own reader-writer lock.
//
// Layout of a shard: values exactly `row width` bytes long sit in one contiguous slab of rows,
// found through a key-to-slot table; values of any other length are separately allocated,
// found through a second key-to-slot table. A key is in at most one of the two. The row
// width follows the key space's value size (SetRowWidth), so the fixed-row reads of the
// payload and token roles find each row with one probe of a flat table and copy or decrypt
// it from the slab, where a map of separately allocated values cost a pointer chase and a
// length check per row. A width of 0 keeps every value apart (the identifier role, whose
// values vary in length, is probed once per candidate of every query: a flat table keeps
// that probe to one or two neighbouring entries as well).
//
// Thread safety: every operation may run concurrently with every other. Readers of a shard
// share its lock; writers, and SetRowWidth, take it exclusively, one shard at a time. ReadAll
// alone holds several: the shared locks of all shards, taken in shard order.
// Nothing that points into a shard escapes its lock: Find copies the value out, and the
// readers of ReadShard and ForEachKey run under the shard's shared lock (they must not call
// back into the same object). Operations spanning shards see each shard at some moment, not
// the whole key space at one instant.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include "storage/key_slot_table.h"

namespace zelvor_encrypted_index::internal::backing_store {

class KeySpaceItems {
 public:
  static constexpr size_t kShardCount = 16;

  // What a shard reader receives: for each j, values[j] is the stored value of the key at
  // positions[j] of the caller's key list, or an empty view when nothing is stored. The
  // views are valid only until the reader returns.
  using ShardReader = std::function<void(std::span<const uint32_t> positions,
                                         std::span<const std::span<const uint8_t>> values)>;

  explicit KeySpaceItems(size_t row_width);
  KeySpaceItems(const KeySpaceItems&) = delete;
  KeySpaceItems& operator=(const KeySpaceItems&) = delete;

  // Inserts or overwrites the value of `key` with a copy of `value` (which may be empty).
  void Assign(uint64_t key, std::span<const uint8_t> value);
  // Returns whether a value was removed.
  bool Erase(uint64_t key);
  // A copy of the value of `key`, or nullopt.
  [[nodiscard]] std::optional<std::vector<uint8_t>> Find(uint64_t key) const;
  void Clear();
  [[nodiscard]] size_t Size() const;
  // Calls visit(key) for every stored key, shard by shard, under each shard's shared lock.
  void ForEachKey(const std::function<void(uint64_t)>& visit) const;

  // Moves the values of each shard between slab and map so that the slab holds exactly the
  // values `width` bytes long; stored values and their lengths do not change.
  void SetRowWidth(size_t width);

  // The shard that holds `key`, for callers that group a batch of keys by shard.
  static size_t ShardOf(uint64_t key) { return static_cast<size_t>(KeySlotTable::Mix(key) >> 60); }

  // Looks up keys[p] for every p in `positions` (all of them keys of shard `shard`) under
  // the shard's shared lock, all lookups first (their memory requested ahead, in batch), then
  // runs `read` once with the results while still holding the lock. An empty `positions`
  // runs nothing.
  void ReadShard(size_t shard, std::span<const uint64_t> keys, std::span<const uint32_t> positions,
                 const ShardReader& read) const;

  // Looks up every key of `keys` under the shared locks of all shards, taken in shard order
  // and held together, then runs `read` once with positions 0 .. keys.size() - 1 in input
  // order while still holding them. A reader that writes per-key results then writes them
  // one after another, which the memory system streams, where shard by shard it would
  // write with a stride. An empty `keys` runs nothing.
  void ReadAll(std::span<const uint64_t> keys, const ShardReader& read) const;

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    size_t row_width = 0;                // guarded by mutex
    KeySlotTable slots;                  // key -> row of `slab`; guarded by mutex
    std::vector<uint8_t> slab;           // rows of row_width bytes; guarded by mutex
    std::vector<uint32_t> free_rows;     // rows of the slab no key uses; guarded by mutex
    KeySlotTable other_slots;            // key -> entry of `others`; guarded by mutex
    std::vector<std::vector<uint8_t>> others;  // values of other lengths; guarded by mutex
    std::vector<uint32_t> free_others;   // entries of `others` no key uses (emptied); guarded by mutex

    // REQUIRES: mutex held (shared suffices). An empty view when absent.
    std::span<const uint8_t> Lookup(uint64_t key) const;
    // REQUIRES: mutex held (shared suffices).
    [[nodiscard]] bool Holds(uint64_t key) const;
    // Requests the table lines a Lookup of `key` starts with. REQUIRES: mutex held (shared).
    void Prefetch(uint64_t key) const;
    // REQUIRES: mutex held exclusively.
    void Store(uint64_t key, std::span<const uint8_t> value);
    void StoreOther(uint64_t key, std::span<const uint8_t> value);
    bool Remove(uint64_t key);
    bool RemoveOther(uint64_t key);
    void Reshape(size_t width);
    void Empty();
  };

  Shard& ShardFor(uint64_t key) { return shards_[ShardOf(key)]; }
  const Shard& ShardFor(uint64_t key) const { return shards_[ShardOf(key)]; }

  std::array<Shard, kShardCount> shards_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
