// One writer lock per index in this process.
//
// Training rewrites every item of an index; an upsert through another object of the same
// index must not land in the middle of that. Training holds the index's lock for its whole
// run and every upsert for its own, so within one process they take turns. Processes do not
// share it: across processes, writes during training are picked up on a best-effort basis.
//
// Thread safety: any thread may ask for a lock at any time; the locks live until process exit.
#pragma once

#include <mutex>

#include "index/quantizer_cache.h"

namespace zelvor {

// The lock of the index that `key` names (the same identity the quantizer cache uses).
[[nodiscard]] std::mutex& IndexWriteMutex(const QuantizerCacheKey& key);

}  // namespace zelvor
