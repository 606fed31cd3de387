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
// A value of another length keeps its length (capped at 2^32 - 1) in its table entry, so
// whether a key holds a non-empty value (the identifier role's presence test) is answered by
// the probe alone, without reading the separately allocated value.
//
// Thread safety: every operation may run concurrently with every other. Readers of a shard
// share its lock; writers, and SetRowWidth, take it exclusively, one shard at a time. A
// SharedView alone holds several: the shared locks of all shards, taken in shard order.
// Nothing that points into a shard escapes its lock: Find copies the value out, and the
// readers of ReadShard and ForEachKey run under the shard's shared lock (they must not call
// back into the same object). Operations spanning shards see each shard at some moment, not
// the whole key space at one instant.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

#include "core/huge_page_allocator.h"
#include "storage/key_slot_table.h"
#include "storage/parallel_for.h"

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

  // The whole key space read in place: the shared locks of every shard, taken in shard order
  // when the view is made and held until it is destroyed. What it hands out stays valid as
  // long as the view lives. A view of null is a view of an empty key space and locks nothing.
  // REQUIRES: the thread holds no lock of the same key space (a second view included), and
  // calls no writer of it while the view lives.
  class SharedView {
   public:
    explicit SharedView(const KeySpaceItems* items);
    SharedView(SharedView&&) = default;
    SharedView& operator=(SharedView&&) = default;

    // The stored value of `key`, or an empty view when nothing is stored.
    [[nodiscard]] std::span<const uint8_t> Find(uint64_t key) const;
    // Whether `key` holds a value of at least one byte; reads only the key tables.
    [[nodiscard]] bool HoldsNonEmpty(uint64_t key) const;

    // Calls visit(i, keys[i]) once for every i, in whatever order reads the key tables
    // fastest, on the OpenMP team when the batch is large: visits run concurrently and must
    // write apart; the first exception one throws is rethrown once the others have stopped.
    // A batch that covers much of the key space goes in the order its lookups lie in the
    // tables, shard by shard and each table from start to end, so that it reads them almost
    // in sequence: in input order every lookup of a large table misses the cache, and those
    // misses overlap poorly (requesting the lines ahead did not help). Ordering costs two
    // passes over the keys, so a sparse batch, or one of a key space small enough for its
    // tables to stay in the caches, goes in input order, a chunk at a time.
    template <typename Visit>
    void ForEachKeyInAnyOrder(std::span<const uint64_t> keys, Visit&& visit) const {
      const std::unique_ptr<KeyAt[]> ordered = InTableOrder(keys);
      if (ordered == nullptr) {
        const size_t chunks = (keys.size() + kKeysPerChunk - 1) / kKeysPerChunk;
        ParallelForEachPart(chunks, [&](size_t chunk) {
          const size_t begin = chunk * kKeysPerChunk;
          ForEachKey(keys.subspan(begin, std::min(kKeysPerChunk, keys.size() - begin)),
                     [&](size_t i, uint64_t key) { visit(begin + i, key); });
        });
        return;
      }
      const size_t parts = PartsFor(keys.size());
      ParallelForEachPart(parts, [&](size_t part) {
        const auto [begin, end] = PartBounds(keys.size(), parts, part);
        for (size_t j = begin; j < end; ++j) visit(ordered[j].position, ordered[j].key);
      });
    }

    // Calls visit(i, records[i]) for i = 0 .. records.size() - 1 in order, for records of
    // `record_size` bytes (null where there is none). Records lie wherever their slots are,
    // so the hardware cannot guess the next one: each record's bytes (up to a page) are
    // requested a few visits ahead, and the work a visit does on one record (decrypting it)
    // hides the reads of the next ones.
    template <typename Visit>
    static void ForEachRecordOf(std::span<const uint8_t* const> records, size_t record_size, Visit&& visit) {
      constexpr size_t kRecordsAhead = 4;
      for (size_t i = 0; i < records.size() && i < kRecordsAhead; ++i) RequestBytes(records[i], record_size);
      for (size_t i = 0; i < records.size(); ++i) {
        if (i + kRecordsAhead < records.size()) RequestBytes(records[i + kRecordsAhead], record_size);
        visit(i, records[i]);
      }
    }

   private:
    struct KeyAt {
      uint64_t key;
      uint32_t position;  // in the caller's key list
    };
    static constexpr size_t kKeysPerChunk = 4096;

    // Where a lookup of `key` starts: its shard in the top 4 bits, then the fraction of the
    // way into the shard's larger table.
    [[nodiscard]] uint32_t TablePosition(uint64_t key) const;
    // The keys with their positions in table order, or null when input order is better.
    [[nodiscard]] std::unique_ptr<KeyAt[]> InTableOrder(std::span<const uint64_t> keys) const;
    // How many parts of about equal size the OpenMP team splits a batch of `count` keys into
    // for ordering and visiting.
    static size_t PartsFor(size_t count);
    static std::pair<size_t, size_t> PartBounds(size_t count, size_t parts, size_t part) {
      return {count * part / parts, count * (part + 1) / parts};
    }

    // Requests the table lines a Find or HoldsNonEmpty of `key` starts with; reads nothing.
    void Prefetch(uint64_t key) const;

    // Calls visit(i, keys[i]) for i = 0 .. keys.size() - 1 in order, each key's table lines
    // requested a window of keys before its visit, so that the misses of neighbouring keys
    // overlap without flooding the memory system with a whole batch at once.
    template <typename Visit>
    void ForEachKey(std::span<const uint64_t> keys, Visit&& visit) const {
      constexpr size_t kProbesAhead = 16;
      for (size_t i = 0; i < keys.size() && i < kProbesAhead; ++i) Prefetch(keys[i]);
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i + kProbesAhead < keys.size()) Prefetch(keys[i + kProbesAhead]);
        visit(i, keys[i]);
      }
    }

    static void RequestBytes(const uint8_t* record, size_t size) {
      constexpr uintptr_t kLine = 64;
      constexpr size_t kMostBytes = 4096;
      if (record == nullptr) return;
      const uintptr_t begin = reinterpret_cast<uintptr_t>(record);
      const uintptr_t end = begin + std::min(size, kMostBytes);
      for (uintptr_t line = begin & ~(kLine - 1); line < end; line += kLine) {
        __builtin_prefetch(reinterpret_cast<const void*>(line));
      }
    }

    const KeySpaceItems* items_;
    std::array<std::shared_lock<std::shared_mutex>, kShardCount> locks_;
  };

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    size_t row_width = 0;                // guarded by mutex
    KeySlotTable slots;                  // key -> row of `slab`; guarded by mutex
    std::vector<uint8_t, zelvor::HugePageAllocator<uint8_t>> slab;  // rows of row_width bytes; guarded by mutex
    std::vector<uint32_t> free_rows;     // rows of the slab no key uses; guarded by mutex
    KeySlotTable other_slots;            // key -> entry of `others`; guarded by mutex
    std::vector<std::vector<uint8_t>> others;  // values of other lengths; guarded by mutex
    std::vector<uint32_t> free_others;   // entries of `others` no key uses (emptied); guarded by mutex

    // REQUIRES: mutex held (shared suffices). An empty view when absent.
    std::span<const uint8_t> Lookup(uint64_t key) const;
    // REQUIRES: mutex held (shared suffices).
    [[nodiscard]] bool Holds(uint64_t key) const;
    // REQUIRES: mutex held (shared suffices).
    [[nodiscard]] bool HoldsNonEmpty(uint64_t key) const;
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

// The look-ups run once per key of a batch, inside the callers' loops: defined here so that
// they inline there.
inline std::span<const uint8_t> KeySpaceItems::Shard::Lookup(uint64_t key) const {
  const uint32_t slot = slots.Find(key);
  if (slot != KeySlotTable::kNoSlot) return {slab.data() + static_cast<size_t>(slot) * row_width, row_width};
  const uint32_t other = other_slots.Find(key);
  if (other == KeySlotTable::kNoSlot) return {};
  return others[other];
}

inline bool KeySpaceItems::Shard::HoldsNonEmpty(uint64_t key) const {
  if (slots.Find(key) != KeySlotTable::kNoSlot) return true;  // a slab row is never empty
  const KeySlotTable::Entry* other = other_slots.Lookup(key);
  return other != nullptr && other->tag != 0;
}

inline std::span<const uint8_t> KeySpaceItems::SharedView::Find(uint64_t key) const {
  return items_ == nullptr ? std::span<const uint8_t>() : items_->ShardFor(key).Lookup(key);
}

inline bool KeySpaceItems::SharedView::HoldsNonEmpty(uint64_t key) const {
  return items_ != nullptr && items_->ShardFor(key).HoldsNonEmpty(key);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
