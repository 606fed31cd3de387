/*
 * Keeps the items, maps and configuration of encrypted indexes in one RocksDB database per role.
 * The constructor takes a counted handle from RocksDBConnectionManager and the destructor gives it
 * back. Items are stored under 16-byte keys that start with their key space, so one index can be
 * scanned by prefix; configuration items are stored under a text prefix. Writes first check that
 * this process opened the database, while reads skip that check and work in a forked process too.
 * Fixed-width batches depend on the value size set for the index beforehand.
 */
#include "storage/rocksdb_keystore.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction.h>
#include <rocksdb/utilities/transaction_db.h>
#include <rocksdb/write_batch.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/byte_order.h"
#include "storage/batch_checks.h"
#include "storage/byte_rows.h"
#include "storage/rocksdb_connection_manager.h"
#include "storage/store_log.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Seven bytes long, so the 8-byte prefix that RocksDB extracts from a config key also takes in the
// first character of the name.
constexpr const char* kConfigKeyPrefix = "config:";
// Has to equal the length given to the prefix extractor in RocksDBConnectionManager::OpenDatabase,
// or prefix scans would seek on the wrong bytes.
constexpr size_t kPrefixBytes = 8;
// Eight bytes of key space followed by eight bytes of item key.
constexpr size_t kItemKeyBytes = 16;
// Index deletions delete this many keys per write.
constexpr size_t kDeleteBatchKeys = 10000;

rocksdb::ReadOptions BatchReadOptions() {
  rocksdb::ReadOptions options;
  options.verify_checksums = false;
  // Blocks read for a large batch stay out of the block cache, so they do not push out those that
  // single reads profit from.
  options.fill_cache = false;
  options.async_io = true;
  options.adaptive_readahead = true;
  return options;
}

rocksdb::ReadOptions ScanReadOptions() {
  rocksdb::ReadOptions options;
  // Lets RocksDB use prefix filters where the result equals that of a full ordered seek; the next
  // option ends the iterator once the prefix of the seek key is passed.
  options.auto_prefix_mode = true;
  options.prefix_same_as_start = true;
  return options;
}

// Copies nothing: the bytes have to stay alive for as long as the slice is used.
rocksdb::Slice AsSlice(const void* data, size_t length) {
  return rocksdb::Slice(static_cast<const char*>(data), length);
}

// Read options pinned to a snapshot of `db`, released when this goes out of scope.
class SnapshotReadOptions {
 public:
  // The options hold a bare pointer to the snapshot, so they must not be used after this object is
  // gone.
  explicit SnapshotReadOptions(rocksdb::DB* db) : db_(db), snapshot_(db->GetSnapshot()) { options.snapshot = snapshot_; }
  ~SnapshotReadOptions() { db_->ReleaseSnapshot(snapshot_); }
  // A copy would release the same snapshot a second time.
  SnapshotReadOptions(const SnapshotReadOptions&) = delete;
  SnapshotReadOptions& operator=(const SnapshotReadOptions&) = delete;

  rocksdb::ReadOptions options;

 private:
  rocksdb::DB* db_;
  const rocksdb::Snapshot* snapshot_;
};

}  // namespace

RocksDBKeystore::RocksDBKeystore(DBConfig& config, const BackingStoreType& role) : role_(role) {
  const std::string base = config.connection_string && !config.connection_string->empty()
                               ? *config.connection_string
                               : DefaultDataDirectory();
  const std::string role_directory = RoleDirectoryName(role);
  const std::string path = base + "/" + role_directory;
  // Makes the missing parent directories as well. It comes before the key is computed, so that the
  // whole path exists and its links can be resolved.
  std::filesystem::create_directories(path);
  RocksDBConnectionManager::Held held;
  try {
    held = RocksDBConnectionManager::Instance().GetConnection(RocksDBConnectionManager::CanonicalKey(path));
  } catch (const std::exception& e) {
    LogStore(zelvor::LogLevel::CRITICAL, std::string("Failed to initialize RocksDB: ") + e.what());
    throw;
  }
  // Set only once the connection is held, so the destructor releases exactly what was taken.
  db_ = held.database;
  opened_by_ = held.opened_by;
  // path_ keeps the spelling built from the configuration; connection_key_ is the name the manager
  // knows the database by, and the two differ when links are involved.
  path_ = path;
  connection_key_ = std::move(held.key);
}

