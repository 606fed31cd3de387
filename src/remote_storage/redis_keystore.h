// RedisKeystore: the store of location "redis", one role of index data in a Redis database,
// over one connection (plain TCP or TLS) opened by the constructor.
//
// Stored format, per slot = KeySpaceId(index id, role):
//   item hash    key = slot as 8 little-endian bytes; field = item key as 8 little-endian
//                bytes; value = the caller's bytes
//   map hash     key = slot as decimal text; field <map key in decimal> = the map bytes,
//                field <version key in decimal> = the version as decimal text (absent: 0)
//   config hash  key = the table name; field = item name (any bytes); value = the item
// Example: index 7, role 3 (vectors), item 258: HSET "\x0a\0\0\0\0\0\0\0" "\x02\x01\0\0\0\0\0\0" <row>.
// Stores of any role keep config items (in the hash named by their table name).
//
// Connection string: see redis_connection_string.h. TLS verifies the server (chain and host
// name) when ca_cert or ca_path is given or ssl_verify is present and not "false"/"0";
// otherwise the connection is encrypted but unverified, and the constructor logs a WARNING.
//
// Thread rules: any number of threads may call one object; a per-object mutex is held from
// an operation's first command to its last reply, so calls on one object run one at a time.
// Objects never share a connection; a copy of the object in a forked process opens its own at
// its first command. The map compare-and-set is one server-side script, so
// it is atomic against every other client.
//
// Differences from the Keystore contract:
//  - the map and its version live in their own hash, not among the items: item counts, key
//    lists and item reads never see them;
//  - a variable push skips empty values; a fixed-row read of a stored value of another length
//    copies its first min(length, value size) bytes;
//  - a batch push is not a transaction: when one command fails, the others stay written;
//    one that throws while queueing its commands (e.g. std::bad_alloc) sends none of them;
//  - a map push the server refuses (e.g. the map hash holds another type) returns false like
//    a version mismatch. Every other error reply, and every lost connection, throws
//    std::runtime_error (the command's name and the server's text); nothing reconnects;
//  - every push (items, map, config) refuses a value longer than kMaxRedisValueBytes with
//    std::invalid_argument before sending anything: the server would drop the connection.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote_storage/redis_connection.h"
#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace zelvor_encrypted_index::internal::backing_store {

// The longest value Redis takes by default (its proto-max-bulk-len): 512 MiB.
inline constexpr size_t kMaxRedisValueBytes = size_t{512} << 20;

class RedisKeystore final : public Keystore {
 public:
  // Needs config.table_name (the config hash) and config.connection_string. Connects within
  // 5 s, starts TLS when asked, selects the database and pings it, waiting at most 5 s for
  // each read and write of these steps (later commands wait without limit). Throws
  // std::invalid_argument "Invalid DBConfig: missing db_connection_string or table_name.",
  // the connection-string errors of redis_connection_string.h, and std::runtime_error
  // "Failed to connect to Redis: ", "SSL configuration failed: ", "Failed to select Redis
  // database (db=<n>): ", "Failed to select Redis database: unexpected reply: ",
  // "Connection verification failed: PING command failed".
  RedisKeystore(DBConfig config, const BackingStoreType& role);
  ~RedisKeystore() override = default;

  // Server and database: items of one index on two servers never share a RAM cache. The
  // table names only the configuration hash, so it is not part of the place.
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
  [[nodiscard]] Location GetLocation() const override { return Location::Redis; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }

  // The map hash's key: the slot of `index_id` in decimal.
  [[nodiscard]] std::string GetEffectiveHashName(const uint64_t& index_id) const;
  // The item hash's key: the slot of `index_id` as 8 little-endian bytes.
  [[nodiscard]] std::string ItemHashKey(const uint64_t& index_id) const;

 private:
  // Throws std::invalid_argument for a value longer than kMaxRedisValueBytes.
  static void CheckValueLength(size_t length);
  void QueueRedisPushCommand(const std::string& hash, const uint64_t& key, const uint8_t* data, size_t length);
  // Reads the replies of `count` queued HSETs; on the first failure drains the rest and throws.
  void ExecuteRedisPushCommands(size_t count);
  RedisReply PrepareRedisGetCommand(const uint64_t& index_id, const std::vector<uint64_t>& keys);
  // `reply` unless it is missing (logs and throws `failure`) or an error reply (throws
  // "Redis <command> error: <server text>").
  RedisReply Expect(RedisReply reply, const std::string& failure, const char* command);
  // A new connection to the server and database of the connection string, TLS as it asks,
  // checked with PING; throws the constructor's connection errors.
  [[nodiscard]] std::unique_ptr<RedisConnection> Connect() const;
  // Locks mutex_ for one command sequence on conn_, first giving a process forked from the
  // one that connected a connection of its own.
  [[nodiscard]] std::unique_lock<std::mutex> LockOwnConnection();

  ValueSizeTable value_sizes_;
  std::string host_;
  int port_ = 0;
  int db_ = 0;
  std::optional<RedisTlsSettings> tls_;
  std::unique_ptr<RedisConnection> conn_;
  pid_t connected_in_ = ::getpid();  // the process conn_ was opened in
  std::string table_;
  std::string cache_place_;
  BackingStoreType role_;
  std::mutex mutex_;  // held around every command sequence on conn_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
