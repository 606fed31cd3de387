// ThreadSafeMemoryKeystore: the store of location "threadsafememory" and the class of every
// RAM cache.
//
// Objects hold only their role and a key-space offset: all data lives in process-wide
// registries (static members), addressed by key-space id (index id + role + offset), and is
// kept until the process exits. Two objects of one role and offset therefore see the same
// items. Stores of location 5 have offset 0; a RAM cache has the offset of the place whose
// data it copies (ram_cache.h), so caches of two places never share an entry.
//
// Items of a key space live in a KeySpaceItems: values of the key space's value size in a
// slab of rows with a key-to-slot table, others apart behind a table of their own
// (key_space_items.h).
//
// Thread rules: every operation may run concurrently with every other, on any objects.
// Locks, in the only order they are ever nested:
//   per-key-space map mutex (PushMapImpl, GetMapImpl, InstallMap)
//     or value_sizes_write_mutex_ (SetValueSizeImpl, which reshapes the slabs under it)
//     -> index_registry_mutex_ (shared; exclusive only to register a new key space)
//       -> the shard lock inside one key space's KeySpaceItems (one at a time).
// A view from ViewInPlace holds all shard locks of one key space, shared, taken in shard
// order, and no other lock; a thread holds at most one view at a time.
// map_mutex_registry_, config_mutex_ and dropped_copies_mutex_ are always held alone; the lock
// inside value_sizes_ is held alone or under value_sizes_write_mutex_.
// Each item write, erase and lookup is atomic; a batch is not (a reader may see part of a
// batch, and DeleteIndexImpl empties shard after shard). Pushes of one key space's map are
// serialised by its map mutex, and GetMapImpl reads the map and the version under it, so
// a reader always gets a pair that was stored together. Item operations that write the map
// or version keys directly do not take it.
//
// Differences from the Keystore contract:
//  - rows of any width are stored; a fixed-row read gives a zero row for a value whose
//    length is not the value size; a value size of 0 makes reads of at least one key fail;
//  - count mismatches say "Keys and values sizes do not match";
//  - empty variable values are stored as empty values;
//  - empty key lists of reads and deletes log nothing;
//  - LoadConfigItem of a missing name returns an empty matrix;
//  - a version entry counts when it has at least 8 bytes (the first 8).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage/key_space_items.h"
#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace zelvor_encrypted_index {

// The indexes of both memory locations: ThreadSafeMemoryKeystore::ListAllConfigItems().
// The configuration is not read.
std::vector<std::string> ListMemoryIndexes(const zelvor::DBConfig& config);

namespace internal::backing_store {

class ThreadSafeMemoryKeystore final : public Keystore {
 public:
  // The configuration is not read.
  ThreadSafeMemoryKeystore(DBConfig& config, const BackingStoreType& role);
  // An object whose item key spaces are shifted by `key_space_offset` (wrapping at 2^64).
  ThreadSafeMemoryKeystore(const BackingStoreType& role, uint64_t key_space_offset);

