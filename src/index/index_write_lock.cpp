#include "index/index_write_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <utility>

namespace zelvor {
namespace {

std::atomic<WriterLockWait> installed_wait{nullptr};

std::mutex& IndexWriteMutex(const QuantizerCacheKey& key) {
  static std::mutex registry_mutex;
  static auto* registry = new std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::unique_ptr<std::mutex>& slot = (*registry)[{key.store, key.index_name}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::unique_lock<std::mutex> LockIndexWriters(const QuantizerCacheKey& key) {
  std::mutex& writers = IndexWriteMutex(key);
  std::unique_lock<std::mutex> lock(writers, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  if (WriterLockWait wait = installed_wait.load(); wait != nullptr) {
    wait(writers);
    return std::unique_lock<std::mutex>(writers, std::adopt_lock);
  }
  lock.lock();
  return lock;
}

void SetWriterLockWait(WriterLockWait wait) { installed_wait.store(wait); }

}  // namespace zelvor
