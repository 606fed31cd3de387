#include "index/index_write_lock.h"

#include <map>
#include <memory>
#include <utility>

namespace zelvor {

std::mutex& IndexWriteMutex(const QuantizerCacheKey& key) {
  static std::mutex registry_mutex;
  static auto* registry = new std::map<std::pair<std::string, std::string>, std::unique_ptr<std::mutex>>();
  std::lock_guard<std::mutex> lock(registry_mutex);
  std::unique_ptr<std::mutex>& slot = (*registry)[{key.store, key.index_name}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace zelvor
