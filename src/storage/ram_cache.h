// The RAM-cache layer: one process-wide ThreadSafeMemoryKeystore per store role and place
// (Keystore::CachePlace), which every store of that role and place (that is not itself a
// memory store) can attach as its cache. The routing wrappers and set-up operations are
// members of Keystore (keystore.h).
//
// Why per place: an index's key space follows from its name and key alone, so one name and
// key in two RocksDB folders have the same key space; one cache for both would answer reads
// of one folder with the other's items. The cache of a named place keeps its entries in key
// spaces shifted by a hash of the place; the cache of the unnamed place "" (stores that name
// none) is not shifted, and shares its entries with the thread-safe memory stores of its role.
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
#include <string>

#include "storage/keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {

// The cache of `role` at `place`, made on first use; the registry owns it.
ThreadSafeMemoryKeystore& CacheForRole(BackingStoreType role, const std::string& place = "");

}  // namespace zelvor_encrypted_index::internal::backing_store
