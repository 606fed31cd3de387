#include "encrypted/map_mirror.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

// Each round either writes or sees another writer's change; the cap only bounds a pathological
// race, after which the cache lags until the next mirror (the store stays the authority).
constexpr int kMaxRounds = 64;

}  // namespace

void MirrorMapIntoCache(backing_store::ThreadSafeMemoryKeystore& cache, uint64_t index_id, uint64_t map_key,
                        std::span<const uint8_t> bytes, uint64_t version_key, uint64_t version) {
  for (int round = 0; round < kMaxRounds; ++round) {
    const uint64_t cached = cache.GetMapImpl(index_id, map_key, version_key).version;
    if (cached >= version) return;
    if (cached + 1 == version) {
      if (cache.PushMapImpl(index_id, map_key, bytes.data(), bytes.size(), version_key, cached)) return;
      continue;
    }
    // InstallMap writes only into a key space without a version entry.
    if (cached != 0) cache.DeleteItem(index_id, version_key);
    if (cache.InstallMap(index_id, map_key, bytes.data(), bytes.size(), version_key, version)) return;
  }
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
