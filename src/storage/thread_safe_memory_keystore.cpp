/*
 * Keeps items, configuration entries and value sizes in static tables, so objects that map an
 * index id to the same key space work on the same data. Item writes obtain their key space from
 * GetIndexData, which registers it on first use; reads and deletes go through FindIndexData and
 * treat an unregistered one as empty. Map pushes, installs and reads also hold one mutex per key
 * space, which ties a map to its version. Where locks nest, the map mutex or the value-size write
 * mutex is taken before the registry lock.
 */
#include "storage/thread_safe_memory_keystore.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "core/byte_order.h"
#include "storage/batch_checks.h"
#include "storage/byte_rows.h"
#include "core/parallel_errors.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index {

// The configuration is ignored because the configuration entries sit in one static map, so there
// is no place to choose between.
std::vector<std::string> ListMemoryIndexes(const zelvor::DBConfig& /*config*/) {
  return internal::backing_store::ThreadSafeMemoryKeystore::ListAllConfigItems();
}

namespace internal::backing_store {
namespace {

// Batch reads up to this many keys run on the calling thread: a parallel region costs more.
constexpr size_t kSerialReadLimit = 100;
constexpr const char* kStateSuffix = ".zvs";

// Rows of any width are kept: the store is also the RAM cache, which copies entries as stored.
constexpr BatchPushTexts kPushTexts{"Keys and values sizes do not match", CountDetail::Operation, false};

// These two overloads let InsertKeyValuePairs serve both batch shapes. The spans borrow the
// caller's bytes and are valid only while the container lives.
std::span<const uint8_t> ValueAt(const Array2D<unsigned char>& rows, size_t i) { return {rows.row(i), rows.cols}; }

std::span<const uint8_t> ValueAt(const std::vector<std::vector<uint8_t>>& values, size_t i) { return values[i]; }

}  // namespace

std::unordered_map<uint64_t, ThreadSafeMemoryKeystore::IndexData> ThreadSafeMemoryKeystore::index_registry_;
// Guards which key spaces exist, not the items inside them: erasing, clearing and reshaping run
// under a shared hold, so this lock does not keep them apart from other item operations.
std::shared_mutex ThreadSafeMemoryKeystore::index_registry_mutex_;
std::unordered_map<std::string, std::vector<uint8_t>> ThreadSafeMemoryKeystore::config_store_;
std::shared_mutex ThreadSafeMemoryKeystore::config_mutex_;
std::unordered_map<uint64_t, std::shared_ptr<std::mutex>> ThreadSafeMemoryKeystore::map_operation_mutexes_;
std::mutex ThreadSafeMemoryKeystore::map_mutex_registry_;
ValueSizeTable ThreadSafeMemoryKeystore::value_sizes_;
std::mutex ThreadSafeMemoryKeystore::value_sizes_write_mutex_;
// Key spaces flagged through SetCopyDropped. The flag is only a record; setting it neither removes
// items nor blocks access to them.
std::unordered_set<uint64_t> ThreadSafeMemoryKeystore::dropped_copies_;
std::shared_mutex ThreadSafeMemoryKeystore::dropped_copies_mutex_;

ThreadSafeMemoryKeystore::ThreadSafeMemoryKeystore(DBConfig& /*config*/, const BackingStoreType& role)
    : ThreadSafeMemoryKeystore(role, 0) {}

ThreadSafeMemoryKeystore::ThreadSafeMemoryKeystore(const BackingStoreType& role, uint64_t key_space_offset)
    : role_(role), key_space_offset_(key_space_offset) {
  LogInfo("ThreadSafeMemoryKeystore constructor called");
}

// Tries a shared lookup first, so the exclusive lock is needed only when the key space looks new.
// Another thread may register it between the two locks; try_emplace then returns that entry and
// leaves it as it is. The reference stays valid after the lock is released because unordered_map
// does not move its elements on a rehash and no code here erases one.
ThreadSafeMemoryKeystore::IndexData& ThreadSafeMemoryKeystore::GetIndexData(uint64_t index_id) {
  const uint64_t key_space = KeySpace(index_id);
  {
    std::shared_lock lock(index_registry_mutex_);
    if (IndexData* existing = FindIndexData(key_space)) return *existing;
  }
  std::unique_lock lock(index_registry_mutex_);
  // The value size is read under the exclusive lock: SetValueSizeImpl publishes a new size
  // before it reshapes the registered key spaces, so a key space registered meanwhile starts
  // with either the new width or is reshaped to it afterwards.
  return index_registry_.try_emplace(key_space, GetValueSizeImpl(index_id)).first->second;
}

// Takes no lock itself: the caller must hold index_registry_mutex_, shared or exclusive, during
// the call. Returns null for an unregistered key space.
ThreadSafeMemoryKeystore::IndexData* ThreadSafeMemoryKeystore::FindIndexData(uint64_t key_space) {
  auto it = index_registry_.find(key_space);
  return it == index_registry_.end() ? nullptr : &it->second;
}

// Creates the mutex on first request. The registry lock covers only this lookup, and callers lock
// the returned mutex after it is released, so a slow push in one key space does not hold up
// another.
std::shared_ptr<std::mutex> ThreadSafeMemoryKeystore::MapMutex(uint64_t key_space) {
  std::lock_guard lock(map_mutex_registry_);
  std::shared_ptr<std::mutex>& mutex = map_operation_mutexes_[key_space];
  if (!mutex) mutex = std::make_shared<std::mutex>();
  return mutex;
}

// A missing or too short version entry counts as version 0, so the first push to a key space has
// to expect 0. The bytes 02 01 00 00 00 00 00 00 give 258.
uint64_t ThreadSafeMemoryKeystore::ReadVersion(const IndexData& items, uint64_t version_key) {
  const std::optional<std::vector<uint8_t>> version = items.Find(version_key);
  if (!version || version->size() < 8) return 0;
  return zelvor::LoadLittleEndian64(version->data());
}

// Assigns one item at a time in list order, so a batch is not one atomic step: a concurrent reader
// may see part of it, and a key listed twice is assigned twice. The caller must have compared the
// counts, since values is indexed by key position without a bounds check.
template <typename Rows>
void ThreadSafeMemoryKeystore::InsertKeyValuePairs(uint64_t index_id, const std::vector<uint64_t>& keys,
                                                   const Rows& values) {
  IndexData& items = GetIndexData(index_id);
  for (size_t i = 0; i < keys.size(); ++i) items.Assign(keys[i], ValueAt(values, i));
}

void ThreadSafeMemoryKeystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                                  const Array2D<unsigned char>& values) {
  // Checked before anything is stored, because InsertKeyValuePairs reads one row for each key.
  CheckBatchCounts(keys.size(), values.rows, "BatchPushItems", kPushTexts);
  InsertKeyValuePairs(index_id, keys, values);
}

void ThreadSafeMemoryKeystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                                     const std::vector<std::vector<uint8_t>>& values) {
  CheckBatchCounts(keys.size(), values.size(), "BatchPushVariable", kPushTexts);
  InsertKeyValuePairs(index_id, keys, values);
}

void ThreadSafeMemoryKeystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data,
                                        size_t length) {
  GetIndexData(index_id).Assign(key, std::span<const uint8_t>(data, length));
}

// A compare-and-swap on the version. With version 4 stored, a push expecting 4 writes the map and
// version 5; a second push that also expected 4 then reads 5 and returns false without writing.
// The map mutex must be held from the version read to the last write, or both pushes could pass
// the check.
bool ThreadSafeMemoryKeystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                           size_t length, const uint64_t& version_key,
                                           const uint64_t& expected_version) {
  const std::shared_ptr<std::mutex> map_mutex = MapMutex(KeySpace(index_id));
  std::lock_guard map_lock(*map_mutex);
  IndexData& items = GetIndexData(index_id);
  const uint64_t current = ReadVersion(items, version_key);
  if (current != expected_version) return false;
  items.Assign(map_key, std::span<const uint8_t>(data, length));
  uint8_t version[8];
  zelvor::StoreLittleEndian64(current + 1, version);
  // GetMapImpl waits for the map mutex and so cannot see the state between these two writes.
  // GetItem does not take that mutex and can return the new map while the old version is still
  // stored.
  items.Assign(version_key, version);
  return true;
}

bool ThreadSafeMemoryKeystore::InstallMap(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                          size_t length, const uint64_t& version_key, uint64_t version) {
  // Writes only while the stored version is 0, so a map that already carries a version is kept and
  // the call returns false.
  return InstallMapWhen(index_id, map_key, data, length, version_key, version,
                        [](uint64_t stored, uint64_t) { return stored == 0; });
}

