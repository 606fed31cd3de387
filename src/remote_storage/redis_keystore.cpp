/*
 * Keeps the items of one index role in Redis hashes and sends every command over one connection.
 * Operations that talk to the server take LockOwnConnection first and hold the lock until their
 * last reply is read, because Redis answers in request order and a second thread could otherwise
 * take the wrong reply. Single commands and batch reads pass their reply through Expect, which
 * turns a missing or error reply into an exception; batch pushes queue their HSETs and then read
 * all the replies. The row size for fixed-row pushes and reads comes from a table in this object,
 * filled through SetValueSizeImpl.
 */
#include "remote_storage/redis_keystore.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/byte_order.h"
#include "remote_storage/redis_connection_string.h"
#include "storage/batch_checks.h"
#include "storage/byte_rows.h"
#include "storage/parallel_for.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Refusals log the counts and sizes they found.
constexpr BatchPushTexts kFixedRowTexts{kKeyCountMismatch, CountDetail::KeysAndBatchSize, true, WidthDetail::Sizes};
constexpr BatchPushTexts kVariableTexts{kKeyCountMismatch, CountDetail::KeysAndBatchSize};

constexpr size_t kSerialCopyLimit = 100;

// Fixed-width binary form of hash keys and item fields, the same on every host. 515 is 0x0203 and
// becomes the bytes 03 02 00 00 00 00 00 00. The length 8 is given explicitly because a C string
// would end at the first zero byte.
std::string EightBytes(uint64_t value) {
  uint8_t bytes[8];
  zelvor::StoreLittleEndian64(value, bytes);
  return std::string(reinterpret_cast<const char*>(bytes), 8);
}

}  // namespace

// All settings are parsed and checked before the first network step, so a configuration error
// opens no connection. Connect has to come last: it reads host_, port_, db_ and tls_, both here
// and again after a fork.
RedisKeystore::RedisKeystore(DBConfig config, const BackingStoreType& role) : role_(role) {
  if (!config.connection_string || !config.table_name) {
    throw std::invalid_argument("Invalid DBConfig: missing db_connection_string or table_name.");
  }
  table_ = *config.table_name;
  const RedisParams params = ParseConnectionString(*config.connection_string);
  ValidateConnectionParams(params);
  host_ = params.at("host");
  port_ = PortNumber(params.at("port"));
  db_ = LenientInt(params.at("db"));
  cache_place_ = "redis://" + host_ + ":" + std::to_string(port_) + "/" + std::to_string(db_);
  if (WantsTls(params)) {
    tls_ = StoreTlsSettings(params);
    if (!tls_->verify_peer) {
      LogWarning("TLS to Redis at " + host_ + ":" + std::to_string(port_) +
                 " does not verify the server's certificate: give ca_cert, ca_path or ssl_verify to verify it");
    }
  }
  conn_ = Connect();
}

// Builds the session in a local pointer, so a failure at any step frees the half-made connection
// and leaves conn_ as it was. TLS starts before SELECT so that no command travels in clear text
// when TLS is asked for.
std::unique_ptr<RedisConnection> RedisKeystore::Connect() const {
  std::unique_ptr<RedisConnection> conn;
  try {
    conn = std::make_unique<RedisConnection>(host_, port_, kRedisConnectLimit);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string("Failed to connect to Redis: ") + e.what());
  }
  if (tls_) {
    try {
      conn->StartTls(host_, *tls_);
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("SSL configuration failed: ") + e.what());
    }
  }
  // Redis keeps the chosen database per session, so each new connection has to select it again;
  // otherwise its commands would go to database 0.
  RedisReply selected = conn->Command("SELECT %d", db_);
  if (!selected || conn->HasError()) {
    throw std::runtime_error("Failed to select Redis database (db=" + std::to_string(db_) + "): " + conn->ErrorText());
  }
  // An error reply lands here too, and its text goes into the message.
  if (selected->type != REDIS_REPLY_STATUS || ReplyText(*selected) != "OK") {
    throw std::runtime_error("Failed to select Redis database: unexpected reply: " +
                             (selected->str != nullptr ? ReplyText(*selected) : std::string("null")));
  }
  if (!conn->Command("PING")) {
    LogStore(zelvor::LogLevel::CRITICAL, "PING command failed");
    throw std::runtime_error("Connection verification failed: PING command failed");
  }
  // Lifted last, so a silent server cannot hang the set-up, while later commands may take as long
  // as they need.
  conn->LiftTimeLimit();
  return conn;
}

