// One writer lock, and one lock for its metadata summary updates, per index in this process.
//
// Training rewrites every item of an index from what it read at its start; an upsert, a
// delete or a deletion of the index through another object of the same index must not land in
// the middle of that. Training holds the index's lock for its whole run and every other writer
// for its own, so within one process they take turns. Processes do not share it: across
// processes, writes during training are picked up on a best-effort basis.
//
// A writer may wait for a whole training. How it waits can be chosen process-wide, so an
// embedding runtime can let its other threads run meanwhile (the Python module releases the
// interpreter lock for the wait).
//
// Thread safety: any thread may lock any index, or install a wait, at any time; the locks live
// until process exit, except those of a store whose indexes can no longer be reached
// (ForgetIndexLocksOfStore).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "index/quantizer_cache.h"

namespace zelvor {

// Takes the writer lock of the index that `key` names (the same identity the quantizer cache
// uses). When another holds it, waits through the installed wait.
[[nodiscard]] std::unique_lock<std::mutex> LockIndexWriters(const QuantizerCacheKey& key);

// The mutex that serialises the metadata summary updates of the index `key` names (see
// summary_update.h).
[[nodiscard]] std::mutex& SummaryUpdateMutex(const QuantizerCacheKey& key);

// Drops the locks of every index of the configuration store `store` (QuantizerCacheKey::store).
// A plain memory store's indexes die with its client and its identity is never given again,
// so without this every such client would leave its indexes' locks in the process for good.
// REQUIRES: no object of those indexes exists any more, so none of their locks is held.
void ForgetIndexLocksOfStore(const std::string& store);
// The number of indexes whose locks the process keeps.
[[nodiscard]] size_t IndexLockCount();

// How a thread waits for a writer lock another thread holds: it returns once it has locked
// `writers`. nullptr (the start) blocks in place.
using WriterLockWait = void (*)(std::mutex& writers);
void SetWriterLockWait(WriterLockWait wait);

}  // namespace zelvor
