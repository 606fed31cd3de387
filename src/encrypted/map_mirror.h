// Copying a versioned map from its store into the store's RAM cache.
#pragma once

#include <cstdint>
#include <span>

#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

// Makes the cache hold `bytes` at exactly `version`, unless it already holds that version or
// a newer one (another client of this process may have mirrored a later store first), so a
// cache never moves backwards. Version 0 (nothing stored) changes nothing.
void MirrorMapIntoCache(backing_store::ThreadSafeMemoryKeystore& cache, uint64_t index_id, uint64_t map_key,
                        std::span<const uint8_t> bytes, uint64_t version_key, uint64_t version);

}  // namespace zelvor_encrypted_index::internal::encrypted_index
