// RocksDBKeystore: the store of location "rocksdb", one role of index data in one local
// RocksDB database, the directory <base>/<role name> (base: the DBConfig's connection string,
// or DefaultDataDirectory()). The connection manager shares one handle per directory.
//
// Stored format (integers little-endian; see CreateKey and CreateConfigKey):
//   item key    = key-space id (8 bytes) || item key (8 bytes); value = the caller's bytes
//   map         = the item under the map key; version = the item under the version key,
//                 exactly 8 bytes
//   config key  = "config:" || name bytes (no terminator); value = the caller's bytes
// Example: index id 7, role 3 (vectors), item 258 -> 0A 00 00 00 00 00 00 00 02 01 00 ...
// Item keys of one key space are contiguous in RocksDB's bytewise order, sorted by the
// little-endian bytes of the item key (not numerically).
//
// Thread rules: any number of threads may use one object and the objects sharing its
// database. PushMapImpl is a pessimistic transaction (the version key is locked until
// commit), so two pushes of one key space run one after the other; a push that waits longer
// than the database's lock time-out (1 s) fails. GetMapImpl takes no snapshot.
//
// Differences from the Keystore contract: a variable push skips empty values (the key keeps
// what it held). In a process forked from the one that opened the database every write fails
// ("... may only be read in a forked process"); reads see what was stored before the fork.
// Failures carry "Exception in <operation>: " and the RocksDB status text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace rocksdb {
class TransactionDB;
}  // namespace rocksdb

namespace zelvor_encrypted_index::internal::backing_store {

class RocksDBKeystore final : public Keystore {
 public:
  // Creates the directory when missing and opens (or shares) its database. Throws
  // std::runtime_error "Unknown BackingStoreType" for roles outside 0..5, the HOME text of
  // DefaultDataDirectory, std::filesystem::filesystem_error when the directory cannot be
  // made, and the open failure of the connection manager (logged at CRITICAL).
  RocksDBKeystore(DBConfig& config, const BackingStoreType& role);
  // Releases the shared database; the RAM cache is not touched.
  ~RocksDBKeystore() override;

  // $HOME/.dadirire/data. Throws std::runtime_error when HOME is not set.
  [[nodiscard]] static std::string DefaultDataDirectory();
  // The directory name of a role ("index", "config", "contents", "vectors", "metadata", "id").
  [[nodiscard]] static std::string RoleDirectoryName(BackingStoreType role);

  [[nodiscard]] std::string CreateKey(const uint64_t& index_id, const uint64_t& key) const;
  [[nodiscard]] std::string CreateConfigKey(const std::string& name) const;
  [[nodiscard]] const std::string& database_path() const { return path_; }

  void BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                          const Array2D<unsigned char>& values) override;
  void BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) override;
  [[nodiscard]] bool PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                                 const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] Array2D<unsigned char> GetItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] MapAndVersion GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                         const uint64_t& version_key) override;
  [[nodiscard]] Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index_id,
                                                         const std::vector<uint64_t>& keys) override;
  [[nodiscard]] std::vector<std::vector<uint8_t>> BatchGetVariableImpl(const uint64_t& index_id,
                                                                       const std::vector<uint64_t>& keys) override;
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) override;
  [[nodiscard]] Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  [[nodiscard]] bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItem(const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index_id) override;
  [[nodiscard]] size_t GetTotalSize(const uint64_t& index_id) override;
  [[nodiscard]] std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) override;
  void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) override;
  [[nodiscard]] size_t GetValueSizeImpl(const uint64_t& index_id) const override;
  [[nodiscard]] Location GetLocation() const override { return Location::RocksDB; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }
  // The database's canonical path, as the connection manager keyed it at the open.
  [[nodiscard]] std::string CachePlace() const override;

 private:
  // Refuses a write from a process forked from the one that opened the database (see
  // RocksDBConnectionManager).
  void RequireOpenedHere() const;
  // The 8-byte key-space prefix of every item key of `index_id`.
  std::string KeySpacePrefix(uint64_t index_id) const;
  std::vector<std::string> CreateKeys(uint64_t index_id, const std::vector<uint64_t>& keys) const;
  // Calls visit(key bytes) for every key of the key space in the database's order; throws
  // when the scan ends with an error status.
  template <typename Visitor>
  void ScanKeySpace(uint64_t index_id, Visitor&& visit);
  // Reads the values of `keys` with one MultiGet and calls take(i, value) for each one stored;
  // NotFound is skipped, any other failed status throws.
  template <typename Take>
  void MultiGetStored(uint64_t index_id, const std::vector<uint64_t>& keys, Take&& take);

  ValueSizeTable value_sizes_;
  std::string path_;  // <base>/<role directory>, as given
  // The key the manager handed this object's database out under (its canonical path when it
  // was opened): released and named by it, so a link in the base pointed elsewhere later never
  // reaches another database. Empty until the connection is held.
  std::string connection_key_;
  BackingStoreType role_;
  rocksdb::TransactionDB* db_ = nullptr;  // borrowed from the connection manager
  pid_t opened_by_ = 0;                   // the process that opened db_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
