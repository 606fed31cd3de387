// PostgresKeystore: the store of location "postgres", one role of index data in one table of
// a PostgreSQL database, over one libpq connection opened by the constructor.
//
// Stored format (see postgres_tables.h for the two layouts):
//   data row   = (key: item key as unsigned decimal text, value: the caller's bytes,
//                 index_name: the index tag), where the index tag is
//                 KeySpaceId(index id, role) & (2^63 - 1), so it fits a bigint
//   map        = the row under the map key; version = the row under the version key holding
//                the version as 8 little-endian bytes (absent: version 0)
//   config row = (index_name: the item name, config: the caller's bytes); role config only
// Stores of several data roles may share one table: their index tags differ.
//
// Thread rules: any number of threads may call one object; a per-object mutex serialises the
// connection, so calls on one object run one at a time. Objects never share a connection.
// An object carried into a process forked from its opener opens a session of its own there at
// its first use, and destroying it there leaves the opener's session open.
// PushMapImpl takes the transaction-level advisory lock 42 of the database (every map push
// of every store and process on that database waits for it, at most 3 s).
//
// Differences from the Keystore contract:
//  - a variable push skips empty values (the key keeps what it held); a fixed-row read of a
//    stored value of another length copies its first min(length, value size) bytes;
//  - config items can only be pushed and deleted on a store of role config;
//  - a failed map push (lock time-out, failed statement) returns false like a version
//    mismatch; every other failed statement throws std::runtime_error with the operation's
//    prefix and libpq's text. The connection is never reopened;
//  - every push (items, map, config) refuses a value longer than kMaxPgValueBytes
//    (postgres_result.h) with std::invalid_argument before sending anything.
#pragma once

#include <libpq-fe.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace zelvor_encrypted_index::internal::backing_store {

class PostgresKeystore final : public Keystore {
 public:
  // Needs config.table_name (see sql_table_name.h) and config.connection_string (a libpq
  // connection string, keyword/value or URI form; connected as postgres_connect.h says, so
  // within 10 s unless it sets connect_timeout). Creates the table when missing and checks
  // the layout of an existing one. Throws std::invalid_argument for a missing value or a
  // refused table name, std::runtime_error "Postgres connection error: " + libpq text (also
  // logged at CRITICAL) and the table and statement failures of postgres_tables.h.
  PostgresKeystore(DBConfig config, BackingStoreType role);
  ~PostgresKeystore() override;

  // Server, database and table (by its object id, so every spelling of one table names one
  // place): items of one index in two tables or on two servers never share a RAM cache, and
  // two objects on one table always do.
  [[nodiscard]] std::string CachePlace() const override { return cache_place_; }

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
  [[nodiscard]] Location GetLocation() const override { return Location::Postgres; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }

  // The index_name value of the rows of `index_id` in this store's role, as decimal text.
  [[nodiscard]] std::string IndexTag(uint64_t index_id) const;

 private:
  // One multi-row upsert per group of at most 1,000 entries, all in one transaction; rolls
  // back and throws "Error executing Batch Push. Rolling back transaction." on failure.
  // Entries are (key, pointer, length); the caller has removed duplicate keys.
  struct Entry {
    uint64_t key;
    const uint8_t* data;
    size_t length;
  };
  void PushEntries(uint64_t index_id, const std::vector<Entry>& entries);
  void RunTransactionCommand(const char* command, const char* failure_prefix);
  // Runs the batch SELECT of `keys` with raw-byte results and calls take(key, bytes, length)
  // for every row; throws "Batch get failed: " + libpq text.
  template <typename Take>
  void SelectKeys(uint64_t index_id, const std::vector<uint64_t>& keys, Take&& take);
  bool RunMapTransaction(uint64_t index_id, uint64_t map_key, const uint8_t* data, size_t length,
                         uint64_t version_key, uint64_t expected_version);
  // "'k1', 'k2', ..." for an IN list, in order, repetitions kept.
  static std::string QuotedKeyList(const std::vector<uint64_t>& keys);
  // A new session over the connection string; throws "Postgres connection error: " + libpq's
  // text when it does not open.
  [[nodiscard]] PGconn* OpenSession() const;
  // Prepares the item upsert on `conn` (stores of the item roles); throws "Failed to prepare
  // batch insert statement: " + libpq's text.
  void PrepareStatements(PGconn* conn) const;
  // Locks mutex_ for one use of conn_, first giving a process forked from the opener a session
  // of its own.
  [[nodiscard]] std::unique_lock<std::mutex> LockOwnConnection();

  ValueSizeTable value_sizes_;
  std::string connection_string_;
  PGconn* conn_ = nullptr;
  pid_t opened_by_ = ::getpid();  // the process that opened conn_
  std::string table_;
  std::string cache_place_;
  BackingStoreType role_;
  std::mutex mutex_;  // guards every use of conn_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
