/*
 * Shares one open database per directory among counted holders. GetConnection and
 * GetOpenConnection turn a path into a canonical key, let FindOpenDirectory match it by name and
 * then by inode, and count one more holder; GetConnection alone goes on to OpenDatabase when
 * nothing matches. ReleaseConnection counts down and drops the entry at zero. The map and the
 * shared block cache are touched under one mutex, which stays held during an open, so two first
 * users of a directory cannot both open it.
 */
#include "storage/rocksdb_connection_manager.h"

#include <rocksdb/cache.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/utilities/transaction_db.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

constexpr size_t kMiB = 1024 * 1024;

}  // namespace

RocksDBConnectionManager& RocksDBConnectionManager::Instance() {
  // Never destroyed: closing a database at exit would use RocksDB statics that may be gone
  // by then (its periodic-task timer, made by the first open, is destroyed before statics
  // made earlier), which aborts the process. A database still open at exit stays open; its
  // write-ahead log already holds every write.
  static auto* const manager = new RocksDBConnectionManager;
  return *manager;
}

void RocksDBConnectionManager::Release(const std::string& path) { Instance().ReleaseConnection(path); }

// Compares device and inode, because a path string alone cannot tell a directory from one made
// later in its place. A negative descriptor leaves nothing to compare and counts as a match; a
// failed stat, as for a removed directory, counts as none.
bool RocksDBConnectionManager::StillNames(const std::string& path, int directory) {
  if (directory < 0) return true;
  struct stat named {}, held {};
  if (::stat(path.c_str(), &named) != 0 || ::fstat(directory, &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

// weakly_canonical resolves the part of the path that exists and cleans up the rest, so a
// directory not made yet gets a key too. Without links, "/data/./x//index/" becomes
// "/data/x/index".
std::string RocksDBConnectionManager::CanonicalKey(const std::string& path) {
  std::error_code error;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
  // When resolving fails, as on a loop of links, the path is made absolute and cleaned as text, so
  // links in it stay as they are.
  if (error) canonical = std::filesystem::absolute(path, error).lexically_normal();
  // The size test in the loop below keeps the root "/" from shrinking to an empty key.
  std::string key = canonical.string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// Finds a database by name first and by inode second. Opened as /a/index and then renamed to
// /b/index, it is found for /b/index through the second step, and the entry returned still has the
// key /a/index.
RocksDBConnectionManager::Connections::iterator RocksDBConnectionManager::FindOpenDirectory(const std::string& key) {
  auto it = connections_.find(key);
  if (it != connections_.end() && StillNames(key, it->second.directory)) return it;
  struct stat named {};
  // With nothing at the path there is no inode to search the other entries for.
  if (::stat(key.c_str(), &named) != 0) return connections_.end();
  for (it = connections_.begin(); it != connections_.end(); ++it) {
    struct stat held {};
    // An entry without a descriptor is skipped here: it can be matched by its key alone.
    if (it->second.directory >= 0 && ::fstat(it->second.directory, &held) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return it;
    }
  }
  return connections_.end();
}

RocksDBConnectionManager::Held RocksDBConnectionManager::GetConnection(const std::string& path) {
  const std::string key = CanonicalKey(path);
  std::lock_guard lock(mutex_);
  auto it = FindOpenDirectory(key);
  if (it != connections_.end()) {
    ++it->second.reference_count;
    LogInfo("Reusing existing RocksDB connection for: " + path + " (ref_count: " +
            std::to_string(it->second.reference_count) + ")");
    return {it->second.database, it->first, it->second.opened_by};
  }
  // The key is taken, yet the lookup did not return its entry: that entry's directory is no longer
  // the one at this path. A second database under the same key could not be told from the first at
  // release, so the get fails instead.
  if (connections_.count(key) != 0) {
    const std::string text = "Failed to open RocksDB: " + path +
                             " was removed or replaced while its database was open; release every store of it first";
    LogStore(zelvor::LogLevel::CRITICAL, text);
    throw std::runtime_error(text);
  }
  // Opened before the map is touched, so a failed open leaves no entry behind.
  rocksdb::TransactionDB* database = OpenDatabase(path);
  const pid_t opener = ::getpid();
  // The count starts at 1 for this caller. The directory descriptor is taken after the open, when
  // the directory surely exists.
  connections_.emplace(key,
                       ConnectionEntry{database, 1, ::open(key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), opener});
  LogInfo("Opened new RocksDB connection for: " + path);
  return {database, key, opener};
}

RocksDBConnectionManager::Held RocksDBConnectionManager::GetOpenConnection(const std::string& path) {
  const std::string key = CanonicalKey(path);
  std::lock_guard lock(mutex_);
  auto it = FindOpenDirectory(key);
  // No holder was added, so a caller that gets the null handle has nothing to release.
  if (it == connections_.end()) return {};
  ++it->second.reference_count;
  return {it->second.database, it->first, it->second.opened_by};
}

void RocksDBConnectionManager::ReleaseConnection(const std::string& path) {
  std::lock_guard lock(mutex_);
  // A holder releases by the key it was handed: resolved again, that path may lead through a
  // link made since to another database, whose holders would lose it.
  auto it = connections_.find(path);
  if (it == connections_.end()) it = connections_.find(CanonicalKey(path));
  if (it == connections_.end()) {
    LogWarning("Attempted to release non-existent RocksDB connection for: " + path);
    return;
  }
  // Entries leave the map when they reach zero, so a count found here is at least 1 and cannot
  // wrap.
  const size_t remaining = --it->second.reference_count;
  LogInfo("Released RocksDB connection for: " + path + " (ref_count: " + std::to_string(remaining) + ")");
  if (remaining == 0) {
    if (it->second.opened_by == ::getpid()) {
      delete it->second.database;
      LogInfo("Closed RocksDB connection for: " + path);
    } else {
      LogInfo("Left RocksDB connection for: " + path + " open to the process that opened it");
    }
    // Closed in a forked process as well: its descriptor is its own copy, and closing it does not
    // touch the opener's.
    if (it->second.directory >= 0) ::close(it->second.directory);
    connections_.erase(it);
  }
}

rocksdb::TransactionDB* RocksDBConnectionManager::OpenDatabase(const std::string& path) {
  LogInfo("Opening RocksDB at: " + path);
  rocksdb::Options options;
  options.create_if_missing = true;
  options.max_open_files = -1;
  options.max_background_jobs = 8;
  options.max_background_compactions = 4;
  options.max_background_flushes = 2;
  options.allow_concurrent_memtable_write = true;
  options.enable_write_thread_adaptive_yield = true;
  options.write_buffer_size = 64 * kMiB;
  // One 64 MiB buffer can take writes while the other is flushed; when both are full, writes wait
  // for the flush.
  options.max_write_buffer_number = 2;
  options.min_write_buffer_number_to_merge = 1;
  options.compression = rocksdb::kNoCompression;
  options.target_file_size_base = 128 * kMiB;
  options.max_bytes_for_level_base = 512 * kMiB;
  options.level0_slowdown_writes_trigger = 20;
  options.level0_stop_writes_trigger = 36;
  // Leaves filters out of the last level to save memory; the price is that a lookup of an absent
  // key may have to read a data block there.
  options.optimize_filters_for_hits = true;
  // The first 8 bytes of an item key are its key space: scans seek on them.
  options.prefix_extractor.reset(rocksdb::NewFixedPrefixTransform(8));

  // Made by the first open and reused by later ones, so the 128 MiB are a budget for all databases
  // together and not for each. The limit is not strict: blocks in use may push the cache past it.
  if (!block_cache_) {
    rocksdb::LRUCacheOptions cache_options;
    cache_options.capacity = 128 * kMiB;
    cache_options.num_shard_bits = -1;
    cache_options.strict_capacity_limit = false;
    cache_options.high_pri_pool_ratio = 0.5;
    cache_options.low_pri_pool_ratio = 0.0;
    cache_options.memory_allocator = nullptr;
    cache_options.use_adaptive_mutex = false;
    cache_options.metadata_charge_policy = rocksdb::kFullChargeCacheMetadata;
    block_cache_ = rocksdb::NewLRUCache(cache_options);
  }
  rocksdb::BlockBasedTableOptions table_options;
  table_options.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  table_options.block_cache = block_cache_;
  // Index and filter blocks are charged to the shared cache instead of growing outside it. Their
  // high priority, with the pool ratio of 0.5 above, keeps up to 64 MiB for them against eviction
  // by data blocks.
  table_options.cache_index_and_filter_blocks = true;
  table_options.cache_index_and_filter_blocks_with_high_priority = true;
  table_options.pin_l0_filter_and_index_blocks_in_cache = true;
  options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table_options));

  rocksdb::TransactionDB* database = nullptr;
  const rocksdb::Status status =
      rocksdb::TransactionDB::Open(options, rocksdb::TransactionDBOptions(), path, &database);
  if (!status.ok()) {
    LogStore(zelvor::LogLevel::CRITICAL, "Failed to open RocksDB at " + path + ": " + status.ToString());
    throw std::runtime_error("Failed to open RocksDB: " + status.ToString());
  }
  LogInfo("RocksDB TransactionDB initialized at: " + path);
  return database;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