RocksDBKeystore::~RocksDBKeystore() {
  if (!connection_key_.empty()) RocksDBConnectionManager::Release(connection_key_);
  db_ = nullptr;
}

std::string RocksDBKeystore::DefaultDataDirectory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    throw std::runtime_error("No data directory was provided and HOME environment variable is not set");
  }
  return (std::filesystem::path(home) / ".dadirire" / "data").string();
}

// These names are part of the layout on disk: with one changed, a store would open a new empty
// database beside the existing one. The throw below the switch is reached by a value outside the
// listed roles.
std::string RocksDBKeystore::RoleDirectoryName(BackingStoreType role) {
  switch (role) {
    case BackingStoreType::Index: return "index";
    case BackingStoreType::Config: return "config";
    case BackingStoreType::Contents: return "contents";
    case BackingStoreType::Vectors: return "vectors";
    case BackingStoreType::Metadata: return "metadata";
    case BackingStoreType::Id: return "id";
  }
  throw std::runtime_error("Unknown BackingStoreType");
}

// Uses the manager's key rather than path_, so two stores that spell one directory differently
// name the same cache.
std::string RocksDBKeystore::CachePlace() const { return connection_key_; }

// Asks for the process id on each call, because a fork may come long after the store was built.
void RocksDBKeystore::RequireOpenedHere() const {
  if (::getpid() == opened_by_) return;
  FailOperation("The RocksDB database " + connection_key_ + " was opened by process " + std::to_string(opened_by_) +
                " and may only be read in a forked process");
}

std::string RocksDBKeystore::KeySpacePrefix(uint64_t index_id) const {
  std::string prefix;
  zelvor::AppendLittleEndian64(prefix, KeySpaceId(index_id, role_));
  return prefix;
}

// Joins both numbers in little-endian form: key space 0x0102 and key 5 give 02 01 00 00 00 00 00
// 00 05 00 00 00 00 00 00 00. RocksDB sorts by bytes, so within a key space key 256 (00 01 ...)
// comes before key 1 (01 00 ...).
std::string RocksDBKeystore::CreateKey(const uint64_t& index_id, const uint64_t& key) const {
  std::string bytes = KeySpacePrefix(index_id);
  zelvor::AppendLittleEndian64(bytes, key);
  return bytes;
}

std::string RocksDBKeystore::CreateConfigKey(const std::string& name) const { return kConfigKeyPrefix + name; }

// Keeps the order of the input, so position i of the result belongs to keys[i].
std::vector<std::string> RocksDBKeystore::CreateKeys(uint64_t index_id, const std::vector<uint64_t>& keys) const {
  std::vector<std::string> encoded;
  encoded.reserve(keys.size());
  for (uint64_t key : keys) encoded.push_back(CreateKey(index_id, key));
  return encoded;
}

namespace {

// Positions 0..n-1 ordered by their keys. Stable, so of two equal keys the later position
// comes later in the write batch and its value wins.
std::vector<size_t> AscendingKeyOrder(const std::vector<uint64_t>& keys) {
  // Returns positions and not sorted keys, so that the caller can still reach the matching values:
  // keys {7, 3, 7} give {1, 0, 2}, and value 2 is the one that stays for key 7.
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  return order;
}

// A batch refuses a record it cannot hold (a value of 4 GiB or more); the push must fail
// rather than leave that value out.
void PutOrFail(rocksdb::WriteBatch& batch, const std::string& key, const rocksdb::Slice& value) {
  const rocksdb::Status status = batch.Put(key, value);
  if (!status.ok()) FailOperation("Failed to write batch: " + status.ToString());
}

// RocksDB applies a batch as a whole, so a failure leaves none of its records stored.
void WriteOrFail(rocksdb::TransactionDB* db, rocksdb::WriteBatch& batch) {
  const rocksdb::Status status = db->Write(rocksdb::WriteOptions(), &batch);
  if (!status.ok()) FailOperation("Failed to write batch: " + status.ToString());
}

}  // namespace

void RocksDBKeystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                         const Array2D<unsigned char>& values) {
  const size_t n = keys.size();
  LogInfo("Pushing " + std::to_string(n) + " items to RocksDB");
  // The width comes from SetValueSizeImpl and not from the matrix; the check below compares the
  // two before any row is read.
  const size_t value_size = GetValueSizeImpl(index_id);
  CheckRowBatch(n, values, value_size, "BatchPushItems", BatchPushTexts{});
  RunLogged("BatchPushItems", [&] {
    RequireOpenedHere();
    rocksdb::WriteBatch batch;
    for (size_t p : AscendingKeyOrder(keys)) {
      // Position p picks both the key and its row, which keeps the pairs together although the
      // batch is in key order.
      PutOrFail(batch, CreateKey(index_id, keys[p]), AsSlice(values.row(p), value_size));
    }
    WriteOrFail(db_, batch);
    LogInfo("Items successfully pushed to RocksDB");
  });
}

void RocksDBKeystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                            const std::vector<std::vector<uint8_t>>& values) {
  const size_t n = keys.size();
  LogInfo("Pushing " + std::to_string(n) + " items to RocksDB");
  // One value is needed per key, since the loop below reads values[p] for each position of keys.
  CheckBatchCounts(n, values.size(), "BatchPushVariable", BatchPushTexts{});
  RunLogged("BatchPushVariable", [&] {
    RequireOpenedHere();
    rocksdb::WriteBatch batch;
    for (size_t p : AscendingKeyOrder(keys)) {
      if (values[p].empty()) continue;  // the key keeps what it held
      PutOrFail(batch, CreateKey(index_id, keys[p]), AsSlice(values[p].data(), values[p].size()));
    }
    WriteOrFail(db_, batch);
    LogInfo("Items successfully pushed to RocksDB");
  });
}

// Replaces what the key held, with no version check; PushMapImpl is the way to write when
// concurrent changes must be noticed.
void RocksDBKeystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) {
  RunGuarded("PushItem", [&] {
    LogInfo("Pushing item to RocksDB with key: " + std::to_string(key));
    RequireOpenedHere();
    const rocksdb::Status status = db_->Put(rocksdb::WriteOptions(), CreateKey(index_id, key), AsSlice(data, length));
    if (!status.ok()) FailOperation("Failed to put item: " + status.ToString());
    LogInfo("Item successfully pushed to RocksDB");
  });
}

