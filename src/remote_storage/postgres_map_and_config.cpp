// The versioned map and the configuration items of PostgresKeystore.
#include <stdexcept>

#include "core/byte_order.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/postgres_result.h"
#include "storage/byte_rows.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Stores an index map next to a version number that guards it against lost updates, and writes,
// reads, tests and deletes named config rows. A map push opens a transaction in PushMapImpl, and
// RunMapTransaction then waits for a database-wide lock and sends a single compare-and-set
// statement; an exception on that path becomes a rollback and a false return. A map read fetches
// both rows with one SELECT, so its version can serve as the expected version of the next push.
// RunMapTransaction is the one method here that does not lock the connection itself: it relies on
// PushMapImpl holding the lock.
constexpr int kTextFormat = 0;
constexpr int kBinaryFormat = 1;
// libpq sends a null parameter pointer as SQL NULL, which the NOT NULL bytea columns reject.
// Pointing here with length 0 stores an empty value even when the caller's data pointer is null.
constexpr char kEmptyValue[1] = {0};

// Compare-and-set of the map and version rows in one statement. $1 map key, $2 map bytes,
// $3 index tag, $4 version key, $5 expected version, $6 new version (8 bytes little-endian).
// An absent version row counts as version 0, written without a backslash so that the
// statement means the same when standard_conforming_strings is off.
std::string MapStatement(const std::string& t) {
  // All parts of the statement read the same snapshot, so version_check judges the rows as they
  // were before either upsert. On a mismatch the SELECT feeding each INSERT yields no row and
  // nothing is written; version_upsert also needs a row from map_upsert, so the version never
  // moves without its map. With no version row, expected 0 matches and version 1 is written, while
  // expected 3 fails; with 5 stored, only expected 5 matches. The final SELECT returns one row in
  // either case: success, then version_ok.
  return "WITH version_check AS (  SELECT     CASE       WHEN NOT EXISTS (SELECT 1 FROM " + t +
         " WHERE key = $4 AND index_name = $3)       THEN ($5 = decode('0000000000000000', 'hex'))       ELSE EXISTS (   "
         "     SELECT 1 FROM " +
         t +
         "         WHERE key = $4 AND index_name = $3 AND value = $5      )     END as version_matches), map_upsert AS "
         "(  INSERT INTO " +
         t +
         " (key, value, index_name)   SELECT $1, $2, $3   FROM version_check   WHERE version_matches = true   ON "
         "CONFLICT (key, index_name) DO UPDATE SET     value = EXCLUDED.value,     index_name = EXCLUDED.index_name   "
         "WHERE EXISTS (SELECT 1 FROM version_check WHERE version_matches = true)   RETURNING 1), version_upsert AS (  "
         "INSERT INTO " +
         t +
         " (key, value, index_name)   SELECT $4, $6, $3   FROM version_check   WHERE version_matches = true AND EXISTS "
         "(SELECT 1 FROM map_upsert)   ON CONFLICT (key, index_name) DO UPDATE SET     value = EXCLUDED.value,     "
         "index_name = EXCLUDED.index_name   WHERE EXISTS (SELECT 1 FROM version_check WHERE version_matches = true)   "
         "RETURNING 1) SELECT   EXISTS (SELECT 1 FROM version_upsert) as success,   (SELECT version_matches FROM "
         "version_check) as version_ok;";
}

// "Index name '<name less its last four characters>' does not exist in Postgres."
std::string MissingConfigItemText(const std::string& name) {
  // A name of six characters such as "abcdef" is reported as "ab", "abcd" as an empty name, and
  // "abc" whole.
  const std::string index = name.size() < 4 ? name : name.substr(0, name.size() - 4);
  return "Index name '" + index + "' does not exist in Postgres.";
}

}  // namespace

bool PostgresKeystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data,
                                   size_t length, const uint64_t& version_key, const uint64_t& expected_version) {
  // Held until the transaction has ended; otherwise another thread's statement on this connection
  // would run inside it.
  const auto lock = LockOwnConnection();
  LogInfo("Postgres push_map expected_version: " + std::to_string(expected_version));
  // Placed before BEGIN and outside the try block, so the exception reaches the caller with no
  // transaction left open.
  PgValueLength(length);  // a map too long to store is an error, not a lost compare-and-set
  PgResult begin(PQexec(conn_, "BEGIN"));
  try {
    // A false returned from here is a version mismatch whose transaction has already been
    // committed, so it needs no rollback.
    return RunMapTransaction(index_id, map_key, data, length, version_key, expected_version);
  } catch (const std::exception& e) {
    // After a failed statement the server refuses further work until the transaction ends, so this
    // makes the connection usable again and releases the advisory lock. The error text was copied
    // into the exception earlier, so running another command does not change what is logged.
    PgResult rollback(PQexec(conn_, "ROLLBACK"));
    LogError(std::string("Failed to update map: ") + e.what());
    return false;
  }
}

