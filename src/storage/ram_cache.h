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

}  // namespace zelvor_encrypted_index::internal::backing_store