// A compare-and-set on the version item. With 4 stored, a push that expects 4 writes the map and
// version 5; a second push that also expected 4 waits for the lock, then reads 5 and returns
// false. A lock that cannot be had in time is reported as a failure and not as false.
bool RocksDBKeystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                  size_t length, const uint64_t& version_key, const uint64_t& expected_version) {
  return RunGuarded("PushMap", [&] {
    LogInfo("Pushing map. Expected version: " + std::to_string(expected_version));
    RequireOpenedHere();
    std::unique_ptr<rocksdb::Transaction> transaction(db_->BeginTransaction(rocksdb::WriteOptions()));
    if (!transaction) FailOperation("Failed to begin transaction");
    const std::string version_item = CreateKey(index_id, version_key);
    std::string stored_version;
    // Locks the version key until commit or rollback: pushes of one key space serialise here.
    const rocksdb::Status read = transaction->GetForUpdate(rocksdb::ReadOptions(), version_item, &stored_version);
    // A version that was never stored counts as 0, so the first push of a map has to expect 0.
    uint64_t current = 0;
    if (read.ok() && stored_version.size() == 8) {
      current = zelvor::LoadLittleEndian64(stored_version.data());
    } else if (!read.IsNotFound()) {
      // A version item that is not eight bytes long ends up here too, and so is not mistaken for
      // version 0.
      FailOperation("Failed to get version: " + read.ToString());
    }
    // Losing the race is a normal result: nothing was written, and false tells the caller that its
    // version is out of date.
    if (current != expected_version) {
      LogWarning(VersionMismatchMessage(expected_version, current));
      (void)transaction->Rollback();
      return false;
    }
    // Both puts stay inside the transaction until the commit, so no reader meets the new map with
    // the old version or the reverse.
    rocksdb::Status status = transaction->Put(CreateKey(index_id, map_key), AsSlice(data, length));
    if (!status.ok()) {
      (void)transaction->Rollback();
      FailOperation("Failed to put map value: " + status.ToString());
    }
    std::string next_version;
    // Equals the current version plus one, since the two were found equal above.
    zelvor::AppendLittleEndian64(next_version, expected_version + 1);
    status = transaction->Put(version_item, next_version);
    if (!status.ok()) {
      (void)transaction->Rollback();
      FailOperation("Failed to put version: " + status.ToString());
    }
    status = transaction->Commit();
    if (!status.ok()) FailOperation("Failed to commit transaction: " + status.ToString());
    LogInfo("Map and version successfully pushed to RocksDB");
    return true;
  });
}

void RocksDBKeystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  RunGuarded("BatchDeleteItems", [&] {
    LogInfo("Deleting " + std::to_string(keys.size()) + " items from RocksDB");
    // Tested before the process check, so an empty deletion also succeeds in a forked process.
    if (keys.empty()) {
      LogWarning(kNoKeysForDeletion);
      return;
    }
    RequireOpenedHere();
    rocksdb::WriteBatch batch;
    // Deleting a key that is not stored is no error, so callers may pass keys that are already
    // gone. The batch removes all of them or none.
    for (uint64_t key : keys) (void)batch.Delete(CreateKey(index_id, key));
    const rocksdb::Status status = db_->Write(rocksdb::WriteOptions(), &batch);
    if (!status.ok()) FailOperation("Failed to delete batch: " + status.ToString());
    LogInfo("Items successfully deleted from RocksDB");
  });
}

void RocksDBKeystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  RunGuarded("DeleteItem", [&] {
    LogInfo("Deleting item from RocksDB with key: " + std::to_string(key));
    RequireOpenedHere();
    const rocksdb::Status status = db_->Delete(rocksdb::WriteOptions(), CreateKey(index_id, key));
    if (!status.ok() && !status.IsNotFound()) FailOperation("Failed to delete item: " + status.ToString());
    LogInfo("Item successfully deleted from RocksDB");
  });
}

Array2D<unsigned char> RocksDBKeystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  return RunGuarded(
      "GetItem",
      [&]() -> Array2D<unsigned char> {
        LogInfo("Getting item from RocksDB");
        std::string value;
        const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), CreateKey(index_id, key), &value);
        // A missing item gives an empty matrix, while a failed read throws, so callers can tell
        // the two apart.
        if (status.IsNotFound()) {
          LogWarning("Key not found in RocksDB");
          return {};
        }
        if (!status.ok()) FailOperation("Failed to get item: " + status.ToString());
        LogInfo("Item found in RocksDB");
        return OneRow(value.data(), value.size());
      },
      "Failed to retrieve item from RocksDB: ");
}

