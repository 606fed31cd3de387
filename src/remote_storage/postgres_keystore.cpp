/*
 * Stores byte values in one PostgreSQL table, each row identified by a key and an index tag, over
 * a single libpq connection. After construction, every operation that talks to the server first
 * calls LockOwnConnection, which serializes use of the connection and gives a forked process its
 * own session. Batch pushes merge repeated keys and hand the rest to PushEntries, which writes
 * them in one transaction. Batch reads go through SelectKeys and place the rows found at the
 * positions of the request. Fixed-size pushes and reads depend on the value size recorded earlier
 * for the same index and role.
 */
#include "remote_storage/postgres_keystore.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "remote_storage/postgres_connect.h"
#include "remote_storage/postgres_result.h"
#include "remote_storage/postgres_tables.h"
#include "remote_storage/sql_table_name.h"
#include "storage/batch_checks.h"
#include "storage/byte_rows.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Each row takes three parameters, so a full statement has 3,000, well under the 65,535 that the
// PostgreSQL protocol allows in one statement.
constexpr size_t kRowsPerInsert = 1000;
constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;
constexpr const char* kBatchPushFailed = "Error executing Batch Push. Rolling back transaction.";
// Refusals of fixed-row pushes log the counts and sizes they found.
constexpr BatchPushTexts kFixedRowTexts{kKeyCountMismatch, CountDetail::KeysAndBatchSize, true,
                                        WidthDetail::SizesInParentheses};
constexpr BatchPushTexts kVariableTexts{"Mismatch between number of keys and values", CountDetail::None};
// libpq sends a null pointer as SQL NULL; an empty value must arrive as an empty bytea.
constexpr char kEmptyValue[1] = {0};

// Reads decimal digits up to the first other character and needs no terminating null. Text that
// does not start with a digit, or a number beyond 64 bits, gives 0. SelectKeys passes keys fetched
// in binary format, which works only for a text column, whose binary form is its characters.
uint64_t ParseKey(const char* text, int length) {
  uint64_t key = 0;
  std::from_chars(text, text + length, key);
  return key;
}

// The column order fixes the order of the parameters: key, value, tag. PushItem and PushEntries
// fill their arrays in that order.
std::string UpsertPrefix(const std::string& table) { return "INSERT INTO " + table + " (key, value, index_name) VALUES "; }

// PostgreSQL refuses a statement whose ON CONFLICT DO UPDATE would touch the same row twice, so
// the rows of one INSERT must have distinct keys. The clause also needs a unique constraint or
// index on (key, index_name).
constexpr const char* kUpsertSuffix =
    " ON CONFLICT (key, index_name) DO UPDATE SET value = EXCLUDED.value, index_name = EXCLUDED.index_name;";

}  // namespace

// Connects and makes sure the table for this role exists, so a constructed store is ready for use.
// Missing settings and a refused table name are reported before any connection is opened.
PostgresKeystore::PostgresKeystore(DBConfig config, BackingStoreType role) : role_(role) {
  if (!config.connection_string || !config.table_name) {
    throw std::invalid_argument("Invalid DBConfig: missing db_connection_string or table_name.");
  }
  CheckSqlTableName(*config.table_name);
  connection_string_ = *config.connection_string;
  table_ = *config.table_name;
  conn_ = OpenSession();
  // The destructor does not run for an object whose constructor throws, so the connection has to
  // be closed here.
  try {
    if (role_ == BackingStoreType::Config) {
      EnsureConfigTableExists(conn_, table_);
    } else {
      EnsureKeystoreTableExists(conn_, table_);
      PrepareStatements(conn_);
    }
    cache_place_ = std::string("postgres://") + PQhost(conn_) + ":" + PQport(conn_) + "/" + PQdb(conn_) + "/" +
                   TableObjectId(conn_, table_);
  } catch (...) {
    PQfinish(conn_);
    conn_ = nullptr;
    throw;
  }
}

PostgresKeystore::~PostgresKeystore() {
  // A copy of the object in a process forked from the opener shares the opener's socket:
  // closing would tell the server that the session ends, which ends the opener's session (a
  // store never reconnects). The copy only forgets the connection.
  if (conn_ != nullptr && ::getpid() == opened_by_) PQfinish(conn_);
}

