/*
 * Hands out a pair of mutexes per index from one process-wide map, made on the first request for
 * that store and name. The map's own mutex covers only the lookup, so a thread waiting for one
 * index's writer lock does not hold up lookups for another. Callers use the pair after that mutex
 * is released, which works because its address stays put while the map grows.
 */
#include "index/index_write_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <utility>

namespace zelvor {
namespace {

std::atomic<WriterLockWait> installed_wait{nullptr};

struct IndexLocks {
  std::mutex writers;
  std::mutex summaries;
};

struct LockRegistry {
  std::mutex mutex;
  // By configuration store identity and index name; guarded by mutex.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<IndexLocks>> by_index;
};

// Never destroyed, so a writer still running while the process exits keeps its locks.
LockRegistry& Registry() {
  static auto* const registry = new LockRegistry();
  return *registry;
}

IndexLocks& LocksOf(const QuantizerCacheKey& key) {
  LockRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::unique_ptr<IndexLocks>& slot = registry.by_index[{key.store, key.index_name}];
  if (!slot) slot = std::make_unique<IndexLocks>();
  return *slot;
}

}  // namespace

std::unique_lock<std::mutex> LockIndexWriters(const QuantizerCacheKey& key) {
  std::mutex& writers = LocksOf(key).writers;
  // Trying first means the installed wait runs only when the lock is not had at once.
  std::unique_lock<std::mutex> lock(writers, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (WriterLockWait wait = installed_wait.load(); wait != nullptr) {
    wait(writers);
    // The wait returned with the mutex already locked by this thread, so the guard takes over that
    // lock instead of locking again.
    return std::unique_lock<std::mutex>(writers, std::adopt_lock);
  }
  lock.lock();
  return lock;
}

std::mutex& SummaryUpdateMutex(const QuantizerCacheKey& key) { return LocksOf(key).summaries; }

void ForgetIndexLocksOfStore(const std::string& store) {
  LockRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::erase_if(registry.by_index, [&](const auto& entry) { return entry.first.first == store; });
}

size_t IndexLockCount() {
  LockRegistry& registry = Registry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  return registry.by_index.size();
}

void SetWriterLockWait(WriterLockWait wait) { installed_wait.store(wait); }

}  // namespace zelvor