MapAndVersion RocksDBKeystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                          const uint64_t& version_key) {
  return RunGuarded(
      "GetMap",
      [&] {
        LogInfo("Getting map and version from RocksDB");
        // Both reads see one snapshot: read apart, a compare-and-set committed in between
        // pairs the old map with the new version, and a client holding that pair wins its
        // next compare-and-set with stale counts and hands out positions twice.
        const SnapshotReadOptions snapshot(db_);
        // Parts that are not stored keep the defaults set here: a missing map or version is no
        // failure.
        MapAndVersion result;
        std::string value;
        rocksdb::Status status = db_->Get(snapshot.options, CreateKey(index_id, map_key), &value);
        if (status.ok()) {
          result.map = OneRow(value.data(), value.size());
        } else if (!status.IsNotFound()) {
          FailOperation("Failed to get map: " + status.ToString());
        }
        status = db_->Get(snapshot.options, CreateKey(index_id, version_key), &value);
        // The same length rule as in PushMapImpl: a stored version of another length fails the
        // read.
        if (status.ok() && value.size() == 8) {
          result.version = zelvor::LoadLittleEndian64(value.data());
        } else if (!status.IsNotFound()) {
          FailOperation("Failed to get version: " + status.ToString());
        }
        LogInfo("Map and version retrieved from RocksDB");
        return result;
      },
      "Failed to retrieve map from RocksDB: ");
}

// Reads all keys in one MultiGet and calls take(i, value) for those found, in ascending position.
// Missing keys are skipped silently, so a caller has to prepare its result for them beforehand.
template <typename Take>
void RocksDBKeystore::MultiGetStored(uint64_t index_id, const std::vector<uint64_t>& keys, Take&& take) {
  const size_t n = keys.size();
  const std::vector<std::string> encoded = CreateKeys(index_id, keys);
  // The slices point into the strings of encoded, which therefore has to outlive the MultiGet and
  // must not be changed before it.
  std::vector<rocksdb::Slice> slices(encoded.begin(), encoded.end());
  // These values end with this call, so take has to copy the bytes it wants to keep.
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  db_->MultiGet(BatchReadOptions(), db_->DefaultColumnFamily(), n, slices.data(), values.data(), statuses.data());
  for (size_t i = 0; i < n; ++i) {
    if (statuses[i].ok()) {
      take(i, values[i]);
    } else if (!statuses[i].IsNotFound()) {
      // A failed read must not look like a deleted item.
      FailOperation("Failed to get item: " + statuses[i].ToString());
    }
  }
}

Array2D<unsigned char> RocksDBKeystore::BatchGetItemsImpl(const uint64_t& index_id,
                                                          const std::vector<uint64_t>& keys) {
  return RunGuarded("BatchGetItems", [&]() -> Array2D<unsigned char> {
    const size_t n = keys.size();
    if (n == 0) {
      LogWarning(kNoKeysForRetrieval);
      return {};
    }
    LogInfo("Getting " + std::to_string(n) + " items from RocksDB");
    const size_t value_size = GetValueSizeImpl(index_id);
    // Filled with zeros first, so a missing key leaves a zero row and row i always belongs to
    // keys[i]. With three keys, a width of 4 and the second key absent, bytes 4 to 7 stay zero.
    std::vector<unsigned char> rows(n * value_size, 0);
    MultiGetStored(index_id, keys, [&](size_t i, const rocksdb::PinnableSlice& value) {
      // A value of another length is not copied and leaves its row zero, which keeps the copy
      // inside both buffers.
      if (value.size() == value_size) std::memcpy(rows.data() + i * value_size, value.data(), value_size);
    });
    LogInfo("Items successfully retrieved from RocksDB");
    // With a value size of 0 the matrix refuses 0 columns, which fails the read.
    return Array2D<unsigned char>(rows, value_size);
  });
}

std::vector<std::vector<uint8_t>> RocksDBKeystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                        const std::vector<uint64_t>& keys) {
  return RunGuarded("BatchGetVariable", [&] {
    // One entry per key from the start: a missing key keeps an empty vector at its position.
    std::vector<std::vector<uint8_t>> values(keys.size());
    if (keys.empty()) {
      LogWarning(kNoKeysForRetrieval);
      return values;
    }
    LogInfo("Getting " + std::to_string(keys.size()) + " items from RocksDB");
    MultiGetStored(index_id, keys, [&](size_t i, const rocksdb::PinnableSlice& value) {
      // RocksDB hands out char pointers; the cast gives the same bytes as uint8_t for the copy.
      const auto* bytes = reinterpret_cast<const uint8_t*>(value.data());
      values[i].assign(bytes, bytes + value.size());
    });
    LogInfo("Items successfully retrieved from RocksDB");
    return values;
  });
}

void RocksDBKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t length) {
  RunGuarded("PushConfigItem", [&] {
    LogInfo("Pushing config item to RocksDB");
    RequireOpenedHere();
    // Written under the name alone, without a key space: the item belongs to the whole database
    // and replaces an earlier one of that name.
    const rocksdb::Status status = db_->Put(rocksdb::WriteOptions(), CreateConfigKey(name), AsSlice(data, length));
    if (!status.ok()) FailOperation("Failed to put config item: " + status.ToString());
    LogInfo("Config item successfully pushed to RocksDB");
  });
}

Array2D<unsigned char> RocksDBKeystore::LoadConfigItem(const std::string& name) {
  return RunGuarded("LoadConfigItem", [&]() -> Array2D<unsigned char> {
    LogInfo("Loading config item from RocksDB");
    std::string value;
    const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), CreateConfigKey(name), &value);
    // Unlike GetItem, a missing configuration item is an error here; ConfigItemExists is the way
    // to ask first.
    if (status.IsNotFound()) {
      LogWarning("Config item not found in RocksDB");
      throw std::runtime_error("Config item not found");
    }
    if (!status.ok()) FailOperation("Failed to get config item: " + status.ToString());
    LogInfo("Config item found in RocksDB");
    return OneRow(value.data(), value.size());
  });
}

bool RocksDBKeystore::ConfigItemExists(const std::string& name) {
  return RunGuarded("ConfigItemExists", [&] {
    std::string value;
    const rocksdb::Status status = db_->Get(rocksdb::ReadOptions(), CreateConfigKey(name), &value);
    if (status.ok()) return true;
    if (status.IsNotFound()) return false;
    // Answering "absent" here would let index creation overwrite an existing configuration.
    FailOperation("Failed to get config item: " + status.ToString());
  });
}

void RocksDBKeystore::DeleteConfigItem(const std::string& name) {
  RunGuarded("DeleteConfigItem", [&] {
    LogInfo("Deleting config item from RocksDB: " + name);
    RequireOpenedHere();
    const rocksdb::Status status = db_->Delete(rocksdb::WriteOptions(), CreateConfigKey(name));
    if (!status.ok() && !status.IsNotFound()) FailOperation("Failed to delete config item: " + status.ToString());
    LogInfo("Config item successfully deleted from RocksDB");
  });
}

