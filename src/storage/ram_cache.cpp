#include "storage/ram_cache.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Eager loads copy this many keys per read and per cache write, and deletions of many keys
// delete this many per batch, bounding the memory of one step.
constexpr size_t kLoadBatchKeys = 1000;

struct CacheRegistry {
  std::mutex mutex;
  // By role and place; guarded by mutex.
  std::map<std::pair<int, std::string>, std::unique_ptr<ThreadSafeMemoryKeystore>> caches;
};

// FNV-1a over the place's bytes: a fixed, well-spread 64-bit offset per place (0 for "").
uint64_t PlaceOffset(const std::string& place) {
  if (place.empty()) return 0;
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : place) hash = (hash ^ byte) * 1099511628211ull;
  return hash;
}

CacheRegistry& Registry() {
  static CacheRegistry registry;
  return registry;
}

}  // namespace

ThreadSafeMemoryKeystore& CacheForRole(BackingStoreType role, const std::string& place) {
  CacheRegistry& registry = Registry();
  std::lock_guard lock(registry.mutex);
  std::unique_ptr<ThreadSafeMemoryKeystore>& cache = registry.caches[{static_cast<int>(role), place}];
  if (!cache) cache = std::make_unique<ThreadSafeMemoryKeystore>(role, PlaceOffset(place));
  return *cache;
}

bool Keystore::LoadWholeIndex(const uint64_t&, ThreadSafeMemoryKeystore&) { return false; }

void Keystore::BatchPushItems(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                              const Array2D<unsigned char>& values) {
  BatchPushItemsImpl(index_id, keys, values);
  if (cache_ != nullptr) cache_->BatchPushItemsImpl(index_id, keys, values);
}

void Keystore::BatchPushVariable(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                 const std::vector<std::vector<uint8_t>>& values) {
  BatchPushVariableImpl(index_id, keys, values);
  if (cache_ != nullptr) cache_->BatchPushVariableImpl(index_id, keys, values);
}

void Keystore::BatchDeleteItems(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  BatchDeleteItemsImpl(index_id, keys);
  if (cache_ != nullptr) cache_->BatchDeleteItemsImpl(index_id, keys);
}

void Keystore::SetValueSize(const uint64_t& index_id, size_t value_size) {
  SetValueSizeImpl(index_id, value_size);
  if (cache_ != nullptr) cache_->SetValueSizeImpl(index_id, value_size);
}

bool Keystore::PushMap(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                       const uint64_t& version_key, const uint64_t& expected_version) {
  const bool stored = PushMapImpl(index_id, map_key, data, length, version_key, expected_version);
  // A cache that missed an earlier push keeps its older map; the store stays authoritative.
  if (stored && cache_ != nullptr) (void)cache_->PushMapImpl(index_id, map_key, data, length, version_key, expected_version);
  return stored;
}

Array2D<unsigned char> Keystore::BatchGetItems(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  if (ReadsFromCache(index_id)) return cache_->BatchGetItemsImpl(index_id, keys);
  return BatchGetItemsImpl(index_id, keys);
}

std::vector<std::vector<uint8_t>> Keystore::BatchGetVariable(const uint64_t& index_id,
                                                             const std::vector<uint64_t>& keys) {
  if (ReadsFromCache(index_id)) return cache_->BatchGetVariableImpl(index_id, keys);
  return BatchGetVariableImpl(index_id, keys);
}

MapAndVersion Keystore::GetMap(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key) {
  if (ReadsFromCache(index_id)) {
    MapAndVersion cached = cache_->GetMapImpl(index_id, map_key, version_key);
    if (cached.map.rows * cached.map.cols != 0) return cached;
  }
  return GetMapImpl(index_id, map_key, version_key);
}

void Keystore::DeleteIndex(const uint64_t& index_id) {
  DeleteIndexImpl(index_id);
  if (cache_ != nullptr) {
    cache_->DeleteIndexImpl(index_id);
    // Both are empty now, and writes reach both: the cache is a whole copy again.
    cache_->SetCopyDropped(index_id, false);
    cache_loaded_ = false;
  }
}

void Keystore::DeleteIndexExceptMap(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key) {
  // Each lists its own keys: the cache may hold entries the store no longer does.
  for (Keystore* store : {static_cast<Keystore*>(this), static_cast<Keystore*>(cache_)}) {
    if (store == nullptr) continue;
    std::vector<uint64_t> keys = store->GetAllKeys(index_id);
    std::erase_if(keys, [&](uint64_t key) { return key == map_key || key == version_key; });
    for (size_t start = 0; start < keys.size(); start += kLoadBatchKeys) {
      store->BatchDeleteItemsImpl(index_id, std::vector<uint64_t>(keys.begin() + start,
                                                                  keys.begin() + std::min(keys.size(), start + kLoadBatchKeys)));
    }
  }
}

size_t Keystore::GetValueSize(const uint64_t& index_id) const { return GetValueSizeImpl(index_id); }

void Keystore::ClearCacheForIndex(const uint64_t& index_id) {
  if (cache_ == nullptr) return;
  // Marked first, so that other stores reading through the cache turn to their stores
  // before the entries go, rather than read the index as empty.
  cache_->SetCopyDropped(index_id, true);
  cache_->DeleteIndexImpl(index_id);
  cache_loaded_ = false;
}

void Keystore::EnableCache() {
  if (!MayHaveRamCache()) return;
  ThreadSafeMemoryKeystore* cache = &CacheForRole(GetBackingStoreType(), CachePlace());
  // Every index opened on this store attaches again, while indexes opened before may be
  // reading through cache_ on other threads: the pointer is written only the first time.
  if (cache_ != cache) cache_ = cache;
}