// The caller owns the connection for as long as the returned lock lives. Private helpers that use
// conn_ rely on their caller's lock and must not call this again, because one thread may not lock
// a std::mutex twice.
std::unique_lock<std::mutex> RedisKeystore::LockOwnConnection() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (connected_in_ != ::getpid()) {
    // A process forked from the one that connected holds a copy of its socket: the commands of
    // both would go out on one session and each could read the other's replies. Closing the
    // copy leaves the other process's session open (no TLS close is sent).
    conn_.reset();
    // The process id is updated only after Connect returns. If Connect throws, conn_ stays empty
    // and the id stays old, so the next operation tries to connect again instead of using a null
    // pointer.
    conn_ = Connect();
    connected_in_ = ::getpid();
  }
  return lock;
}

// Slot 10 gives the text "10" here, but the byte 0a and seven zero bytes in ItemHashKey, so the
// map and the items of one slot land in separate hashes.
std::string RedisKeystore::GetEffectiveHashName(const uint64_t& index_id) const {
  return std::to_string(KeySpaceId(index_id, role_));
}

std::string RedisKeystore::ItemHashKey(const uint64_t& index_id) const { return EightBytes(KeySpaceId(index_id, role_)); }

// Takes the reply and returns it, so a call can be wrapped in place. The null test comes first
// because the type is read next. A nil reply passes, so callers deal with missing items
// themselves.
RedisReply RedisKeystore::Expect(RedisReply reply, const std::string& failure, const char* command) {
  if (!reply || conn_->HasError()) FailOperation(failure);
  if (reply->type == REDIS_REPLY_ERROR) FailOperation(std::string("Redis ") + command + " error: " + ReplyText(*reply));
  return reply;
}

void RedisKeystore::CheckValueLength(size_t length) {
  // A longer bulk string makes the server answer with a protocol error and close the
  // connection, which this store never reopens; the push would fail with a reset connection.
  if (length > kMaxRedisValueBytes) {
    throw std::invalid_argument("Value of " + std::to_string(length) + " bytes is larger than the " +
                                std::to_string(kMaxRedisValueBytes) + " bytes Redis takes in one value");
  }
}

// Queues one HSET without waiting for its answer. Each queued command owes one reply, which
// ExecuteRedisPushCommands reads. %b takes a pointer and a length, so zero bytes in the hash name,
// field or value survive.
void RedisKeystore::QueueRedisPushCommand(const std::string& hash, const uint64_t& key, const uint8_t* data,
                                          size_t length) {
  const std::string field = EightBytes(key);
  if (conn_->AppendCommand("HSET %b %b %b", hash.data(), hash.size(), field.data(), field.size(), data, length) !=
      REDIS_OK) {
    FailOperation("Failed to queue HSET command");
  }
}

// The count must equal the number of commands queued and not yet answered. Too low a count would
// leave replies for the next operation to read; too high a count would wait for replies that never
// come.
void RedisKeystore::ExecuteRedisPushCommands(size_t count) {
  for (size_t i = 1; i <= count; ++i) {
    RedisReply reply;
    std::string failure;
    if (conn_->GetReply(reply) != REDIS_OK || !reply) {
      LogError("HSET command failed in batch execution at command " + std::to_string(i) + " of " +
               std::to_string(count));
      // Taken before the draining below, which uses the same connection and could change its error
      // text.
      failure = conn_->ErrorText();
    } else if (reply->type == REDIS_REPLY_ERROR) {
      failure = ReplyText(*reply);
      LogError("Redis error in batch execution: " + failure);
    } else {
      continue;
    }
    // The replies of the later commands are still on their way: read them so the next
    // command of this connection gets its own reply.
    if (i < count) {
      LogWarning("Cleaning up " + std::to_string(count - i) + " remaining pipeline commands after error");
      // With count 5 and a failure at i = 3, rest runs over 3 and 4, so the replies of commands 4
      // and 5 are read and dropped before the exception.
      for (size_t rest = i; rest < count; ++rest) {
        RedisReply ignored;
        conn_->GetReply(ignored);
      }
    }
    throw std::runtime_error("HSET command failed in batch execution: " + failure);
  }
}