// Lists the keys, deletes them in batches from the store and from an attached cache, then asks
// RocksDB to reclaim the space. The deletion is atomic per batch and not as a whole: after a
// failure halfway, another call lists what is left and goes on from there.
void RocksDBKeystore::DeleteIndexImpl(const uint64_t& index_id) {
  RunGuarded("DeleteIndex", [&] {
    LogInfo("Deleting index data from RocksDB");
    RequireOpenedHere();
    // The full list is read before the first deletion, so an item pushed after this line may stay
    // behind.
    const std::vector<uint64_t> keys = GetAllKeys(index_id);
    // A write locks each of its keys until it ends: one batch of a large index would hold
    // hundreds of bytes per entry at once.
    for (size_t start = 0; start < keys.size(); start += kDeleteBatchKeys) {
      // 25000 keys give batches of 10000, 10000 and 5000; std::min ends the last one at the end of
      // the list.
      const std::vector<uint64_t> batch(keys.begin() + start,
                                        keys.begin() + std::min(keys.size(), start + kDeleteBatchKeys));
      BatchDeleteItemsImpl(index_id, batch);
      // The cache has to lose the same keys, or it would go on answering reads of deleted items.
      // It comes after the store, so a failed store deletion leaves this batch cached.
      if (cache_ != nullptr) cache_->BatchDeleteItemsImpl(index_id, batch);
    }
    // Reclaims the space of the deleted entries. The range is in bytewise order of
    // little-endian ids, so it may span other key spaces too (or be empty): only space is
    // at stake, never data, and a failure is no failure of the deletion.
    std::string begin, end;
    zelvor::AppendLittleEndian64(begin, KeySpaceId(index_id, role_));
    // Key space 1 gives the range from 01 00 ... to 02 00 ..., which also covers other ids whose
    // lowest byte is 1. Key space 0x01FF gives FF 01 ... as the start and 00 02 ... as the end,
    // which sorts before it: the empty case.
    zelvor::AppendLittleEndian64(end, KeySpaceId(index_id, role_) + 1);
    const rocksdb::Slice begin_slice(begin), end_slice(end);
    rocksdb::CompactRangeOptions options;
    // Lets automatic compactions go on beside this one instead of holding them back.
    options.exclusive_manual_compaction = false;
    options.change_level = true;
    options.target_level = -1;
    // Includes the bottommost level, where delete markers can finally be dropped, but skips files
    // there that this same compaction has just written.
    options.bottommost_level_compaction = rocksdb::BottommostLevelCompaction::kForceOptimized;
    const rocksdb::Status status = db_->CompactRange(options, &begin_slice, &end_slice);
    if (!status.ok()) {
      LogWarning("CompactRange after delete failed: " + status.ToString());
    } else {
      LogInfo("Compaction completed after index deletion");
    }
    LogInfo("Index data successfully deleted from RocksDB");
  });
}

// Seeks to the first key of the key space and visits keys until the prefix changes. The slice
// given to visit points into the iterator and is valid until the next step, so a visitor has to
// copy what it keeps.
template <typename Visitor>
void RocksDBKeystore::ScanKeySpace(uint64_t index_id, Visitor&& visit) {
  const std::string prefix = KeySpacePrefix(index_id);
  std::unique_ptr<rocksdb::Iterator> it(db_->NewIterator(ScanReadOptions()));
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    const rocksdb::Slice key = it->key();
    // Too short to hold a key space, so the comparison below would read past its end.
    if (key.size() < kPrefixBytes) continue;
    // Keys with the same prefix lie next to each other, so the first different one ends the key
    // space.
    if (std::memcmp(key.data(), prefix.data(), kPrefixBytes) != 0) break;
    visit(key);
  }
  // An iterator that stopped on an error must not pass for "no more keys".
  if (!it->status().ok()) throw std::runtime_error("Failed to scan keys: " + it->status().ToString());
}

// Counts by walking the keys, so the cost grows with the size of the index. Map and version items
// stored under the same index are counted too.
size_t RocksDBKeystore::GetTotalSize(const uint64_t& index_id) {
  return RunGuarded("GetTotalSize", [&] {
    size_t count = 0;
    ScanKeySpace(index_id, [&](const rocksdb::Slice&) { ++count; });
    return count;
  });
}

std::vector<uint64_t> RocksDBKeystore::GetAllKeys(const uint64_t& index_id) {
  return RunGuarded("GetAllKeys", [&] {
    std::vector<uint64_t> keys;
    ScanKeySpace(index_id, [&](const rocksdb::Slice& key) {
      // Keys of another length share the prefix but are no item keys, and are left out. The item
      // key starts at byte 8, right after the key space; the list comes in RocksDB's byte order,
      // not in numeric order.
      if (key.size() == kItemKeyBytes) keys.push_back(zelvor::LoadLittleEndian64(key.data() + kPrefixBytes));
    });
    return keys;
  });
}

// Stored by key space and not by bare index id, so the entry follows the role as well. Nothing is
// written to RocksDB here.
void RocksDBKeystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  value_sizes_.Set(KeySpaceId(index_id, role_), value_size);
}

size_t RocksDBKeystore::GetValueSizeImpl(const uint64_t& index_id) const {
  return value_sizes_.Get(KeySpaceId(index_id, role_));
}

}  // namespace zelvor_encrypted_index::internal::backing_store