// The caller owns the returned connection. It is not stored in conn_ here, so LockOwnConnection
// can finish preparing a new session before publishing it.
PGconn* PostgresKeystore::OpenSession() const {
  PGconn* conn = ConnectPostgres(connection_string_);
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text is copied first because libpq keeps the message inside the connection that PQfinish
    // frees.
    const std::string text = PgErrorText(conn);
    PQfinish(conn);
    LogStore(zelvor::LogLevel::CRITICAL, "Postgres connection error: " + text);
    throw std::runtime_error("Postgres connection error: " + text);
  }
  return conn;
}

// A prepared statement belongs to one server session, so a session opened after a fork has to go
// through this again.
void PostgresKeystore::PrepareStatements(PGconn* conn) const {
  const std::string sql = UpsertPrefix(table_) + "($1, $2, $3)" + kUpsertSuffix;
  PgResult prepared(PQprepare(conn, "batch_insert_stmt", sql.c_str(), 3, nullptr));
  if (!HasStatus(prepared, PGRES_COMMAND_OK)) {
    FailOperation("Failed to prepare batch insert statement: " + PgErrorText(conn));
  }
}

// The caller must keep the returned lock until it has finished with conn_ and with the results it
// reads; dropping it earlier would let another thread send a statement on the same connection.
std::unique_lock<std::mutex> PostgresKeystore::LockOwnConnection() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (opened_by_ != ::getpid()) {
    // A process forked from the opener holds a copy of its session: the statements of both
    // would go out on one socket and each could read the other's results. The copy is left
    // unclosed (closing would end the opener's session) and this process opens its own.
    conn_ = nullptr;
    PGconn* own = OpenSession();
    if (role_ != BackingStoreType::Config) {
      try {
        PrepareStatements(own);
      } catch (...) {
        PQfinish(own);
        throw;
      }
    }
    // Recorded only when the session is ready. If opening or preparing fails, opened_by_ still
    // names the other process, so the next call tries again.
    conn_ = own;
    opened_by_ = ::getpid();
  }
  return lock;
}

// Clearing the top bit keeps the number within a signed 64-bit bigint: a key space id of
// 0x8000000000000005 becomes "5". The result is digits only, so it can be joined into SQL without
// quotes. The role is part of the key space id, so the same index id is looked up by role.
std::string PostgresKeystore::IndexTag(uint64_t index_id) const {
  return std::to_string(KeySpaceId(index_id, role_) & 0x7fffffffffffffffULL);
}

// Keys 7 and 42 give '7', '42'. Only digits go between the quotes, so nothing needs escaping. No
// keys give an empty text, and IN () is a syntax error in PostgreSQL, which is why the callers
// return early for an empty request.
std::string PostgresKeystore::QuotedKeyList(const std::vector<uint64_t>& keys) {
  std::string list;
  // The longest key has 20 digits; two quotes and the separator make 24 characters.
  list.reserve(keys.size() * 24);
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) list += ", ";
    list += '\'';
    list += std::to_string(keys[i]);
    list += '\'';
  }
  return list;
}

// For commands that return no rows. The failure text is read from the connection at once, before
// another command can replace it.
void PostgresKeystore::RunTransactionCommand(const char* command, const char* failure_prefix) {
  PgResult result(PQexec(conn_, command));
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation(failure_prefix + PgErrorText(conn_));
}

