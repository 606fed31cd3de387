// Refreshing and dropping RAM caches, and rewriting "<name>.zei".
//
// A loaded cache never falls back to its store for missing items, so entries that other
// clients (other processes) stored after this process loaded an index stay invisible until
// RefreshCaches copies the positions handed out since, centroid by centroid.
#include "encrypted/client.h"
#include "encrypted/counter_map_record.h"
#include "encrypted/item_hashes.h"
#include "encrypted/query_tokens.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::MapAndVersion;
using internal::cryptography::DeriveKeystoreKeys;
using internal::cryptography::WipeAndClear;
using internal::encrypted_index::DecryptCounterMap;
using internal::encrypted_index::MatrixBytes;
using zelvor::LogLevel;

struct CentroidGrowth {
  uint32_t centroid;
  uint32_t old_count;
  uint32_t new_count;
};

// The pads unmask the stored values into item hashes: wiped on every way out.
struct PadsWipedOnExit {
  std::vector<uint64_t>& pads;
  ~PadsWipedOnExit() { WipeAndClear(pads); }
};

}  // namespace

bool Client::RefreshCaches() {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Checking if cache refresh is needed...");
  internal::backing_store::ThreadSafeMemoryKeystore* cache = index_store_->cache_;
  if (cache == nullptr) {
    Log(LogLevel::WARNING, "Cache not enabled - cannot refresh");
    return false;
  }
  const MapAndVersion cached = cache->GetMapImpl(index_id_, kCounterMapKey, kCounterMapVersionKey);
  const MapAndVersion stored = ReadStoredMap();
  Log(LogLevel::INFO, "Cache version: " + std::to_string(cached.version) +
                          ", Persistent version: " + std::to_string(stored.version));
  if (cached.version >= stored.version) {
    Log(LogLevel::INFO, "Cache is up-to-date - no refresh needed");
    return false;
  }
  Log(LogLevel::INFO, "Cache is stale - refreshing...");
  const std::vector<uint32_t> cached_counts = cached.map.empty()
                                                  ? std::vector<uint32_t>(static_cast<size_t>(vocab_size_), 0)
                                                  : DecryptCounterMap(MatrixBytes(cached.map), keys_.index_key);
  if (stored.map.empty()) {
    Log(LogLevel::WARNING, "Persistent counter_map is empty - nothing to refresh");
    return false;
  }
  const std::vector<uint32_t> stored_counts = DecryptCounterMap(MatrixBytes(stored.map), keys_.index_key);
  const std::vector<uint64_t> new_hashes = RefreshIndexCacheIncremental(cached_counts, stored_counts);
  if (new_hashes.empty()) {
    Log(LogLevel::INFO, "No new items to refresh in vectors/id/metadata caches");
  } else {
    Log(LogLevel::INFO, "Refreshing vectors cache with " + std::to_string(new_hashes.size()) + " new items...");
    (void)CheckedPayloadRecordWidth();
    const zelvor::Array2D<uint8_t> records = vectors_store_->BatchGetItemsImpl(index_id_, new_hashes);
    if (vectors_store_->cache_ != nullptr && records.rows > 0) {
      vectors_store_->cache_->BatchPushItemsImpl(index_id_, new_hashes, records);
    }
    auto refresh_variable = [&](Keystore& store, const Key& key) {
      const std::vector<uint64_t> keys = DeriveKeystoreKeys(new_hashes, key);
      const std::vector<std::vector<uint8_t>> values = store.BatchGetVariableImpl(index_id_, keys);
      if (store.cache_ != nullptr && !values.empty()) store.cache_->BatchPushVariableImpl(index_id_, keys, values);
    };
    Log(LogLevel::INFO, "Refreshing id cache...");
    refresh_variable(*id_store_, keys_.K_id);
    if (metadata_store_->cache_ != nullptr) {
      Log(LogLevel::INFO, "Refreshing metadata cache...");
      refresh_variable(*metadata_store_, keys_.K_metadata);
    }
  }
  // Only once the new items' records are cached too does the cache take the store's map (at
  // the store's version, however far behind it was): a refresh cut short before would leave
  // a cache that counts itself current without them, and the next call would skip them.
  MirrorMapIntoCache(MatrixBytes(stored.map), stored.version);
  counter_map_ = stored_counts;
  map_version_ = stored.version;
  counter_map_dirty_ = false;
  Log(LogLevel::INFO, "Cache refresh complete");
  return true;
}

