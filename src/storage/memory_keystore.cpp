/*
 * Keeps each index's entries in a hash map of byte vectors, one map per key space, where the key
 * space is derived from the index id and the store's role. Writes create a key space on demand,
 * while reads and deletions look it up without creating it and treat a missing one as an ordinary
 * case that is logged or returned as empty. Maps and their versions are plain entries beside the
 * items, so counts, key listings and deletions cover them too. Fixed-row reads depend on the value
 * size set for the key space, which is held apart from the entries.
 */
#include "storage/memory_keystore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/byte_order.h"
#include "storage/batch_checks.h"
#include "storage/byte_rows.h"
#include "storage/parallel_for.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Batch reads up to this many keys run on the calling thread: a parallel region costs more.
constexpr size_t kSerialReadLimit = 100;
// Refusals of fixed-row pushes log the counts and sizes they found.
constexpr BatchPushTexts kFixedRowTexts{kKeyCountMismatch, CountDetail::KeysAndBatchSize, true,
                                        WidthDetail::SizesInParentheses};

}  // namespace

MemoryKeystore::MemoryKeystore(DBConfig& /*config*/, const BackingStoreType& role) : role_(role) {
  LogInfo("MemoryKeystore constructor called");
}

// Returns null for a key space without a map, where data_[...] would insert an empty one during a
// read. The pointer stays valid while other key spaces are added, since unordered_map does not
// move its elements, but not past the erasure of this one.
MemoryKeystore::Items* MemoryKeystore::FindItems(uint64_t index_id) {
  auto it = data_.find(KeySpace(index_id));
  return it == data_.end() ? nullptr : &it->second;
}

void MemoryKeystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                        const Array2D<unsigned char>& values) {
  const size_t n = keys.size();
  LogInfo("Pushing " + std::to_string(n) + " items to Memory");
  // Runs before ItemsFor, so a batch refused here by an exception neither creates the key space
  // nor stores part of its rows.
  CheckRowBatch(n, values, GetValueSizeImpl(index_id), "BatchPushItems", kFixedRowTexts);
  // Rows of zero columns hold nothing to store, so the keys keep their old values and no key space
  // is created.
  if (values.cols > 0) {
    Items& items = ItemsFor(index_id);
    for (size_t i = 0; i < n; ++i) {
      const unsigned char* row = values.row(i);
      // Replaces whatever the key held, so with a key repeated in the batch the last row wins:
      // keys {7, 7} leave the second row under 7.
      items.insert_or_assign(keys[i], std::vector<uint8_t>(row, row + values.cols));
    }
  }
  LogInfo("Items successfully pushed to Memory");
}

void MemoryKeystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                           const std::vector<std::vector<uint8_t>>& values) {
  const size_t n = keys.size();
  LogInfo("Pushing " + std::to_string(n) + " items to Memory");
  CheckBatchCounts(n, values.size(), "BatchPushVariable", BatchPushTexts{});
  for (size_t i = 0; i < n; ++i) {
    // ItemsFor is called per stored value rather than once before the loop, so a batch of only
    // empty values creates no key space.
    if (!values[i].empty()) ItemsFor(index_id).insert_or_assign(keys[i], values[i]);
  }
  LogInfo("Items successfully pushed to Memory");
}

void MemoryKeystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) {
  RunGuarded("PushItem", [&] {
    LogInfo("Pushing item to Memory with key: " + std::to_string(key));
    // Copies the bytes, so the caller's buffer may go afterwards. Unlike the variable batch push,
    // a length of 0 is stored, as an empty value that replaces the old one.
    ItemsFor(index_id).insert_or_assign(key, std::vector<uint8_t>(data, data + length));
    LogInfo("Item successfully pushed to Memory");
  });
}

// Compare-and-set on the version entry: the map is written only if the stored version equals
// expected_version, and the version then rises by one. With no version stored, a push expecting 0
// succeeds and stores 1; a second push still expecting 0 returns false and changes nothing, while
// one expecting 1 succeeds and stores 2.
bool MemoryKeystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                 size_t length, const uint64_t& version_key, const uint64_t& expected_version) {
  return RunGuarded("PushMap", [&] {
    LogInfo("Pushing map. Expected version: " + std::to_string(expected_version));
    uint64_t current = 0;
    if (const Items* items = FindItems(index_id)) {
      auto it = items->find(version_key);
      // The length test keeps the decoder within the vector. An entry of another length counts as
      // version 0, just like a missing one.
      if (it != items->end() && it->second.size() == 8) current = zelvor::LoadLittleEndian64(it->second.data());
    }
    if (expected_version != current) {
      LogWarning(VersionMismatchMessage(expected_version, current));
      return false;
    }
    // Fetched only after the versions matched, so a refused push does not leave an empty key space
    // behind.
    Items& items = ItemsFor(index_id);
    items.insert_or_assign(map_key, std::vector<uint8_t>(data, data + length));
    std::vector<uint8_t> version(8);
    zelvor::StoreLittleEndian64(current + 1, version.data());
    items.insert_or_assign(version_key, std::move(version));
    LogInfo("Map and version successfully pushed to Memory");
    return true;
  });
}

void MemoryKeystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  RunGuarded("BatchDeleteItems", [&] {
    LogInfo("Deleting " + std::to_string(keys.size()) + " items from Memory");
    if (keys.empty()) {
      LogWarning(kNoKeysForDeletion);
      return;
    }
    // Searches data_ directly instead of through FindItems because the iterator is needed to erase
    // the whole key space below.
    auto it = data_.find(KeySpace(index_id));
    if (it == data_.end()) {
      LogWarning("Index name for hashed_index_name does not exist.");
    } else {
      // Erasing an absent key does nothing, so unknown and repeated keys are harmless.
      for (uint64_t key : keys) it->second.erase(key);
      // Once its last entry is gone the key space goes too, and later reads take the path for a
      // missing index. The iterator must not be used after this.
      if (it->second.empty()) data_.erase(it);
    }
    LogInfo("Items successfully deleted from Memory");
  });
}

void MemoryKeystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  RunGuarded("DeleteItem", [&] {
    LogInfo("Deleting item from Memory with key: " + std::to_string(key));
    Items* items = FindItems(index_id);
    if (items == nullptr) {
      LogWarning("Index name not found during DeleteItem");
      return;
    }
    // An absent key is no error here. A key space emptied this way stays in data_, and
    // GetTotalSize gives 0 for it just as for a missing one.
    items->erase(key);
    LogInfo("Item successfully deleted from Memory");
  });
}

Array2D<unsigned char> MemoryKeystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  return RunGuarded(
      "GetItem",
      [&]() -> Array2D<unsigned char> {
        LogInfo("Getting item from Memory");
        const Items* items = FindItems(index_id);
        if (items == nullptr) {
          LogWarning("Index name not found in MemoryKeystore");
          // A missing index and a missing key both give a default-constructed array rather than an
          // exception; only the log tells them apart.
          return {};
        }
        auto it = items->find(key);
        if (it == items->end()) {
          LogWarning("Key not found in MemoryKeystore for index");
          return {};
        }
        LogInfo("Item found in Memory");
        return OneRow(it->second.data(), it->second.size());
      },
      "Failed to retrieve item from MemoryKeystore: ");
}

MapAndVersion MemoryKeystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                         const uint64_t& version_key) {
  return RunGuarded(
      "GetMap",
      [&] {
        LogInfo("Getting map and version from Memory");
        MapAndVersion result;
        const Items* items = FindItems(index_id);
        if (items == nullptr) {
          LogWarning("Index name not found in MemoryKeystore");
          return result;
        }
        // Map and version are looked up independently: a missing map does not stop the version
        // from being read, and a missing or wrongly sized version leaves the default in the result
        // while the map is still returned.
        auto map = items->find(map_key);
        if (map == items->end()) {
          LogWarning("Map key not found in MemoryKeystore for index");
        } else {
          result.map = OneRow(map->second.data(), map->second.size());
        }
        auto version = items->find(version_key);
        if (version == items->end()) {
          LogWarning("Version key not found in MemoryKeystore for index");
        } else if (version->second.size() != 8) {
          LogWarning("Version data has incorrect size");
        } else {
          result.version = zelvor::LoadLittleEndian64(version->second.data());
        }
        LogInfo("Map and version retrieved from Memory");
        return result;
      },
      "Failed to retrieve map from MemoryKeystore: ");
}