void Keystore::DisableCache() {
  cache_ = nullptr;
  cache_loaded_ = false;
}

bool Keystore::IsCacheEnabled() const { return cache_ != nullptr; }
bool Keystore::IsCacheLoaded() const { return cache_loaded_; }
bool Keystore::ReadsFromCache(const uint64_t& index_id) const {
  return cache_loaded_ && cache_ != nullptr && !cache_->IsCopyDropped(index_id);
}
ThreadSafeMemoryKeystore* Keystore::GetCache() const { return cache_; }

void Keystore::CopyIndexIntoCache(const uint64_t& index_id) {
  if (LoadWholeIndex(index_id, *cache_)) return;
  const std::vector<uint64_t> keys = GetAllKeys(index_id);
  // Every entry is copied byte for byte, whatever its length: the index role keeps the
  // counter map, its version and metadata records next to its fixed-size token rows, and
  // reads through the cache must find them exactly as stored.
  for (size_t start = 0; start < keys.size(); start += kLoadBatchKeys) {
    const std::vector<uint64_t> batch(keys.begin() + start, keys.begin() + std::min(keys.size(), start + kLoadBatchKeys));
    std::vector<std::vector<uint8_t>> values = BatchGetVariableImpl(index_id, batch);
    std::vector<uint64_t> present_keys;
    std::vector<std::vector<uint8_t>> present_values;
    for (size_t i = 0; i < batch.size(); ++i) {
      // A key deleted since the listing reads as empty; leave it absent in the cache too.
      if (values[i].empty()) continue;
      present_keys.push_back(batch[i]);
      present_values.push_back(std::move(values[i]));
    }
    if (!present_keys.empty()) cache_->BatchPushVariableImpl(index_id, present_keys, present_values);
  }
}

void Keystore::DropEntriesTheStoreLacks(const uint64_t& index_id) {
  std::vector<uint64_t> cached = cache_->GetAllKeys(index_id);
  std::vector<uint64_t> stored = GetAllKeys(index_id);
  std::sort(cached.begin(), cached.end());
  std::sort(stored.begin(), stored.end());
  std::vector<uint64_t> candidates;
  std::set_difference(cached.begin(), cached.end(), stored.begin(), stored.end(), std::back_inserter(candidates));
  for (size_t start = 0; start < candidates.size(); start += kLoadBatchKeys) {
    const std::vector<uint64_t> batch(candidates.begin() + start,
                                      candidates.begin() + std::min(candidates.size(), start + kLoadBatchKeys));
    // Asked once more, so an entry that a writer of this process stored since the listing stays.
    const std::vector<std::vector<uint8_t>> values = BatchGetVariableImpl(index_id, batch);
    std::vector<uint64_t> gone;
    for (size_t i = 0; i < batch.size(); ++i) {
      if (values[i].empty()) gone.push_back(batch[i]);
    }
    if (!gone.empty()) cache_->BatchDeleteItemsImpl(index_id, gone);
  }
}

void Keystore::EagerLoadCache(const uint64_t& index_id) {
  if (cache_ == nullptr) return;
  // The value size is kept per process, never stored: a cache must learn it even when the
  // store holds no entry of the index yet, or fixed-row reads through it use the default.
  cache_->SetValueSizeImpl(index_id, GetValueSizeImpl(index_id));
  // A cache holding any entry of the key space counts as loaded (another store of this role
  // loaded it, or writes went through to it), unless its copy was dropped: what writes put
  // there since is only part of the index.
  const bool dropped = cache_->IsCopyDropped(index_id);
  if (!dropped && cache_->GetTotalSize(index_id) != 0) {
    cache_loaded_ = true;
    return;
  }
  try {
    if (dropped) cache_->DeleteIndexImpl(index_id);
    CopyIndexIntoCache(index_id);
  } catch (...) {
    cache_->DeleteIndexImpl(index_id);
    throw;
  }
  cache_->SetCopyDropped(index_id, false);
  cache_loaded_ = true;
}

void Keystore::ReloadCache(const uint64_t& index_id) {
  if (cache_ == nullptr) return;
  cache_->SetValueSizeImpl(index_id, GetValueSizeImpl(index_id));
  // Other stores of this process may be reading a filled cache (their loaded flags are their
  // own): a failed reload leaves them its entries, each the value it had or the store's
  // current one, rather than an empty copy they would read as an index without items. A half
  // copy in a cache that was empty is dropped: a later load would take it for a full one.
  const bool was_filled = cache_->GetTotalSize(index_id) != 0;
  try {
    // Overwrite, then prune, rather than empty and refill: other stores of this process that
    // read through the same cache keep finding the entries that did not change.
    CopyIndexIntoCache(index_id);
    DropEntriesTheStoreLacks(index_id);
  } catch (...) {
    if (!was_filled) cache_->DeleteIndexImpl(index_id);
    cache_loaded_ = false;
    throw;
  }
  cache_->SetCopyDropped(index_id, false);
  cache_loaded_ = true;
}

void Keystore::EagerLoadMapCache(const uint64_t& index_id, const uint64_t& map_key, const uint64_t& version_key) {
  if (cache_ == nullptr) return;
  const MapAndVersion stored = GetMapImpl(index_id, map_key, version_key);
  if (stored.map.empty()) return;
  // The store's version, not a fresh count from 1: a later push with the version the store
  // holds must succeed in both places.
  (void)cache_->InstallMap(index_id, map_key, stored.map.data, stored.map.cols, version_key, stored.version);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