  void BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                          const Array2D<unsigned char>& values) override;
  void BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) override;
  [[nodiscard]] bool PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                                 const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] Array2D<unsigned char> GetItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] MapAndVersion GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                         const uint64_t& version_key) override;
  [[nodiscard]] Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index_id,
                                                         const std::vector<uint64_t>& keys) override;
  [[nodiscard]] std::vector<std::vector<uint8_t>> BatchGetVariableImpl(const uint64_t& index_id,
                                                                       const std::vector<uint64_t>& keys) override;
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) override;
  [[nodiscard]] Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  [[nodiscard]] bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItem(const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index_id) override;
  [[nodiscard]] size_t GetTotalSize(const uint64_t& index_id) override;
  [[nodiscard]] std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) override;
  void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) override;
  [[nodiscard]] size_t GetValueSizeImpl(const uint64_t& index_id) const override;
  [[nodiscard]] Location GetLocation() const override { return Location::ThreadSafeMemory; }
  // It is the RAM cache's own kind.
  [[nodiscard]] bool MayHaveRamCache() const override { return false; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }

  // Stores a versioned map exactly as another store holds it (bytes and version, no version
  // entry when `version` is 0), but only while this key space holds no version (or one
  // shorter than 8 bytes); returns whether it wrote. Runs under the key space's map mutex.
  // The RAM-cache layer copies maps into a cache with it.
  [[nodiscard]] bool InstallMap(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                size_t length, const uint64_t& version_key, uint64_t version);

  // The same, but writes whenever this key space's version is older than `version` (an
  // absent version counts as 0), so that several writers mirroring a store's map into a
  // cache can only ever move it forward.
  [[nodiscard]] bool InstallMapIfNewer(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                       size_t length, const uint64_t& version_key, uint64_t version);

  // Whether this object, as a RAM cache, lost its copy of the index while the store kept it
  // (Keystore::ClearCacheForIndex). Kept per key space, process-wide like the items, so it
  // reaches every store reading through the cache, whose own loaded flags it overrides until
  // a load copies the store again. False until set.
  void SetCopyDropped(const uint64_t& index_id, bool dropped);
  [[nodiscard]] bool IsCopyDropped(const uint64_t& index_id) const;

  // The key space of `index_id` read in place (KeySpaceItems::SharedView): every shard's
  // shared lock is held until the view is destroyed, and the values it shows stay valid that
  // long; a key space never written gives a view where nothing is stored. The caller must not
  // call into this store's key space, nor make a second view, while the view lives. Lets a
  // caller decrypt records straight out of the store, one at a time, while the next are read.
  [[nodiscard]] KeySpaceItems::SharedView ViewInPlace(const uint64_t& index_id) const;

  // Names of the configuration items ending in ".zvs" (at least 5 characters), without that
  // suffix, in no defined order: the indexes whose stored state the process holds.
  [[nodiscard]] static std::vector<std::string> ListAllConfigItems();

 private:
  using IndexData = KeySpaceItems;

  uint64_t KeySpace(uint64_t index_id) const { return KeySpaceId(index_id, role_) + key_space_offset_; }
  // The key space's items, registered on first use. The registry never moves or removes an
  // entry, so the reference stays valid without the registry lock.
  IndexData& GetIndexData(uint64_t index_id);
  // The key space's items, or null when it was never written. REQUIRES: index_registry_mutex_
  // held (shared suffices).
  static IndexData* FindIndexData(uint64_t key_space);
  // The mutex that serialises map pushes and map reads of a key space, made on first use.
  static std::shared_ptr<std::mutex> MapMutex(uint64_t key_space);
  // Writes the map and its version under the key space's map mutex when
  // should_write(stored version, `version`) holds; returns whether it wrote.
  bool InstallMapWhen(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                      const uint64_t& version_key, uint64_t version,
                      bool (*should_write)(uint64_t stored, uint64_t installed));
  // Version stored under `version_key` in `items`: its first 8 bytes, 0 when absent or shorter.
  static uint64_t ReadVersion(const IndexData& items, uint64_t version_key);
  template <typename Rows>
  void InsertKeyValuePairs(uint64_t index_id, const std::vector<uint64_t>& keys, const Rows& values);
  // Groups positions 0 .. keys.size() - 1 by the shard that holds their key, in input order.
  static std::array<std::vector<uint32_t>, IndexData::kShardCount> PositionsByShard(const std::vector<uint64_t>& keys);
  // Runs read over the shards of `items` that hold any of `keys`, on the OpenMP team when
  // `parallel`, else on the calling thread. REQUIRES: index_registry_mutex_ held shared.
  static void ReadShards(const IndexData& items, const std::vector<uint64_t>& keys, bool parallel,
                         const KeySpaceItems::ShardReader& read);

  BackingStoreType role_;
  uint64_t key_space_offset_ = 0;

  // Process-wide data; see the class comment for the lock order.
  static std::unordered_map<uint64_t, IndexData> index_registry_;  // guarded by index_registry_mutex_
  static std::shared_mutex index_registry_mutex_;
  static std::unordered_map<std::string, std::vector<uint8_t>> config_store_;  // guarded by config_mutex_
  static std::shared_mutex config_mutex_;
  static std::unordered_map<uint64_t, std::shared_ptr<std::mutex>> map_operation_mutexes_;  // guarded by map_mutex_registry_
  static std::mutex map_mutex_registry_;
  // Set under value_sizes_write_mutex_, which also covers reshaping the slabs; the table's own
  // lock is held only for a lookup or an insert, so readers never wait for a reshape.
  static ValueSizeTable value_sizes_;
  static std::mutex value_sizes_write_mutex_;
  static std::unordered_set<uint64_t> dropped_copies_;  // key spaces; guarded by dropped_copies_mutex_
  static std::shared_mutex dropped_copies_mutex_;
};

}  // namespace internal::backing_store
}  // namespace zelvor_encrypted_index