// Writes all entries or none. The caller must hold the connection lock, pass distinct keys, and
// keep the bytes the entries point to alive until this returns, since they are not copied here.
void PostgresKeystore::PushEntries(uint64_t index_id, const std::vector<Entry>& entries) {
  // Lengths are checked before BEGIN, so a refused one leaves no transaction open, and the
  // narrowing to int further down relies on this check.
  for (const Entry& entry : entries) PgValueLength(entry.length);
  // Outside the try block: when BEGIN fails there is nothing to roll back, and its own error
  // reaches the caller.
  RunTransactionCommand("BEGIN", "Postgres BEGIN transaction error: ");
  try {
    const std::string tag = IndexTag(index_id);
    const std::string prefix = UpsertPrefix(table_);
    std::vector<std::string> key_texts;
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    // 2,500 entries go out as statements of 1,000, 1,000 and 500 rows, all inside the same
    // transaction.
    for (size_t start = 0; start < entries.size(); start += kRowsPerInsert) {
      const size_t count = std::min(kRowsPerInsert, entries.size() - start);
      key_texts.clear();
      key_texts.reserve(count);  // the pointers below point into these strings
      values.clear();
      lengths.clear();
      formats.clear();
      std::string sql = prefix;
      for (size_t r = 0; r < count; ++r) {
        const Entry& entry = entries[start + r];
        if (r > 0) sql += ", ";
        // Row r uses three consecutive parameters: row 0 takes $1 to $3, row 1 takes $4 to $6, and
        // row 999 takes $2998 to $3000.
        sql += "($" + std::to_string(3 * r + 1) + ", $" + std::to_string(3 * r + 2) + ", $" +
               std::to_string(3 * r + 3) + ")";
        key_texts.push_back(std::to_string(entry.key));
        values.push_back(key_texts.back().c_str());
        // libpq ignores the length of a text parameter and reads up to its null, so 0 will do; the
        // binary value needs its real length.
        lengths.push_back(0);
        formats.push_back(kTextFormat);
        values.push_back(entry.length == 0 ? kEmptyValue : reinterpret_cast<const char*>(entry.data));
        lengths.push_back(static_cast<int>(entry.length));
        formats.push_back(kBinaryFormat);
        values.push_back(tag.c_str());
        lengths.push_back(0);
        formats.push_back(kTextFormat);
      }
      sql += kUpsertSuffix;
      PgResult result(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                   lengths.data(), formats.data(), kTextFormat));
      if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation("Postgres query execution failed: " + PgErrorText(conn_));
    }
    RunTransactionCommand("COMMIT", "Postgres COMMIT transaction error: ");
  } catch (const std::exception&) {
    // Without the rollback the session would stay in the failed transaction and refuse later
    // statements. Its result is not checked, and the caller gets the general batch message in
    // place of the specific error caught here.
    PgResult rollback(PQexec(conn_, "ROLLBACK"));
    FailOperation(kBatchPushFailed);
  }
}

void PostgresKeystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                          const Array2D<unsigned char>& values) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  // The row width comes from the recorded size, not from the array, and the batch is checked
  // against it before any row pointer is formed.
  const size_t value_size = value_sizes_.Get(KeySpaceId(index_id, role_));
  CheckRowBatch(keys.size(), values, value_size, "BatchPushItems", kFixedRowTexts);
  std::vector<Entry> entries;
  entries.reserve(keys.size());
  std::unordered_map<uint64_t, size_t> position;  // key -> its entry; a later row replaces it
  position.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const Entry entry{keys[i], values.row(i), value_size};
    // Keys 5, 9, 5 give two entries: 5 pointing at row 2, and 9 at row 1. The last value wins, as
    // it would if the rows were written one by one.
    auto [it, inserted] = position.try_emplace(keys[i], entries.size());
    if (inserted) {
      entries.push_back(entry);
    } else {
      entries[it->second] = entry;
    }
  }
  PushEntries(index_id, entries);
  LogInfo("Items successfully pushed to Postgres");
}

void PostgresKeystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                             const std::vector<std::vector<uint8_t>>& values) {
  const auto lock = LockOwnConnection();
  LogInfo("Pushing " + std::to_string(keys.size()) + " items to Postgres");
  CheckBatchCounts(keys.size(), values.size(), "BatchPushVariable", kVariableTexts);
  std::vector<Entry> entries;
  entries.reserve(keys.size());
  std::unordered_map<uint64_t, size_t> position;
  position.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    // An empty value is skipped, not stored: what the table already holds for the key stays, and
    // an empty value after a non-empty one for the same key does not replace it. PushItem differs,
    // as it stores an empty value.
    if (values[i].empty()) continue;
    const Entry entry{keys[i], values[i].data(), values[i].size()};
    auto [it, inserted] = position.try_emplace(keys[i], entries.size());
    if (inserted) {
      entries.push_back(entry);
    } else {
      entries[it->second] = entry;
    }
  }
  // With nothing left to write, no transaction is started.
  if (entries.empty()) return;
  PushEntries(index_id, entries);
  LogInfo("Items successfully pushed to Postgres");
}

// A single statement is its own transaction in PostgreSQL, so no BEGIN or COMMIT is needed. An
// existing row with this key and tag is overwritten.
void PostgresKeystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) {
  const auto lock = LockOwnConnection();
  LogInfo("Postgres push_item key: " + std::to_string(key));
  const std::string sql = UpsertPrefix(table_) + "($1, $2, $3)" + kUpsertSuffix;
  const std::string key_text = std::to_string(key), tag = IndexTag(index_id);
  const char* values[3] = {key_text.c_str(), length == 0 ? kEmptyValue : reinterpret_cast<const char*>(data),
                           tag.c_str()};
  const int lengths[3] = {0, PgValueLength(length), 0};
  const int formats[3] = {kTextFormat, kBinaryFormat, kTextFormat};
  PgResult result(PQexecParams(conn_, sql.c_str(), 3, nullptr, values, lengths, formats, kTextFormat));
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation("Postgres put_item error: " + PgErrorText(conn_));
  LogInfo("Item successfully pushed to Postgres");
}

void PostgresKeystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) return;
  const std::string sql = "DELETE FROM " + table_ + " WHERE key IN (" + QuotedKeyList(keys) +
                          ") AND index_name = " + IndexTag(index_id) + ";";
  // Keys that are not in the table are no error: the statement succeeds and removes the rows that
  // do match.
  PgResult result(PQexec(conn_, sql.c_str()));
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation("Batch delete failed: " + PgErrorText(conn_));
  LogInfo("Items successfully deleted from Postgres");
}

void PostgresKeystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting item from Postgres with key: " + std::to_string(key));
  const std::string sql = "DELETE FROM " + table_ + " WHERE key = '" + std::to_string(key) +
                          "' AND index_name = " + IndexTag(index_id) + ";";
  PgResult result(PQexec(conn_, sql.c_str()));
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation("Delete Failed: " + PgErrorText(conn_));
  LogInfo("Item successfully deleted from Postgres");
}

Array2D<unsigned char> PostgresKeystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting item from Postgres");
  const std::string sql = "SELECT value FROM " + table_ + " WHERE key = $1 AND index_name = $2;";
  const std::string key_text = std::to_string(key), tag = IndexTag(index_id);
  const char* values[2] = {key_text.c_str(), tag.c_str()};
  // Binary results deliver the stored bytes directly; in text format a bytea would arrive as
  // escaped text. The null length and format arrays mean that both parameters are text.
  PgResult result(PQexecParams(conn_, sql.c_str(), 2, nullptr, values, nullptr, nullptr, kBinaryFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Failed to get item: " + PgErrorText(conn_));
  Array2D<unsigned char> item;
  // A key without a row is no error and gives the default-constructed array.
  if (PQntuples(result.get()) > 0) item = OneRow(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
  LogInfo("Item successfully retrieved from Postgres");
  return item;
}

// Calls take once for each row found, in the order the server returns them, and not at all for
// absent keys. The bytes belong to the query result and are gone when this returns, so take must
// copy what it keeps. Callers must hold the connection lock and pass at least one key.
template <typename Take>
void PostgresKeystore::SelectKeys(uint64_t index_id, const std::vector<uint64_t>& keys, Take&& take) {
  const std::string sql = "SELECT key, value FROM " + table_ + " WHERE key IN (" + QuotedKeyList(keys) +
                          ") AND index_name = " + IndexTag(index_id) + ";";
  // There are no parameters; PQexecParams is used because PQexec cannot ask for binary results.
  PgResult result(PQexecParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, kBinaryFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Batch get failed: " + PgErrorText(conn_));
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    take(ParseKey(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0)),
         reinterpret_cast<const uint8_t*>(PQgetvalue(result.get(), row, 1)),
         static_cast<size_t>(PQgetlength(result.get(), row, 1)));
  }
}

Array2D<unsigned char> PostgresKeystore::BatchGetItemsImpl(const uint64_t& index_id,
                                                           const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    LogWarning(kNoKeysForRetrieval);
    return {};
  }
  const size_t value_size = value_sizes_.Get(KeySpaceId(index_id, role_));
  // Without a width the result rows could not be laid out, so a size of 0 is refused before the
  // query.
  if (value_size == 0) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  std::unordered_map<uint64_t, size_t> row_of;  // first position of each key in the request
  row_of.reserve(keys.size());
  // try_emplace keeps the first position: keys 7, 3, 7 map 7 to row 0 and 3 to row 1. The server
  // returns one row for 7 however often it is listed, so row 2 is filled by the copy loop below.
  for (size_t i = 0; i < keys.size(); ++i) row_of.try_emplace(keys[i], i);
  Array2D<unsigned char> rows(keys.size(), value_size);
  SelectKeys(index_id, keys, [&](uint64_t key, const uint8_t* bytes, size_t length) {
    auto it = row_of.find(key);
    // The copy is bounded by both sizes: with a width of 16, a stored value of 20 bytes is cut to
    // 16, and one of 10 bytes fills only the first 10.
    if (it != row_of.end()) std::memcpy(rows.row(it->second), bytes, std::min(length, value_size));
  });
  // A key asked for twice gets its value at every position.
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t first = row_of.at(keys[i]);
    if (first != i) std::memcpy(rows.row(i), rows.row(first), value_size);
  }
  LogInfo("Items successfully retrieved from Postgres");
  return rows;
}