bool ThreadSafeMemoryKeystore::InstallMapIfNewer(const uint64_t& index_id, const uint64_t& map_key,
                                                 const uint8_t* data, size_t length, const uint64_t& version_key,
                                                 uint64_t version) {
  // The comparison is strict: with version 5 stored, installing 5 or 4 is refused and 6 is
  // written. Installing version 0 never writes, since no unsigned version is below it.
  return InstallMapWhen(index_id, map_key, data, length, version_key, version,
                        [](uint64_t stored, uint64_t installed) { return stored < installed; });
}

// Decides and writes under the same mutex as PushMapImpl, so an install cannot slip between a
// push's check and its writes. Unlike a push it stores the given version as it is, without adding
// one.
bool ThreadSafeMemoryKeystore::InstallMapWhen(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                              size_t length, const uint64_t& version_key, uint64_t version,
                                              bool (*should_write)(uint64_t stored, uint64_t installed)) {
  const std::shared_ptr<std::mutex> map_mutex = MapMutex(KeySpace(index_id));
  std::lock_guard map_lock(*map_mutex);
  IndexData& items = GetIndexData(index_id);
  if (!should_write(ReadVersion(items, version_key), version)) return false;
  items.Assign(map_key, std::span<const uint8_t>(data, length));
  // For version 0 the version key is left unwritten; a missing entry already reads as 0, so a
  // later push expecting 0 still succeeds.
  if (version != 0) {
    uint8_t version_bytes[8];
    zelvor::StoreLittleEndian64(version, version_bytes);
    items.Assign(version_key, version_bytes);
  }
  return true;
}

void ThreadSafeMemoryKeystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  // A shared hold is enough because the set of key spaces does not change. Using FindIndexData
  // rather than GetIndexData keeps a delete from registering an empty key space.
  std::shared_lock lock(index_registry_mutex_);
  IndexData* items = FindIndexData(KeySpace(index_id));
  if (items == nullptr) return;
  for (uint64_t key : keys) items->Erase(key);
}

void ThreadSafeMemoryKeystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  std::shared_lock lock(index_registry_mutex_);
  if (IndexData* items = FindIndexData(KeySpace(index_id))) items->Erase(key);
}

// A missing key and an unregistered key space give the same empty result.
Array2D<unsigned char> ThreadSafeMemoryKeystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  std::shared_lock lock(index_registry_mutex_);
  const IndexData* items = FindIndexData(KeySpace(index_id));
  if (items == nullptr) return {};
  const std::optional<std::vector<uint8_t>> value = items->Find(key);
  if (!value) return {};
  return OneRow(value->data(), value->size());
}

MapAndVersion ThreadSafeMemoryKeystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                                   const uint64_t& version_key) {
  // Under the map mutex, so the map and the version come from the same push.
  const std::shared_ptr<std::mutex> map_mutex = MapMutex(KeySpace(index_id));
  std::lock_guard map_lock(*map_mutex);
  // Must come after the map mutex, the order PushMapImpl uses when GetIndexData takes the registry
  // lock. Reversed, a reader holding this lock could wait for a pusher that is itself waiting to
  // register the key space, and neither would go on.
  std::shared_lock lock(index_registry_mutex_);
  MapAndVersion result;
  const IndexData* items = FindIndexData(KeySpace(index_id));
  if (items == nullptr) return result;
  if (const std::optional<std::vector<uint8_t>> map = items->Find(map_key)) {
    result.map = OneRow(map->data(), map->size());
  }
  result.version = ReadVersion(*items, version_key);
  return result;
}

// Groups the batch by shard while remembering where each key stood. If keys 10 and 12 fall in one
// shard and 11 in another, the batch {10, 11, 12} gives the lists {0, 2} and {1}. Positions are
// 32-bit, which bounds the batch at 2^32 keys. The reservation assumes an even spread and is only
// a hint.
std::array<std::vector<uint32_t>, ThreadSafeMemoryKeystore::IndexData::kShardCount>
ThreadSafeMemoryKeystore::PositionsByShard(const std::vector<uint64_t>& keys) {
  std::array<std::vector<uint32_t>, IndexData::kShardCount> positions;
  for (auto& shard_positions : positions) shard_positions.reserve(keys.size() / IndexData::kShardCount + 1);
  for (size_t i = 0; i < keys.size(); ++i) positions[IndexData::ShardOf(keys[i])].push_back(static_cast<uint32_t>(i));
  return positions;
}