// The checks run before the first HSET is queued, so a refused batch writes nothing. One length
// check is enough because each row is sent with the same value_size.
void RedisKeystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                       const Array2D<unsigned char>& values) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing " + std::to_string(keys.size()) + " items to Redis");
  const size_t value_size = value_sizes_.Get(KeySpaceId(index_id, role_));
  CheckRowBatch(keys.size(), values, value_size, "BatchPushItems", kFixedRowTexts);
  CheckValueLength(value_size);
  const std::string hash = ItemHashKey(index_id);
  try {
    for (size_t i = 0; i < keys.size(); ++i) QueueRedisPushCommand(hash, keys[i], values.row(i), value_size);
    ExecuteRedisPushCommands(keys.size());
  } catch (...) {
    // Replies still owed to this batch would otherwise be taken by the next operation on the
    // connection.
    conn_->DiscardUnanswered();
    throw;
  }
  LogInfo("Items successfully pushed to Redis");
}

// All values are measured before any is queued, so a single oversized value refuses the whole
// batch.
void RedisKeystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                          const std::vector<std::vector<uint8_t>>& values) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing variable " + std::to_string(keys.size()) + " items to Redis");
  CheckBatchCounts(keys.size(), values.size(), "BatchPushVariable", kVariableTexts);
  for (const std::vector<uint8_t>& value : values) CheckValueLength(value.size());
  const std::string hash = ItemHashKey(index_id);
  // Counts the HSETs really queued, not the keys. Values of 3, 0 and 5 bytes queue two commands,
  // so two replies are read; waiting for keys.size() replies would block on a third that is never
  // sent.
  size_t queued = 0;
  try {
    for (size_t i = 0; i < keys.size(); ++i) {
      // Skipping is not deleting: a value stored earlier under this key stays.
      if (values[i].empty()) continue;
      QueueRedisPushCommand(hash, keys[i], values[i].data(), values[i].size());
      ++queued;
    }
    if (queued > 0) ExecuteRedisPushCommands(queued);
  } catch (...) {
    conn_->DiscardUnanswered();
    throw;
  }
  if (queued == 0) LogInfo("No non-empty values to push to Redis");
  LogInfo("Items successfully pushed to Redis");
}

// HSET replaces an existing field, so pushing a key again keeps the last value. The length is
// neither compared with the index's row size nor skipped when it is zero, unlike in the batch
// pushes.
void RedisKeystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing item to Redis");
  CheckValueLength(length);
  const std::string hash = ItemHashKey(index_id), field = EightBytes(key);
  Expect(conn_->Command("HSET %b %b %b", hash.data(), hash.size(), field.data(), field.size(), data, length),
         "HSET command failed", "HSET");
  LogInfo("Item successfully pushed to Redis");
}

// Makes one round trip per key. A failure stops the loop, and the deletions before it stay done. A
// key that is not stored is no error, as the number HDEL returns is not examined.
void RedisKeystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    LogWarning(kNoKeysForDeletion);
    return;
  }
  const std::string hash = ItemHashKey(index_id);
  for (uint64_t key : keys) {
    const std::string field = EightBytes(key);
    Expect(conn_->Command("HDEL %b %b", hash.data(), hash.size(), field.data(), field.size()), "HDEL command failed",
           "HDEL");
  }
  LogInfo("Items successfully deleted from Redis");
}

void RedisKeystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting item from Redis");
  const std::string hash = ItemHashKey(index_id), field = EightBytes(key);
  Expect(conn_->Command("HDEL %b %b", hash.data(), hash.size(), field.data(), field.size()), "HDEL command failed",
         "HDEL");
  LogInfo("Item successfully deleted from Redis");
}

// A missing key gives an empty array, not an exception. The row takes the length of the stored
// value, whatever row size is set for the index.
Array2D<unsigned char> RedisKeystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting item from Redis");
  const std::string hash = ItemHashKey(index_id), field = EightBytes(key);
  RedisReply reply = Expect(conn_->Command("HGET %b %b", hash.data(), hash.size(), field.data(), field.size()),
                            "HGET command failed", "HGET");
  Array2D<unsigned char> item;
  if (reply->type == REDIS_REPLY_STRING) item = OneRow(reply->str, reply->len);
  LogInfo("Item successfully retrieved from Redis");
  return item;
}

// Sends one HMGET for all keys. Redis answers in the order of the fields, with nil for missing
// ones, and both batch reads rely on this to match element i with keys[i]. The caller must hold
// the lock and pass at least one key, because HMGET without fields is an error.
RedisReply RedisKeystore::PrepareRedisGetCommand(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  const std::string hash = ItemHashKey(index_id);
  // argv keeps pointers into this buffer and into hash, so neither may be resized before
  // CommandArgv returns; that is why it gets its full size at once. Three keys take 24 bytes, the
  // third starts at offset 16, and argv has 5 entries.
  std::vector<uint8_t> fields(keys.size() * 8);
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(keys.size() + 2);
  lengths.reserve(keys.size() + 2);
  argv.push_back("HMGET");
  lengths.push_back(5);
  argv.push_back(hash.data());
  lengths.push_back(hash.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    zelvor::StoreLittleEndian64(keys[i], &fields[i * 8]);
    argv.push_back(reinterpret_cast<const char*>(&fields[i * 8]));
    lengths.push_back(8);
  }
  return Expect(conn_->CommandArgv(static_cast<int>(argv.size()), argv.data(), lengths.data()),
                "HMGET command failed", "HMGET");
}

Array2D<unsigned char> RedisKeystore::BatchGetItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting " + std::to_string(keys.size()) + " items from Redis");
  if (keys.empty()) {
    LogWarning(kNoKeysForRetrieval);
    return {};
  }
  const size_t value_size = value_sizes_.Get(KeySpaceId(index_id, role_));
  // Comes after the return for empty keys, so an empty request succeeds even when no row size is
  // set.
  if (value_size == 0) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  RedisReply reply = PrepareRedisGetCommand(index_id, keys);
  // The loop below indexes the elements by key position, so a shorter array would be read past its
  // end.
  if (reply->type != REDIS_REPLY_ARRAY || reply->elements != keys.size()) {
    FailOperation("Invalid reply structure from Redis HMGET");
  }
  // One row per key, whatever length was stored: a longer value is cut, a shorter one
  // leaves zeros, so a stray value never shifts the rows after it.
  Array2D<unsigned char> rows(keys.size(), value_size);
  for (size_t i = 0; i < keys.size(); ++i) {
    const redisReply* element = reply->element[i];
    // With a row size of 4, a stored value of 6 bytes gives its first 4, and one of 2 bytes is
    // followed by two zeros. A missing key leaves a row of zeros, which looks the same as stored
    // zeros.
    if (element->type == REDIS_REPLY_STRING) std::memcpy(rows.row(i), element->str, std::min(element->len, value_size));
  }
  LogInfo("Items successfully retrieved from Redis");
  return rows;
}

