// Keystore: the one interface every index reads and writes its data through.
//
// A store holds three kinds of data:
//  - items: byte values under caller-chosen 64-bit keys, grouped in key spaces. The key space
//    of an operation is KeySpaceId(index id, role of the store): index id i in role t+1 and
//    index id i+1 in role t are the same key space wherever several roles share one place
//    (the thread-safe memory registries, the RAM caches, a shared remote table);
//  - versioned maps: a byte string and a 64-bit version, changed only by compare-and-set.
//    The local stores keep both as two ordinary items of the key space (the version as 8
//    little-endian bytes), so item operations list, count, read, overwrite and delete them;
//  - configuration items: byte strings under text names, outside every key space.
//
// Edge contracts shared by every store (each backend header states only where it differs):
//  - Batch pushes insert or overwrite. An empty key list, or a row or value count other than
//    the key count, is refused with std::invalid_argument before anything is written. When a
//    key appears twice in one batch, the last row or value wins.
//  - A fixed-row read returns one row per key, in key order, each GetValueSizeImpl(index id)
//    bytes wide. A key with nothing stored reads as a zero row; a variable read gives an empty
//    value. Absent is never an error on any read path. Empty key lists give empty results.
//  - Deleting keys or items that are not stored is not an error.
//  - The value size is kept per key space (8 until set), so indexes with different payload
//    sizes can share one store object.
//  - Results are owned by the caller: matrices and byte vectors are fresh copies that share
//    nothing with the store.
//  - Failures are exceptions: std::invalid_argument for refused arguments, std::runtime_error
//    for failed operations (backends prefix their own message with a fixed text).
//
// Thread rules: stated per class. MemoryKeystore has no locks (one thread at a time);
// ThreadSafeMemoryKeystore and RocksDBKeystore may be called from any number of threads at
// once. cache_ is a plain pointer: attach or detach caches before a store is shared between
// threads (attaching the cache a store already has writes nothing, so indexes opened later
// on a shared store may do it). cache_loaded_ is atomic (sequentially consistent).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/store_config.h"

namespace zelvor_encrypted_index {

// The role of a store within one index. The values are added to index ids to form stored
// keys, and their names are the RocksDB directory names: never change them.
enum class BackingStoreType : int32_t {
  Index = 0,     // token entries (8-byte rows), the counter map, per-centroid metadata records
  Config = 1,    // configuration items "<name>.zei" and "<name>.zvs"
  Contents = 2,  // encrypted contents
  Vectors = 3,   // encrypted payload rows (payload size + 28 bytes)
  Metadata = 4,  // encrypted metadata texts
  Id = 5,        // encrypted identifiers
};

namespace internal::backing_store {

using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

class ThreadSafeMemoryKeystore;

// The key space of an index in a role: index id + role, wrapping at 2^64 (the role is widened
// as a signed value).
inline uint64_t KeySpaceId(uint64_t index_id, BackingStoreType role) {
  return index_id + static_cast<uint64_t>(static_cast<int64_t>(role));
}

// A versioned map as read from a store.
struct MapAndVersion {
  Array2D<unsigned char> map;  // one row of the map bytes; 0 x 0 without storage when none or empty
  uint64_t version = 0;        // 0 when no version is stored
};

class Keystore {
 public:
  // RAM-cache hook. The encrypted client applies the routing rules of the wrappers below
  // itself, on these two members, so they are public. cache_ is not owned (the process-wide
  // cache registry owns every cache); cache_loaded_ says this object loaded the cache (or
  // found it loaded) and applies to every index this object serves. Reads go to the cache
  // only while, in addition, the cache's copy of the index was not dropped since
  // (ReadsFromCache): the cache is shared with other stores, the flag is not.
  ThreadSafeMemoryKeystore* cache_ = nullptr;
  std::atomic<bool> cache_loaded_{false};

  Keystore() = default;
  Keystore(const Keystore&) = delete;
  Keystore& operator=(const Keystore&) = delete;
  virtual ~Keystore() = default;

