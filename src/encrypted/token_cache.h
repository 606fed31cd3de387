// EncryptedTokenCache: the client's in-memory cache of the query tokens of each centroid.
//
// Tokens depend only on the index key, the index name, the centroid and the position, so an
// entry never goes stale while the client lives; entries only grow (a later query extends
// an entry when its centroid received new items). Nothing is persisted, there is no
// eviction, and the cache is emptied only by clear(). Beside the tokens it keeps the memo of
// the identifier keys of the item hashes read at each position (identifier_key_memo.h),
// which clear() empties too.
//
// Entries are AES-256-GCM encrypted under a random key that lives only in this object, so
// token material never sits in memory in the clear between queries. Plaintext of an entry,
// 12 + 16 * count bytes, all little-endian:
//
//   offset 0              8 bytes        count
//   offset 8              4 bytes        last_pos (count - 1)
//   offset 12             8 * count      keys[0 .. count - 1]
//   offset 12 + 8 * count 8 * count      pads[0 .. count - 1]
//
// Thread safety: every member may run concurrently with every other. The entries live in a
// 16-shard map with a reader-writer lock per shard; a lock is held only to find and copy an
// entry or to insert one. Serialization and the cipher work run outside every lock on
// per-thread buffers, which are wiped after each use. Two threads filling the same centroid
// compute the same tokens and the last store wins. The counters are relaxed atomics, so
// their values are approximate while queries run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/sharded_map.h"
#include "encrypted/cache_encryptor.h"
#include "encrypted/identifier_key_memo.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

// Tokens of positions 0 .. count - 1 of one centroid.
struct CachedCentroidData {
  std::vector<uint64_t> keys;
  std::vector<uint64_t> pads;
  uint64_t count = 0;
  std::vector<Bytes32> path_states;  // never serialized; emptied by every load
  uint32_t last_pos = 0;
};

// Clears `out` and writes the plaintext layout of `data`. Throws std::invalid_argument when
// keys or pads hold fewer than count entries.
void serializeCacheDataInto(const CachedCentroidData& data, std::vector<uint8_t>& out);

// Fills count, last_pos, keys and pads and empties path_states. Returns false, leaving
// `data` empty, when the bytes are not 12 + 16 * count long.
[[nodiscard]] bool deserializeCacheDataInto(const std::vector<uint8_t>& in, CachedCentroidData& data);

class EncryptedTokenCache {
 public:
  // An empty cache under a fresh random key; throws std::runtime_error when the key cannot
  // be drawn.
  EncryptedTokenCache() = default;
  EncryptedTokenCache(const EncryptedTokenCache&) = delete;
  EncryptedTokenCache& operator=(const EncryptedTokenCache&) = delete;

  // True when the centroid has an entry, with its tokens in `data`; counts an extend when
  // it holds fewer than `needed` positions and a hit otherwise. An absent entry, one whose
  // tag does not verify or whose plaintext is malformed is a miss (false, `data` emptied).
  [[nodiscard]] bool tryGet(uint32_t centroid, size_t needed, CachedCentroidData& data);

  // Inserts or replaces the centroid's entry with data.count tokens. Skips caching when the
  // IV draw or a cipher call fails, so the next query recomputes.
  void store(uint32_t centroid, const CachedCentroidData& data);

  // Removes every entry, of the tokens and of the identifier-key memo, and zeroes the counters.
  void clear();

  IdentifierKeyMemo& identifierKeys() { return identifier_keys_; }

  uint64_t getCacheHits() const { return hits_.load(std::memory_order_relaxed); }
  uint64_t getCacheMisses() const { return misses_.load(std::memory_order_relaxed); }
  uint64_t getCacheExtends() const { return extends_.load(std::memory_order_relaxed); }
  size_t getCacheSize() const { return entries_.Size(); }

 private:
  friend struct EncryptedTokenCacheTestPeer;

  zelvor::ShardedMap<uint32_t, EncryptedCacheEntry> entries_;
  AESEncryptor encryptor_;
  IdentifierKeyMemo identifier_keys_;
  std::atomic<uint64_t> hits_{0};
  std::atomic<uint64_t> misses_{0};
  std::atomic<uint64_t> extends_{0};
};

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
