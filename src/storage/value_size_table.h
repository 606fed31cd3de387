// ValueSizeTable: the value size of each key space of one store object (8 until set).
//
// Thread rules: any number of readers and writers at once (a reader-writer lock), so one
// index's payload size can be set while other indexes of the same store are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace zelvor_encrypted_index::internal::backing_store {

class ValueSizeTable {
 public:
  static constexpr size_t kDefaultValueSize = 8;

  size_t Get(uint64_t key_space) const {
    std::shared_lock lock(mutex_);
    auto it = sizes_.find(key_space);
    return it == sizes_.end() ? kDefaultValueSize : it->second;
  }

  void Set(uint64_t key_space, size_t value_size) {
    std::unique_lock lock(mutex_);
    sizes_.insert_or_assign(key_space, value_size);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<uint64_t, size_t> sizes_;  // guarded by mutex_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