Array2D<unsigned char> MemoryKeystore::BatchGetItemsImpl(const uint64_t& index_id,
                                                         const std::vector<uint64_t>& keys) {
  return RunGuarded("BatchGetItems", [&]() -> Array2D<unsigned char> {
    const size_t n = keys.size();
    if (n == 0) {
      LogWarning(kNoKeysForRetrieval);
      return {};
    }
    LogInfo("Getting " + std::to_string(n) + " items from Memory");
    const size_t value_size = GetValueSizeImpl(index_id);
    // One zero-filled buffer holds all rows in the order of the keys, so a key without a value
    // needs no further work. With 3 keys and a value size of 4 it has 12 bytes, and the row of
    // keys[2] starts at byte 8.
    std::vector<unsigned char> rows(n * value_size, 0);
    const Items* items = FindItems(index_id);
    if (items == nullptr) {
      LogWarning("Index not found in MemoryKeystore. Returning default values.");
      // Still n rows, all zero: the caller cannot tell a missing index or key from stored zeros by
      // the result alone.
      return Array2D<unsigned char>(rows, value_size);
    }
    // The map is located once, before the loop, and iterations only search it. Each writes its own
    // row, so repeated keys do not collide. 100 keys run on the calling thread, 101 on the team.
    ParallelFor(n, kSerialReadLimit, [&](size_t i) {
      auto it = items->find(keys[i]);
      // An empty value has no data to copy from (its pointer may be null): a zero row.
      if (it == items->end() || it->second.empty()) return;
      // The smaller length bounds both sides: with a value size of 4, a 6-byte value gives its
      // first 4 bytes and a 2-byte value fills half the row.
      std::memcpy(rows.data() + i * value_size, it->second.data(), std::min(it->second.size(), value_size));
    });
    LogInfo("Items successfully retrieved from Memory");
    // With a value size of 0 the matrix refuses 0 columns, which fails the read.
    return Array2D<unsigned char>(rows, value_size);
  });
}

std::vector<std::vector<uint8_t>> MemoryKeystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                       const std::vector<uint64_t>& keys) {
  return RunGuarded("BatchGetVariable", [&] {
    const size_t n = keys.size();
    std::vector<std::vector<uint8_t>> values;
    if (n == 0) {
      LogWarning(kNoKeysForRetrieval);
      return values;
    }
    LogInfo("Getting " + std::to_string(n) + " items from Memory");
    // Sized before the loop so that each iteration assigns its own element; appending from several
    // threads would race and lose the order of the keys. Elements not assigned stay empty, which
    // is how an absent key reads.
    values.resize(n);
    const Items* items = FindItems(index_id);
    if (items == nullptr) {
      LogWarning("Index not found in MemoryKeystore. Returning empty vectors.");
      return values;
    }
    ParallelFor(n, kSerialReadLimit, [&](size_t i) {
      auto it = items->find(keys[i]);
      if (it != items->end()) values[i] = it->second;
    });
    LogInfo("Items successfully retrieved from Memory");
    return values;
  });
}

void MemoryKeystore::PushConfigItem(const std::string& /*name*/, const uint8_t* /*data*/, size_t /*length*/) {}

Array2D<unsigned char> MemoryKeystore::LoadConfigItem(const std::string& /*name*/) {
  throw std::runtime_error(kNoConfigItemsMessage);
}

bool MemoryKeystore::ConfigItemExists(const std::string& /*name*/) { return false; }

void MemoryKeystore::DeleteConfigItem(const std::string& /*name*/) {
  LogWarning("MemoryKeystore does not support DeleteConfigItem");
}

void MemoryKeystore::DeleteIndexImpl(const uint64_t& index_id) {
  RunGuarded("DeleteIndex", [&] {
    LogInfo("Deleting index from Memory");
    // The erase count is 0 or 1, which tells whether the index existed. The value size in
    // value_sizes_ is left alone, so it still applies if the index is filled again.
    if (data_.erase(KeySpace(index_id)) != 0) {
      LogInfo("Index successfully deleted from Memory");
    } else {
      LogWarning("Cannot delete index. Index does not exist.");
    }
  });
}

// Counts entries, not bytes, including any map and version entries.
size_t MemoryKeystore::GetTotalSize(const uint64_t& index_id) {
  const Items* items = FindItems(index_id);
  return items == nullptr ? 0 : items->size();
}

// Returns a copy in the hash map's unspecified order. Callers may therefore delete entries while
// walking the list, but must sort it themselves if order matters.
std::vector<uint64_t> MemoryKeystore::GetAllKeys(const uint64_t& index_id) {
  std::vector<uint64_t> keys;
  if (const Items* items = FindItems(index_id)) {
    keys.reserve(items->size());
    for (const auto& entry : *items) keys.push_back(entry.first);
  }
  return keys;
}

// Affects how later fixed-row operations measure rows; entries already stored keep their length
// and are cut or zero-padded when read in a batch.
void MemoryKeystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  value_sizes_.Set(KeySpace(index_id), value_size);
}

size_t MemoryKeystore::GetValueSizeImpl(const uint64_t& index_id) const { return value_sizes_.Get(KeySpace(index_id)); }

}  // namespace zelvor_encrypted_index::internal::backing_store