// Returns one entry per key; a missing key and a stored empty value both give an empty vector. The
// lock is taken outside the try block, so errors from connecting again after a fork keep their own
// text, while later ones are thrown again with the prefix below.
std::vector<std::vector<uint8_t>> RedisKeystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                      const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  try {
    if (keys.empty()) {
      LogWarning(kNoKeysForRetrieval);
      return {};
    }
    LogInfo("Getting " + std::to_string(keys.size()) + " items from Redis");
    std::vector<std::vector<uint8_t>> values(keys.size());
    RedisReply reply = PrepareRedisGetCommand(index_id, keys);
    if (reply->type != REDIS_REPLY_ARRAY) throw std::runtime_error("Invalid reply structure from Redis HMGET");
    const redisReply& array = *reply;
    // Each call writes only its own values[i], which exists already, and only reads the reply, so
    // the calls need no lock among themselves. The smaller of the two counts keeps i inside both
    // arrays.
    ParallelFor(std::min(keys.size(), array.elements), kSerialCopyLimit, [&](size_t i) {
      const redisReply* element = array.element[i];
      if (element->type == REDIS_REPLY_STRING) values[i].assign(element->str, element->str + element->len);
    });
    LogInfo("Items successfully retrieved from Redis");
    return values;
  } catch (const std::exception& e) {
    FailOperation(std::string("Exception in BatchGetVariable: ") + e.what());
  }
}

// Removes the item hash and then the map hash in two separate commands, so if the second fails the
// items are already gone. A missing hash only logs a warning, which makes a repeated delete
// harmless. The row size set for the index stays in value_sizes_.
void RedisKeystore::DeleteIndexImpl(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting index from Redis");
  const std::string items = ItemHashKey(index_id), map = GetEffectiveHashName(index_id);
  RedisReply reply = Expect(conn_->Command("DEL %b", items.data(), items.size()), "DEL command failed", "DEL");
  // DEL answers with the number of keys it removed. The log shows the decimal slot, since the
  // binary name is not readable text.
  if (reply->integer == 0) LogWarning("No index found with binary name " + map + " to delete.");
  reply = Expect(conn_->Command("DEL %s", map.c_str()), "DEL command failed", "DEL");
  if (reply->integer == 0) LogWarning("No index found with string name " + map + " to delete.");
  LogInfo("Index successfully deleted from Redis");
}

// HLEN counts fields, not bytes, and answers 0 for a missing hash.
size_t RedisKeystore::GetTotalSize(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  const std::string hash = ItemHashKey(index_id);
  RedisReply reply = Expect(conn_->Command("HLEN %b", hash.data(), hash.size()), "HLEN command failed", "HLEN");
  return reply->type == REDIS_REPLY_INTEGER ? static_cast<size_t>(reply->integer) : 0;
}

// Redis promises no order for HKEYS, so callers must not expect sorted keys.
std::vector<uint64_t> RedisKeystore::GetAllKeys(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting all keys from Redis");
  const std::string hash = ItemHashKey(index_id);
  RedisReply reply = Expect(conn_->Command("HKEYS %b", hash.data(), hash.size()), "HKEYS command failed", "HKEYS");
  std::vector<uint64_t> keys;
  if (reply->type == REDIS_REPLY_ARRAY) {
    keys.reserve(reply->elements);
    for (size_t i = 0; i < reply->elements; ++i) {
      const redisReply* field = reply->element[i];
      // Reverses EightBytes. A field of any other length cannot be an item key and is left out, so
      // the list can be shorter than GetTotalSize says.
      if (field->type == REDIS_REPLY_STRING && field->len == 8) keys.push_back(zelvor::LoadLittleEndian64(field->str));
    }
  }
  LogInfo("Retrieved " + std::to_string(keys.size()) + " keys from Redis");
  return keys;
}

// Changes only this object's table and sends no command, so it does not take the connection lock.
// Another RedisKeystore on the same database does not see the size and needs its own call.
void RedisKeystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  value_sizes_.Set(KeySpaceId(index_id, role_), value_size);
}

size_t RedisKeystore::GetValueSizeImpl(const uint64_t& index_id) const {
  return value_sizes_.Get(KeySpaceId(index_id, role_));
}

}  // namespace zelvor_encrypted_index::internal::backing_store