  // ---- Items --------------------------------------------------------------------------
  // Row i of `values` (rows = keys.size()) becomes the value of keys[i].
  virtual void BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                  const Array2D<unsigned char>& values) = 0;
  // values[i] (any length) becomes the value of keys[i]; whether an empty value is stored or
  // skipped is per class.
  virtual void BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                     const std::vector<std::vector<uint8_t>>& values) = 0;
  // `length` bytes at `data` become the value of `key` (an empty value when length is 0).
  virtual void PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) = 0;

  // ---- Versioned map ------------------------------------------------------------------
  // Compare-and-set: when the stored version (0 when none) equals `expected_version`, stores
  // the bytes under `map_key` and expected_version + 1 under `version_key`, as one step
  // against other pushes of the key space, and returns true; otherwise writes nothing and
  // returns false.
  [[nodiscard]] virtual bool PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                         size_t length, const uint64_t& version_key,
                                         const uint64_t& expected_version) = 0;

  // ---- Deletion -----------------------------------------------------------------------
  virtual void BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) = 0;
  virtual void DeleteItem(const uint64_t& index_id, const uint64_t& key) = 0;

  // ---- Reads --------------------------------------------------------------------------
  // One row of the value's bytes; an empty matrix when nothing (or an empty value) is stored.
  [[nodiscard]] virtual Array2D<unsigned char> GetItem(const uint64_t& index_id, const uint64_t& key) = 0;
  // Empty map and version 0 when nothing is stored. The map and the version are read as one
  // pair, as some push stored them: a client that paired an old map with a newer version
  // would win its next compare-and-set with stale contents.
  [[nodiscard]] virtual MapAndVersion GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                                 const uint64_t& version_key) = 0;
  // keys.size() rows of GetValueSizeImpl(index_id) bytes (see the edge contracts above).
  [[nodiscard]] virtual Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index_id,
                                                                 const std::vector<uint64_t>& keys) = 0;
  [[nodiscard]] virtual std::vector<std::vector<uint8_t>> BatchGetVariableImpl(
      const uint64_t& index_id, const std::vector<uint64_t>& keys) = 0;

  // ---- Configuration items ------------------------------------------------------------
  virtual void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) = 0;
  [[nodiscard]] virtual Array2D<unsigned char> LoadConfigItem(const std::string& name) = 0;
  [[nodiscard]] virtual bool ConfigItemExists(const std::string& name) = 0;
  virtual void DeleteConfigItem(const std::string& name) = 0;

  // ---- Key space ----------------------------------------------------------------------
  // Removes every item of the key space (map entries included); configuration items stay.
  virtual void DeleteIndexImpl(const uint64_t& index_id) = 0;
  // Number of entries of the key space (map entries included).
  [[nodiscard]] virtual size_t GetTotalSize(const uint64_t& index_id) = 0;
  // Keys of every entry of the key space, each once, in the store's own order.
  [[nodiscard]] virtual std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) = 0;

  // ---- Value size and identity --------------------------------------------------------
  virtual void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) = 0;
  [[nodiscard]] virtual size_t GetValueSizeImpl(const uint64_t& index_id) const = 0;
  [[nodiscard]] virtual Location GetLocation() const = 0;
  [[nodiscard]] virtual BackingStoreType GetBackingStoreType() const = 0;

  // ---- Capabilities -------------------------------------------------------------------
  // What callers may do with a store, asked of the store rather than inferred from its kind.
  // Whether reads of this object may run on several threads at once.
  [[nodiscard]] virtual bool AllowsConcurrentReads() const { return true; }
  // Whether the store keeps configuration items (and so anything beyond the object's life).
  [[nodiscard]] virtual bool KeepsConfigItems() const { return true; }
  // Whether a RAM cache may front the store (EnableCache attaches one only then).
  [[nodiscard]] virtual bool MayHaveRamCache() const { return true; }
  // Where the store's data lives, as a text equal for every store object over the same data
  // and different otherwise: stores share a RAM cache only when role and place match
  // (ram_cache.h). Empty: the store names no place and shares the unnamed one.
  [[nodiscard]] virtual std::string CachePlace() const { return {}; }

  // ---- RAM-cache layer (ram_cache.cpp) ------------------------------------------------
  // Write-through wrappers: the store's own operation, then the cache's when one is attached.
  // A store failure leaves the cache untouched; a cache failure leaves the store written.
  void BatchPushItems(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                      const Array2D<unsigned char>& values);
  void BatchPushVariable(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                         const std::vector<std::vector<uint8_t>>& values);
  void BatchDeleteItems(const uint64_t& index_id, const std::vector<uint64_t>& keys);
  void SetValueSize(const uint64_t& index_id, size_t value_size);
  // The cache is written only when the store's compare-and-set succeeded; returns the store's result.
  [[nodiscard]] bool PushMap(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                             const uint64_t& version_key, const uint64_t& expected_version);
  // Reads: from the cache alone once it is loaded and its copy of the index not dropped (a
  // key missing there reads as absent), otherwise from the store. GetMap falls back to the
  // store when the cached map is empty.
  [[nodiscard]] Array2D<unsigned char> BatchGetItems(const uint64_t& index_id, const std::vector<uint64_t>& keys);
  [[nodiscard]] std::vector<std::vector<uint8_t>> BatchGetVariable(const uint64_t& index_id,
                                                                   const std::vector<uint64_t>& keys);
  [[nodiscard]] MapAndVersion GetMap(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key);
  // Deletes the key space in the store, then in the cache, and clears the loaded flag. The
  // emptied cache counts as a copy of the emptied store again for every store reading it.
  void DeleteIndex(const uint64_t& index_id);
  // Deletes every entry of the key space but the versioned map under map_key and
  // version_key, in the store and the cache, key by key: the map keeps its bytes and its
  // version, so later compare-and-sets continue its count of versions.
  void DeleteIndexExceptMap(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key);
  [[nodiscard]] size_t GetValueSize(const uint64_t& index_id) const;

  // Drops the cache's copy of the index and clears the loaded flag; nothing without a cache.
  // Every other store reading through the cache reads its own store instead until a load
  // (EagerLoadCache or ReloadCache, through any store) copies the index again.
  void ClearCacheForIndex(const uint64_t& index_id);
  // Attaches the process-wide cache of this store's role (made on first use), unless
  // MayHaveRamCache() says no (memory and thread-safe memory stores never get one). Once
  // attached, calling it again writes nothing, so it may run while other threads read.
  void EnableCache();
  // Detaches the cache and clears the loaded flag; the cache keeps its contents.
  void DisableCache();
  [[nodiscard]] bool IsCacheEnabled() const;
  [[nodiscard]] bool IsCacheLoaded() const;
  // Whether reads of the index go to the cache: loaded, and its copy not dropped.
  [[nodiscard]] bool ReadsFromCache(const uint64_t& index_id) const;
  [[nodiscard]] ThreadSafeMemoryKeystore* GetCache() const;
  // Copies every entry of the index, byte for byte, into the cache and sets the loaded flag.
  // A cache that already holds an entry of the key space only gets the flag set, unless its
  // copy was dropped (then it is emptied and copied again). On failure the cache's copy of
  // the index is emptied and the exception passes unchanged.
  void EagerLoadCache(const uint64_t& index_id);
  // Makes the cache's copy of the index equal to the store's, whatever the cache held (the
  // store may have changed in another process since): every entry is copied again, entries
  // the store no longer holds are dropped, and the loaded flag is set. On failure the flag
  // is cleared and the exception passes; the cache keeps what it holds when it held entries
  // of the index before (other stores may be reading them) and is emptied of the index
  // otherwise.
  void ReloadCache(const uint64_t& index_id);
  // Copies one versioned map (bytes and version, as stored) into the cache when the cache
  // holds no version for it yet.
  void EagerLoadMapCache(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key);

  // ---- Factory (keystore_factory.cpp) -------------------------------------------------
  // The store of `config.location` for `role`, made by its kind's maker (store_kinds.h); the
  // caller owns it. Failures are logged at
  // CRITICAL ("Failed to create keystore: " + message) and rethrown unchanged; locations 3
  // and outside 0..6 throw std::invalid_argument "Invalid location for backing store"; remote
  // kinds not registered in this process throw std::runtime_error "The <kind> store is not
  // built yet".
  [[nodiscard]] static std::unique_ptr<Keystore> CreateKeystore(DBConfig& config, const BackingStoreType& role);

 protected:
  // EagerLoadCache's first try: a store that can fetch a whole index faster than key by key
  // (an object store downloads its slabs in bulk) copies every entry of the index into
  // `cache` and returns true. The default returns false ("not handled"), and EagerLoadCache
  // copies the entries itself. May throw; EagerLoadCache then drops the cache's copy.
  [[nodiscard]] virtual bool LoadWholeIndex(const uint64_t& index_id, ThreadSafeMemoryKeystore& cache);

 private:
  // The store's entries of the index into the cache (LoadWholeIndex when the store can),
  // overwriting what the cache held under the same keys.
  void CopyIndexIntoCache(const uint64_t& index_id);
  // Deletes from the cache the entries of the index that the store does not hold.
  void DropEntriesTheStoreLacks(const uint64_t& index_id);
};

}  // namespace internal::backing_store
}  // namespace zelvor_encrypted_index
