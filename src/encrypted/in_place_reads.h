// Batch reads that go straight to the process-memory copy of a store's data when there is
// one, instead of through a copied batch.
//
// A store's reads are served from process memory when its RAM cache is loaded (the cache
// rule of the routing wrappers, keystore.h) or when the store is itself a thread-safe memory
// store. Then the values are read where they lie, under the shard locks of that copy; for
// every other store these helpers fall back to the store's batch reads and give the same
// results.
//
// Thread safety: as the stores' own reads; calls may run concurrently.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "storage/keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

using backing_store::Keystore;
using backing_store::ThreadSafeMemoryKeystore;

// The thread-safe memory store that serves `store`'s batch reads of the index, or null when
// they go to the store's own backend.
[[nodiscard]] const ThreadSafeMemoryKeystore* InPlaceSource(const Keystore& store, uint64_t index_id);

// 1 where keys[i] holds a non-empty value in `store`, 0 where it holds nothing (or an empty
// value). When the store is served from memory only its key tables are read, a large batch
// on the OpenMP team.
[[nodiscard]] std::vector<uint8_t> HoldsValues(Keystore& store, uint64_t index_id, std::span<const uint64_t> keys);

// The item hashes behind index tokens: the 8-byte token row of keys[r], little-endian, XOR
// pads[r]; a token the store does not hold yields the pad itself (DecryptItemIdSHAs, whose
// refusals apply when the store's rows are not 8 bytes wide or the pads are too few). From
// memory the rows are read in place, a large batch on the OpenMP team.
[[nodiscard]] std::vector<uint64_t> ReadItemHashes(Keystore& index_store, uint64_t index_id,
                                                   const std::vector<uint64_t>& keys,
                                                   const std::vector<uint64_t>& pads);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