std::vector<uint64_t> Client::RefreshIndexCacheIncremental(const std::vector<uint32_t>& cached_counts,
                                                           const std::vector<uint32_t>& stored_counts) {
  RequireLiveIndex();
  if (salts_and_seeds_.empty()) GetSaltsAndSeeds();
  std::vector<CentroidGrowth> grown;
  std::vector<uint32_t> grown_ids;
  for (size_t c = 0; c < stored_counts.size(); ++c) {
    const uint32_t old_count = c < cached_counts.size() ? cached_counts[c] : 0;
    if (old_count < stored_counts[c]) {
      grown.push_back({static_cast<uint32_t>(c), old_count, stored_counts[c]});
      grown_ids.push_back(static_cast<uint32_t>(c));
    }
  }
  if (grown.empty()) {
    Log(LogLevel::INFO, "No new items to fetch for index cache");
    return {};
  }
  // A stored map longer than this client's vocabulary has centroids without salts here.
  RequireCentroidsInRange(grown_ids, std::min(salts_and_seeds_.size(), static_cast<size_t>(vocab_size_)));
  Log(LogLevel::INFO, "Found " + std::to_string(grown.size()) + " centroids with new items");

  // Room for every new position first, so that growing never moves (and leaves behind) pads.
  size_t new_positions = 0;
  for (const CentroidGrowth& growth : grown) new_positions += growth.new_count - growth.old_count;
  std::vector<uint64_t> new_keys;
  std::vector<uint64_t> new_pads;
  const PadsWipedOnExit wiped{new_pads};
  new_keys.reserve(new_positions);
  new_pads.reserve(new_positions);
  std::vector<uint32_t> counts(static_cast<size_t>(vocab_size_), 0);
  for (const CentroidGrowth& growth : grown) {
    counts[growth.centroid] = growth.new_count;
    const internal::encrypted_index::cpu::QueryTokens tokens = internal::encrypted_index::cpu::GenerateQueryTokens(
        {growth.centroid}, salts_and_seeds_, counts, static_cast<uint32_t>(tree_depth_), token_cache_.get());
    counts[growth.centroid] = 0;
    if (tokens.keys.size() != growth.new_count) {
      Log(LogLevel::ERROR, "Token generation mismatch: expected " + std::to_string(growth.new_count) +
                               " tokens, got " + std::to_string(tokens.keys.size()) + " for centroid " +
                               std::to_string(growth.centroid));
      throw std::runtime_error("Token generation produced unexpected number of tokens");
    }
    new_keys.insert(new_keys.end(), tokens.keys.begin() + growth.old_count, tokens.keys.end());
    new_pads.insert(new_pads.end(), tokens.pads.begin() + growth.old_count, tokens.pads.end());
  }
  if (new_keys.empty()) {
    Log(LogLevel::INFO, "No new tokens generated");
    return {};
  }
  Log(LogLevel::INFO, "Fetching " + std::to_string(new_keys.size()) + " new index entries from persistent store");
  const zelvor::Array2D<uint8_t> values = index_store_->BatchGetItemsImpl(index_id_, new_keys);
  if (index_store_->cache_ != nullptr && values.rows > 0) {
    index_store_->cache_->BatchPushItemsImpl(index_id_, new_keys, values);
    Log(LogLevel::INFO, "Added " + std::to_string(values.rows) + " new items to index cache");
  }
  return internal::encrypted_index::DecryptItemIdSHAs(values, new_pads);
}

void Client::ClearVectorsCache() {
  vectors_store_->ClearCacheForIndex(index_id_);
  Log(LogLevel::INFO, "Cleared vectors cache");
}

void Client::StoreIndexValueSizeToConfig(const size_t& /*size*/) {
  // The index store's values are token entries of 8 bytes, whatever the caller asks.
  index_value_size_ = 8;
  StoreConfig(ZeiName(), SerializeIndexConfig());
}

}  // namespace zelvor_encrypted_index
