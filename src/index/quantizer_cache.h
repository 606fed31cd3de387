// QuantizerCache: every open index's quantizers, kept per process encrypted under the
// index's own key, so an operation decrypts them (in parallel 64 KiB chunks) instead of
// decoding the stored index state.
//
// Entries are keyed by the identity of the index's configuration store plus the index name
// (QuantizerCacheKey): two indexes of one name in two places never share an entry. Each entry
// carries the quantizer version and trained flag it was made from, so a reader can tell a
// set made by another object of the index from its own. Nothing stored depends on the key.
//
// Get never reports a decryption or parsing failure: it removes the entry and misses, and the
// caller rebuilds the set from the stored index state.
//
// Thread rules: any thread may call anything at any time. Get holds a lock only to take a
// reference to the published snapshot (an immutable vector of entries) and decrypts outside
// it; Put and Remove serialise on a mutex and publish a new snapshot. A replaced snapshot
// stays alive until its last reader lets go. (A plain mutex rather than
// std::atomic<std::shared_ptr>: libstdc++ guards that with a lock bit ThreadSanitizer cannot
// see, so every reader would be reported as a race.)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "index/quantizer_seal.h"
#include "index/quantizer_set.h"

namespace zelvor {

struct QuantizerCacheKey {
  std::string store;       // identity of the configuration store (see Client::StoreIdentity)
  std::string index_name;

  bool operator==(const QuantizerCacheKey&) const = default;
};

// What a cached set was made from.
struct QuantizerStamp {
  int32_t quantizer_version = 0;
  bool is_trained = false;

  bool operator==(const QuantizerStamp&) const = default;
};

struct QuantizerCacheEntry {
  QuantizerCacheKey key;
  std::shared_ptr<const SealedQuantizers> sealed;  // shared by snapshots; never modified
  QuantizerStamp stamp;
};

// The result of Get: `set` is null on a miss.
struct CachedQuantizers {
  std::unique_ptr<QuantizerSet> set;
  QuantizerStamp stamp;
};

class QuantizerCache {
 public:
  using Key = std::array<uint8_t, 32>;

  QuantizerCache();
  QuantizerCache(const QuantizerCache&) = delete;
  QuantizerCache& operator=(const QuantizerCache&) = delete;

  // The process-wide cache, made on first use.
  static QuantizerCache& Instance();

  // Encrypts `set` under `key` and inserts or replaces the entry. Encryption failures throw
  // std::runtime_error and leave the cache as it was.
  void Put(const QuantizerCacheKey& entry_key, const Key& key, const QuantizerSet& set, QuantizerStamp stamp);
  // Inserts or replaces the entry with quantizers already sealed.
  void PutSealed(const QuantizerCacheKey& entry_key, std::shared_ptr<const SealedQuantizers> sealed,
                 QuantizerStamp stamp);
  // A new set decrypted from the entry (its codebooks are windows into the set's `backing`),
  // or a miss. An entry that does not decrypt under `key` or does not parse is removed.
  [[nodiscard]] CachedQuantizers Get(const QuantizerCacheKey& entry_key, const Key& key);
  // Drops the entry; no effect when there is none.
  void Remove(const QuantizerCacheKey& entry_key);
  // Drops every entry of the configuration store `store` (QuantizerCacheKey::store).
  void RemoveStore(const std::string& store);
  [[nodiscard]] bool Contains(const QuantizerCacheKey& entry_key) const;

 private:
  using Snapshot = std::vector<QuantizerCacheEntry>;

  // Drops the entry of `entry_key`; with `only_if`, only while it still holds that blob (a
  // failed Get must not drop a set another thread has just put).
  void Drop(const QuantizerCacheKey& entry_key, const SealedQuantizers* only_if);
  // Publishes a snapshot without the entries for which `drop` is true.
  void DropWhere(const std::function<bool(const QuantizerCacheEntry&)>& drop);
  // The published snapshot; the caller's reference keeps it alive.
  [[nodiscard]] std::shared_ptr<const Snapshot> Current() const;
  // REQUIRES: writers_ held. Publishes `next`; readers of the old snapshot keep it alive.
  void Publish(Snapshot next);

  mutable std::mutex publish_;  // guards current_ itself, never the entries
  std::shared_ptr<const Snapshot> current_;
  std::mutex writers_;
};

}  // namespace zelvor
