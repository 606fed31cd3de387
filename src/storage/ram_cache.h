// The RAM-cache layer: one process-wide ThreadSafeMemoryKeystore per store role, which every
// store of that role (that is not itself a memory store) can attach as its cache. The
// routing wrappers and set-up operations are members of Keystore (keystore.h).
//
// Lifetime: the registry is a function-local static made on first use and destroyed at
// process exit. Caches keep their data in the thread-safe memory store's process-wide
// registries, so destroying a cache object loses nothing, and no store ever deletes one.
//
// Thread rules: the registry's mutex is held only while a cache is looked up or made.
// EagerLoadCache takes no lock of its own: writes to the same index that run during a load
// may be overwritten in the cache by the older values being copied.
#pragma once

#include <cstdint>

#include "storage/keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {

// The cache of `role`, made on first use; the registry owns it.
ThreadSafeMemoryKeystore& CacheForRole(BackingStoreType role);

// Loads a whole index of `store` into `cache` by the store's own means, as the object store
// does (it downloads its slabs in bulk). Returns false when `store` is not of the loader's
// kind, so the generic copy runs instead. Throws on failure, having written nothing the
// caller must keep (EagerLoadCache drops the cache's copy of the index either way).
using WholeIndexLoader = bool (*)(Keystore& store, const uint64_t& index_id, ThreadSafeMemoryKeystore* cache);

// Installs the loader that EagerLoadCache uses for stores of location 6 (S3). The object
// store registers it, so this folder needs none of its headers. Any thread; last call wins.
void RegisterWholeIndexLoader(WholeIndexLoader loader);

}  // namespace zelvor_encrypted_index::internal::backing_store