// Results follow the order of the request and each keeps its stored length. A key without a row
// leaves an empty vector, which looks the same as a stored empty value.
std::vector<std::vector<uint8_t>> PostgresKeystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                         const std::vector<uint64_t>& keys) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting " + std::to_string(keys.size()) + " items from Postgres");
  if (keys.empty()) {
    LogWarning(kNoKeysForRetrieval);
    return {};
  }
  std::unordered_map<uint64_t, size_t> row_of;
  row_of.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) row_of.try_emplace(keys[i], i);
  std::vector<std::vector<uint8_t>> values(keys.size());
  SelectKeys(index_id, keys, [&](uint64_t key, const uint8_t* bytes, size_t length) {
    auto it = row_of.find(key);
    if (it != row_of.end()) values[it->second].assign(bytes, bytes + length);
  });
  for (size_t i = 0; i < keys.size(); ++i) {
    const size_t first = row_of.at(keys[i]);
    // The first position was filled by the query, so later positions of the same key copy from it.
    if (first != i) values[i] = values[first];
  }
  LogInfo("Items successfully retrieved from Postgres");
  return values;
}

// Runs two separate deletes outside a transaction, so the first stands even if the second fails.
// Rows of the same index id under another role have another key space id and are not the target.
void PostgresKeystore::DeleteIndexImpl(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  LogInfo("Deleting index from Postgres");
  const std::string tag = IndexTag(index_id);
  const char* values[1] = {tag.c_str()};
  const std::string by_text = "DELETE FROM " + table_ + " WHERE index_name = $1;";
  PgResult first(PQexecParams(conn_, by_text.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat));
  if (!HasStatus(first, PGRES_COMMAND_OK)) {
    FailOperation("Failed to delete index (string representation): " + PgErrorText(conn_));
  }
  // Compares the column as a number; the tag fits because IndexTag keeps it in the bigint range. A
  // failure here, such as a value that cannot be cast, is only logged as a warning.
  const std::string by_number = "DELETE FROM " + table_ + " WHERE index_name::bigint = $1;";
  PgResult second(PQexecParams(conn_, by_number.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat));
  if (!HasStatus(second, PGRES_COMMAND_OK)) {
    LogWarning("Note: Failed to delete index numeric representation: " + PgErrorText(conn_));
  }
  LogInfo("Index successfully deleted from Postgres");
}

size_t PostgresKeystore::GetTotalSize(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  // The server does the counting, so no keys are transferred. PQexec returns text, which lets
  // ParseKey read the count as a decimal number.
  const std::string sql = "SELECT COUNT(*) FROM " + table_ + " WHERE index_name = " + IndexTag(index_id) + ";";
  PgResult result(PQexec(conn_, sql.c_str()));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Failed to count items: " + PgErrorText(conn_));
  if (PQntuples(result.get()) == 0) return 0;
  return ParseKey(PQgetvalue(result.get(), 0, 0), PQgetlength(result.get(), 0, 0));
}

std::vector<uint64_t> PostgresKeystore::GetAllKeys(const uint64_t& index_id) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting all keys from Postgres");
  // There is no ORDER BY, so callers cannot rely on the order of the keys. The whole result is
  // held in memory while the list is built.
  const std::string sql = "SELECT key FROM " + table_ + " WHERE index_name = $1;";
  const std::string tag = IndexTag(index_id);
  const char* values[1] = {tag.c_str()};
  PgResult result(PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Failed to get all keys: " + PgErrorText(conn_));
  std::vector<uint64_t> keys;
  keys.reserve(PQntuples(result.get()));
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    keys.push_back(ParseKey(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0)));
  }
  LogInfo("Retrieved " + std::to_string(keys.size()) + " keys from Postgres");
  return keys;
}

// Sizes are kept under the full key space id, the one the fixed-size push and read use for their
// lookup, so this has to be called before them. It needs no connection and does not take the
// connection lock.
void PostgresKeystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  value_sizes_.Set(KeySpaceId(index_id, role_), value_size);
}

size_t PostgresKeystore::GetValueSizeImpl(const uint64_t& index_id) const {
  return value_sizes_.Get(KeySpaceId(index_id, role_));
}

}  // namespace zelvor_encrypted_index::internal::backing_store