bool PostgresKeystore::RunMapTransaction(uint64_t index_id, uint64_t map_key, const uint8_t* data, size_t length,
                                         uint64_t version_key, uint64_t expected_version) {
  // Must precede the first query of the transaction. Under READ COMMITTED each statement takes a
  // fresh snapshot, so the compare-and-set, sent after the lock is granted, sees what the previous
  // lock holder committed; a snapshot kept from the lock query could show an outdated version.
  PgResult isolation(PQexec(conn_, "SET TRANSACTION ISOLATION LEVEL READ COMMITTED"));
  if (!HasStatus(isolation, PGRES_COMMAND_OK)) FailOperation("Failed to set isolation level: " + PgErrorText(conn_));
  // In milliseconds, and set before the lock request so that the wait for it is bounded too. LOCAL
  // drops the setting when the transaction ends, leaving later statements on this connection
  // unaffected.
  PgResult timeout(PQexec(conn_, "SET LOCAL statement_timeout = '3000'"));
  if (!HasStatus(timeout, PGRES_COMMAND_OK)) throw std::runtime_error("Failed to set timeout: " + PgErrorText(conn_));
  // Released by the server at COMMIT or ROLLBACK, so there is no unlock call.
  PgResult locked(PQexec(conn_, "SELECT pg_advisory_xact_lock(42)"));
  if (!HasStatus(locked, PGRES_TUPLES_OK)) throw std::runtime_error("Failed to acquire lock: " + PgErrorText(conn_));

  const std::string map_key_text = std::to_string(map_key), version_key_text = std::to_string(version_key);
  const std::string tag = IndexTag(index_id);
  uint8_t expected_bytes[8], new_bytes[8];
  // Both versions travel in the stored byte order, which lets the SQL compare them as plain bytea:
  // expected 258 is sent as 02 01 followed by six zero bytes, and the new version 259 as 03 01 and
  // six zeros.
  zelvor::StoreLittleEndian64(expected_version, expected_bytes);
  zelvor::StoreLittleEndian64(expected_version + 1, new_bytes);
  const char* values[6] = {map_key_text.c_str(),
                           length == 0 ? kEmptyValue : reinterpret_cast<const char*>(data),
                           tag.c_str(),
                           version_key_text.c_str(),
                           reinterpret_cast<const char*>(expected_bytes),
                           reinterpret_cast<const char*>(new_bytes)};
  // libpq ignores the length of a text parameter and reads to its terminating zero, hence the 0
  // entries; binary parameters need the exact size. The cast keeps the value because PushMapImpl
  // has already passed this length through PgValueLength.
  const int lengths[6] = {0, static_cast<int>(length), 0, 0, 8, 8};
  const int formats[6] = {kTextFormat, kBinaryFormat, kTextFormat, kTextFormat, kBinaryFormat, kBinaryFormat};
  const std::string sql = MapStatement(table_);
  PgResult result(PQexecParams(conn_, sql.c_str(), 6, nullptr, values, lengths, formats, kTextFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK) || PQntuples(result.get()) == 0) {
    throw std::runtime_error("Failed to execute atomic update: " + PgErrorText(conn_));
  }
  // Results were requested as text, so a boolean arrives as "t" or "f".
  const bool success = PQgetvalue(result.get(), 0, 0)[0] == 't';
  if (PQgetvalue(result.get(), 0, 1)[0] != 't') {
    LogWarning("Version mismatch detected: expected " + std::to_string(expected_version));
  }
  // Also reached on a mismatch, where nothing was written and the commit just ends the transaction
  // and frees the lock.
  PgResult commit(PQexec(conn_, "COMMIT"));
  if (!HasStatus(commit, PGRES_COMMAND_OK)) throw std::runtime_error("Commit failed: " + PgErrorText(conn_));
  if (success) {
    LogInfo("Map and version successfully updated to version " + std::to_string(expected_version + 1));
  } else {
    LogWarning("Version check failed, no update performed. Expected: " + std::to_string(expected_version));
  }
  return success;
}