// Each position lands in exactly one shard's list, so concurrent read callbacks that write only to
// their own positions need no lock between them. The callback must keep to that rule.
void ThreadSafeMemoryKeystore::ReadShards(const IndexData& items, const std::vector<uint64_t>& keys, bool parallel,
                                          const KeySpaceItems::ShardReader& read) {
  const std::array<std::vector<uint32_t>, IndexData::kShardCount> positions = PositionsByShard(keys);
  // An exception may not leave an OpenMP region, so errors raised in the workers are collected
  // here and rethrown on the calling thread after the loop. Dynamic scheduling hands out one shard
  // at a time because shards can hold very different numbers of keys.
  zelvor::ParallelErrors errors(zelvor::AfterFailure::SkipRest);
#pragma omp parallel for schedule(dynamic, 1) if (parallel)
  for (size_t shard = 0; shard < IndexData::kShardCount; ++shard) {
    errors.Run([&] { items.ReadShard(shard, keys, positions[shard], read); });
  }
  errors.RethrowIfAny();
}

// The registry lock covers only the lookup, so a view does not hold up the registration of new key
// spaces however long it is kept. An unregistered key space hands the view a null pointer.
KeySpaceItems::SharedView ThreadSafeMemoryKeystore::ViewInPlace(const uint64_t& index_id) const {
  const IndexData* items = nullptr;
  {
    std::shared_lock lock(index_registry_mutex_);  // the entry itself never moves
    items = FindIndexData(KeySpace(index_id));
  }
  return KeySpaceItems::SharedView(items);
}

Array2D<unsigned char> ThreadSafeMemoryKeystore::BatchGetItemsImpl(const uint64_t& index_id,
                                                                   const std::vector<uint64_t>& keys) {
  const size_t n = keys.size();
  if (n == 0) return {};
  // The result has one fixed width, so the size must be known before it is allocated. An empty
  // batch has already returned and needs no size, but a batch for an unregistered key space still
  // fails here when none is set.
  const size_t value_size = GetValueSizeImpl(index_id);
  if (value_size == 0) {
    LogError("Value size not set in BatchGetItems");
    throw std::runtime_error("Value size not set");
  }
  Array2D<unsigned char> rows(n, value_size);
  std::shared_lock lock(index_registry_mutex_);  // held for the workers too
  const IndexData* items = FindIndexData(KeySpace(index_id));
  if (items == nullptr) return rows;
  // One shared lock per shard for the whole batch, all of a shard's lookups before its
  // copies, and values copied straight into their rows.
  ReadShards(*items, keys, /*parallel=*/true,
             [&](std::span<const uint32_t> positions, std::span<const std::span<const uint8_t>> values) {
               for (size_t j = 0; j < positions.size(); ++j) {
                 // A value of another width leaves its row untouched. With a value size of 16,
                 // copying a 12-byte value would read past its end.
                 if (values[j].size() == value_size) std::memcpy(rows.row(positions[j]), values[j].data(), value_size);
               }
             });
  return rows;
}

// Needs no value size, as each result takes the length of its stored value. An unregistered key
// space yields one empty vector per key.
std::vector<std::vector<uint8_t>> ThreadSafeMemoryKeystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                                 const std::vector<uint64_t>& keys) {
  std::vector<std::vector<uint8_t>> values(keys.size());
  std::shared_lock lock(index_registry_mutex_);  // held for the workers too
  const IndexData* items = FindIndexData(KeySpace(index_id));
  if (items == nullptr) return values;
  ReadShards(*items, keys, /*parallel=*/keys.size() > kSerialReadLimit,
             [&](std::span<const uint32_t> positions, std::span<const std::span<const uint8_t>> found) {
               // Puts values back in request order: with positions {0, 2}, found[1] goes to
               // values[2]. The outer vector already has its full length, so workers fill separate
               // elements and nothing reallocates.
               for (size_t j = 0; j < positions.size(); ++j) values[positions[j]].assign(found[j].begin(), found[j].end());
             });
  return values;
}

void ThreadSafeMemoryKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t length) {
  // Copied before the lock is taken, so the allocation does not lengthen the exclusive section.
  std::vector<uint8_t> value(data, data + length);
  std::unique_lock lock(config_mutex_);
  config_store_.insert_or_assign(name, std::move(value));
}

Array2D<unsigned char> ThreadSafeMemoryKeystore::LoadConfigItem(const std::string& name) {
  std::shared_lock lock(config_mutex_);
  auto it = config_store_.find(name);
  if (it == config_store_.end()) return {};
  // The row is built before the lock is released, because a concurrent push or delete could
  // replace or free the vector it reads from.
  return OneRow(it->second.data(), it->second.size());
}

bool ThreadSafeMemoryKeystore::ConfigItemExists(const std::string& name) {
  std::shared_lock lock(config_mutex_);
  return config_store_.count(name) != 0;
}

void ThreadSafeMemoryKeystore::DeleteConfigItem(const std::string& name) {
  std::unique_lock lock(config_mutex_);
  config_store_.erase(name);
}

std::vector<std::string> ThreadSafeMemoryKeystore::ListAllConfigItems() {
  const std::string suffix = kStateSuffix;
  std::vector<std::string> names;
  std::shared_lock lock(config_mutex_);
  for (const auto& entry : config_store_) {
    const std::string& name = entry.first;
    // The length test must come first, or the subtraction would wrap around for short names.
    // "docs.zvs" is listed as "docs"; a bare ".zvs" is skipped because it would leave an empty
    // name. The order of the result is that of the hash map.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  return names;
}

// The map and version entries go with the other items, so the next PushMapImpl has to expect
// version 0. The value size is left as it was.
void ThreadSafeMemoryKeystore::DeleteIndexImpl(const uint64_t& index_id) {
  std::shared_lock lock(index_registry_mutex_);
  // The key space stays registered (references to it never dangle); only its items go.
  if (IndexData* items = FindIndexData(KeySpace(index_id))) items->Clear();
}

size_t ThreadSafeMemoryKeystore::GetTotalSize(const uint64_t& index_id) {
  std::shared_lock lock(index_registry_mutex_);
  const IndexData* items = FindIndexData(KeySpace(index_id));
  return items == nullptr ? 0 : items->Size();
}

// Keys come in the order ForEachKey visits them and are not sorted here. Map and version keys are
// ordinary items of the key space and are not filtered out.
std::vector<uint64_t> ThreadSafeMemoryKeystore::GetAllKeys(const uint64_t& index_id) {
  std::vector<uint64_t> keys;
  std::shared_lock lock(index_registry_mutex_);
  if (const IndexData* items = FindIndexData(KeySpace(index_id))) {
    items->ForEachKey([&keys](uint64_t key) { keys.push_back(key); });
  }
  return keys;
}

void ThreadSafeMemoryKeystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  std::lock_guard lock(value_sizes_write_mutex_);
  value_sizes_.Set(KeySpace(index_id), value_size);
  // Still under the write mutex, so two calls with different sizes leave the slab in the
  // width of the one published last.
  std::shared_lock registry_lock(index_registry_mutex_);
  // A key space that is not registered yet needs no reshaping, since GetIndexData will create it
  // with the size published above.
  if (IndexData* items = FindIndexData(KeySpace(index_id))) items->SetRowWidth(value_size);
}

// Must not take value_sizes_write_mutex_: GetIndexData calls this with the registry lock held
// exclusively, while SetValueSizeImpl holds that mutex and waits for the registry lock, so the two
// could block each other.
size_t ThreadSafeMemoryKeystore::GetValueSizeImpl(const uint64_t& index_id) const {
  return value_sizes_.Get(KeySpace(index_id));
}

// Setting or clearing the flag twice has the same effect as once, because only membership in the
// set counts.
void ThreadSafeMemoryKeystore::SetCopyDropped(const uint64_t& index_id, bool dropped) {
  std::lock_guard lock(dropped_copies_mutex_);
  if (dropped) {
    dropped_copies_.insert(KeySpace(index_id));
  } else {
    dropped_copies_.erase(KeySpace(index_id));
  }
}

bool ThreadSafeMemoryKeystore::IsCopyDropped(const uint64_t& index_id) const {
  std::shared_lock lock(dropped_copies_mutex_);
  return dropped_copies_.contains(KeySpace(index_id));
}

}  // namespace internal::backing_store
}  // namespace zelvor_encrypted_index
