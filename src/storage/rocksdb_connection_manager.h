// RocksDBConnectionManager: the process-wide registry of open RocksDB databases.
//
// It opens the database of a directory once (as a TransactionDB with the options of this
// system, OpenDatabase), hands the same handle to every holder, counts the holders and
// closes the database when the last one releases it. It owns the one block cache that
// every database of the process shares.
//
// Databases are keyed by their canonical path (symbolic links, "." and ".." resolved,
// repeated separators removed), so two spellings of one directory share one handle: RocksDB
// must never have one directory open twice (inside one process it does not notice, and two
// instances lose each other's writes). A path that names the directory of an open database
// under another key (the directory was renamed while open) gets that database and its key.
// A handle is handed out again only while its path still names the directory it was opened
// in: a directory removed (or replaced) while open holds none of what the old handle writes,
// so a get of its path fails until every holder of the old handle has released it.
//
// Thread rules: mutex_ serialises GetConnection, GetOpenConnection and ReleaseConnection, so
// a slow open (replaying a long write-ahead log) makes every other call wait. Handles are used
// outside the mutex; RocksDB handles are thread-safe.
//
// Forked processes: a process forked from the one that opened a database (the opener) holds a
// copy of its handle that shares the database's files but neither its threads nor its file
// lock. The copy may read what was stored before the fork; writes through it would land in
// the write-ahead log out of step with the opener's, so stores refuse them (Held::opened_by),
// and its last release leaves the handle alone, since closing it cuts the log back to the
// length the copy knew while the opener goes on writing to it.
//
// Lifetime: Instance() is made on first use and never destroyed, so a database still held at
// process exit (say by an object a Python daemon thread keeps) is left open, never closed
// under RocksDB statics already destroyed; its write-ahead log holds every write. Stores
// destroyed by static destructors release through Release() as at any other time.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace rocksdb {
class Cache;
class TransactionDB;
}  // namespace rocksdb

namespace zelvor_encrypted_index::internal::backing_store {

class RocksDBConnectionManager {
 public:
  static RocksDBConnectionManager& Instance();

  // ReleaseConnection on the manager.
  static void Release(const std::string& path);

  RocksDBConnectionManager(const RocksDBConnectionManager&) = delete;
  RocksDBConnectionManager& operator=(const RocksDBConnectionManager&) = delete;

  // A database handed to one more holder, and the key it is held under: the holder releases
  // and names the database by that key, which differs from the canonical path of the path
  // asked for when the directory was renamed while open.
  struct Held {
    rocksdb::TransactionDB* database = nullptr;  // null: nothing was handed out
    std::string key;
    pid_t opened_by = 0;  // the process that opened the database: the only one that may write
  };

  // The shared handle of the database in `path`, opened on first use; one more holder.
  // Open failures log CRITICAL and throw std::runtime_error "Failed to open RocksDB: " + status;
  // so does a path whose open database's directory was removed or replaced since.
  [[nodiscard]] Held GetConnection(const std::string& path);
  // The handle when the database of the directory `path` names is already open (one more
  // holder), else a null database.
  [[nodiscard]] Held GetOpenConnection(const std::string& path);
  // One holder less; the last release closes the database. `path` is a key handed out in a
  // Held (matched as it is) or any spelling of an open database's directory. Unknown paths
  // log a WARNING.
  void ReleaseConnection(const std::string& path);

  // The text every spelling of `path` shares (absolute, symbolic links resolved, no trailing
  // slash): the key of a database here and of its RAM cache.
  [[nodiscard]] static std::string CanonicalKey(const std::string& path);

 private:
  struct ConnectionEntry {
    rocksdb::TransactionDB* database = nullptr;  // owned; deleted with the entry
    size_t reference_count = 0;
    // The directory the database was opened in, held open (owned; closed with the entry) so
    // that its inode is never reused by a directory made in its place; -1 when it could not
    // be opened, and then the path is trusted.
    int directory = -1;
    pid_t opened_by = 0;
  };

  using Connections = std::unordered_map<std::string, ConnectionEntry>;

  RocksDBConnectionManager() = default;
  // Whether `path` still names the directory open as `directory`.
  static bool StillNames(const std::string& path, int directory);
  // REQUIRES: mutex_ held. The entry whose database is in the directory `key` names now,
  // under `key` or under the key of a name the directory had when it was opened; end() when
  // that directory has no open database.
  Connections::iterator FindOpenDirectory(const std::string& key);
  // REQUIRES: mutex_ held.
  rocksdb::TransactionDB* OpenDatabase(const std::string& path);

  std::mutex mutex_;
  Connections connections_;  // by canonical path at the open; guarded by mutex_
  std::shared_ptr<rocksdb::Cache> block_cache_;  // made by the first open; guarded by mutex_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