// Two scalar subqueries in one SELECT share a snapshot, so the map and version belong together
// even if a push commits meanwhile. The SELECT gives one row even for an unknown index, with NULL
// in place of each missing value.
MapAndVersion PostgresKeystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                           const uint64_t& version_key) {
  const auto lock = LockOwnConnection();
  LogInfo("Getting map from Postgres");
  const std::string sql = "SELECT   (SELECT value FROM " + table_ +
                          " WHERE key = $1 AND index_name = $2) as map_data,   (SELECT value FROM " + table_ +
                          " WHERE key = $3 AND index_name = $4) as version_data";
  const std::string map_key_text = std::to_string(map_key), version_key_text = std::to_string(version_key);
  const std::string tag = IndexTag(index_id);
  const char* values[4] = {map_key_text.c_str(), tag.c_str(), version_key_text.c_str(), tag.c_str()};
  // Null length and format arrays mean that all parameters are text; the binary result format
  // returns the bytea bytes raw instead of as escaped text.
  PgResult result(PQexecParams(conn_, sql.c_str(), 4, nullptr, values, nullptr, nullptr, kBinaryFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Failed to get map: " + PgErrorText(conn_));
  MapAndVersion map;
  if (PQntuples(result.get()) > 0) {
    if (!PQgetisnull(result.get(), 0, 0)) {
      const int size = PQgetlength(result.get(), 0, 0);
      map.map = OneRow(PQgetvalue(result.get(), 0, 0), size);
      LogInfo("Retrieved map data of size " + std::to_string(size));
    }
    // The loader needs 8 bytes, so a NULL or shorter value leaves the version as MapAndVersion
    // initialised it.
    if (!PQgetisnull(result.get(), 0, 1) && PQgetlength(result.get(), 0, 1) >= 8) {
      map.version = zelvor::LoadLittleEndian64(PQgetvalue(result.get(), 0, 1));
      LogInfo("Retrieved version: " + std::to_string(map.version));
    }
  }
  LogInfo("Map and version successfully retrieved from Postgres");
  return map;
}

// The upsert replaces the bytes of an existing name, so pushing a name twice keeps the last value.
// The bytes go in binary form with an explicit length, so zero bytes inside them are preserved.
void PostgresKeystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t length) {
  const auto lock = LockOwnConnection();
  if (role_ != BackingStoreType::Config) RefuseArgument("Cannot store config items in a non-config keystore");
  const std::string sql = "INSERT INTO " + table_ +
                          " (index_name, config) VALUES ($1, $2) ON CONFLICT (index_name) DO UPDATE SET config = "
                          "EXCLUDED.config;";
  const char* values[2] = {name.c_str(), length == 0 ? kEmptyValue : reinterpret_cast<const char*>(data)};
  const int lengths[2] = {0, PgValueLength(length)};
  const int formats[2] = {kTextFormat, kBinaryFormat};
  PgResult result(PQexecParams(conn_, sql.c_str(), 2, nullptr, values, lengths, formats, kTextFormat));
  if (!HasStatus(result, PGRES_COMMAND_OK)) throw std::runtime_error("Postgres put_item error: " + PgErrorText(conn_));
}

Array2D<unsigned char> PostgresKeystore::LoadConfigItem(const std::string& name) {
  const auto lock = LockOwnConnection();
  const std::string sql = "SELECT config FROM " + table_ + " WHERE index_name = $1;";
  const char* values[1] = {name.c_str()};
  PgResult result(PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, kBinaryFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Postgres get_item error: " + PgErrorText(conn_));
  // CreateConfigTable makes index_name the primary key, so a lookup finds one row or none. The log
  // gets the full name, the exception the shortened one.
  if (PQntuples(result.get()) != 1) {
    LogError("Index name '" + name + "' does not exist in Postgres.");
    throw std::runtime_error(MissingConfigItemText(name));
  }
  const int size = PQgetlength(result.get(), 0, 0);
  // An item stored with length 0 counts as present in ConfigItemExists, yet loading it throws this
  // exception rather than the std::runtime_error of a missing name.
  if (size == 0) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  return OneRow(PQgetvalue(result.get(), 0, 0), size);
}

bool PostgresKeystore::ConfigItemExists(const std::string& name) {
  const auto lock = LockOwnConnection();
  const std::string sql = "SELECT EXISTS(SELECT 1 FROM " + table_ + " WHERE index_name = $1)";
  const char* values[1] = {name.c_str()};
  PgResult result(PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("PostgreSQL query error: " + PgErrorText(conn_));
  return PQntuples(result.get()) > 0 && PQgetvalue(result.get(), 0, 0)[0] == 't';
}

void PostgresKeystore::DeleteConfigItem(const std::string& name) {
  const auto lock = LockOwnConnection();
  if (role_ != BackingStoreType::Config) RefuseArgument("Cannot delete config items in a non-config keystore");
  const std::string sql = "DELETE FROM " + table_ + " WHERE index_name = $1;";
  const char* values[1] = {name.c_str()};
  PgResult result(PQexecParams(conn_, sql.c_str(), 1, nullptr, values, nullptr, nullptr, kTextFormat));
  // Deleting a name that has no row also ends in PGRES_COMMAND_OK, so it counts as success and is
  // logged like any other deletion.
  if (!HasStatus(result, PGRES_COMMAND_OK)) FailOperation("Postgres delete config item error: " + PgErrorText(conn_));
  LogInfo("Config item '" + name + "' successfully deleted from Postgres");
}

}  // namespace zelvor_encrypted_index::internal::backing_store
