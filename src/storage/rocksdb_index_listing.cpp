/*
 * Finds the complete indexes of a RocksDB location by walking its config database.
 * ListRocksDBIndexes works out the directory, returns early when no database is there, and picks a
 * handle: the shared one if this process has the database open, else a read-only one of its own.
 * ListIndexes then does the same work on either handle, so the choice does not affect the result.
 * A borrowed handle has to be released on every way out.
 */
#include "storage/rocksdb_index_listing.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/utilities/transaction_db.h>

#include <filesystem>
#include <memory>
#include <set>
#include <stdexcept>

#include "storage/rocksdb_connection_manager.h"
#include "storage/rocksdb_keystore.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::RocksDBConnectionManager;
using internal::backing_store::RocksDBKeystore;

// Has to stay equal to the prefix that RocksDBKeystore::CreateConfigKey puts before a name, or the
// walk finds nothing.
constexpr const char* kConfigKeyPrefix = "config:";
constexpr const char* kConfigSuffix = ".zei";
constexpr const char* kStateSuffix = ".zvs";

// The names of `db` with both configuration items readable, ascending.
std::vector<std::string> ListIndexes(rocksdb::DB& db) {
  const std::string prefix = kConfigKeyPrefix;
  // The sets give the ascending order and keep the two kinds of item apart until they are matched
  // by name.
  std::set<std::string> configured, stateful;
  rocksdb::ReadOptions walk_options;
  // The config keys are not key spaces of the prefix extractor: walk in total order.
  walk_options.total_order_seek = true;
  std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(walk_options));
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const std::string name = it->key().ToString().substr(prefix.size());
    if (name.size() <= 4) continue;  // ".zei" alone names no index
    // "config:docs.zei" has become "docs.zei" here and is stored as "docs"; "docs.zvs" puts the
    // same "docs" in the other set. Names with other endings are passed over.
    if (name.ends_with(kConfigSuffix)) {
      configured.insert(name.substr(0, name.size() - 4));
    } else if (name.ends_with(kStateSuffix)) {
      stateful.insert(name.substr(0, name.size() - 4));
    }
  }
  if (!it->status().ok()) throw std::runtime_error("Failed to list RocksDB indexes: " + it->status().ToString());
  std::vector<std::string> names;
  std::string value;
  for (const std::string& name : configured) {
    if (stateful.count(name) == 0) continue;
    // The walk proved that the keys exist; these reads prove that both values can be fetched. An
    // index that fails either read is left out without failing the listing.
    if (db.Get(rocksdb::ReadOptions(), prefix + name + kConfigSuffix, &value).ok() &&
        db.Get(rocksdb::ReadOptions(), prefix + name + kStateSuffix, &value).ok()) {
      names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> ListRocksDBIndexes(const zelvor::DBConfig& config) {
  const std::string base = config.connection_string && !config.connection_string->empty()
                               ? *config.connection_string
                               : RocksDBKeystore::DefaultDataDirectory();
  const std::string directory = base + "/" + RocksDBKeystore::RoleDirectoryName(BackingStoreType::Config);
  // CURRENT is a file that RocksDB keeps in each database directory, so a folder without it holds
  // no database to open.
  if (!std::filesystem::exists(std::filesystem::status(directory)) ||
      !std::filesystem::exists(std::filesystem::status(directory + "/CURRENT"))) {
    return {};
  }

  // A database this process holds open cannot also be opened read-only (RocksDB leaves
  // that undefined): read through the shared handle instead.
  const RocksDBConnectionManager::Held shared = RocksDBConnectionManager::Instance().GetOpenConnection(
      RocksDBConnectionManager::CanonicalKey(directory));
  // The borrowed handle counts as one holder. Without the release in both branches the count would
  // never reach zero and the database would stay open.
  if (shared.database != nullptr) {
    try {
      std::vector<std::string> names = ListIndexes(*shared.database);
      RocksDBConnectionManager::Release(shared.key);
      return names;
    } catch (...) {
      RocksDBConnectionManager::Release(shared.key);
      throw;
    }
  }

  rocksdb::DB* opened = nullptr;
  // A read-only open takes no database lock, so it also works while another process has the
  // database open for writing.
  const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), directory, &opened);
  if (!status.ok()) throw std::runtime_error("Failed to open RocksDB: " + status.ToString());
  const std::unique_ptr<rocksdb::DB> database(opened);  // closed before any failure leaves
  return ListIndexes(*database);
}

}  // namespace zelvor_encrypted_index
