#include "remote_storage/postgres_tables.h"

#include <iostream>
#include <map>
#include <stdexcept>

#include "remote_storage/postgres_result.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Runs a catalogue query whose $1 is the table name as the statements write it.
PgResult RunCatalogueQuery(PGconn* conn, const char* sql, const std::string& table) {
  const char* values[1] = {table.c_str()};
  return PgResult(PQexecParams(conn, sql, 1, nullptr, values, nullptr, nullptr, 0));
}

// Whether the statements' name reaches a table. to_regclass resolves an unqualified name
// along the whole search_path, as the statements do: a table found only in current_schema()
// would be missed when it lies further down the path, and a new one created in front of it.
bool TableResolves(PGconn* conn, const std::string& table) {
  PgResult result = RunCatalogueQuery(conn, "SELECT to_regclass($1) IS NOT NULL;", table);
  if (!HasStatus(result, PGRES_TUPLES_OK)) {
    const std::string text = PgErrorText(conn);
    LogError("Failed to check if table exists: " + text);
    throw std::runtime_error(text);
  }
  return PQntuples(result.get()) > 0 && PQgetvalue(result.get(), 0, 0)[0] == 't';
}

// Two sessions creating one table at once: the loser gets 42P07 (duplicate table) when the
// winner had committed, else, once it has, 23505 (the row type's name in pg_type) or 42710
// (duplicate object).
bool AnotherSessionCreatedIt(const char* state) {
  if (state == nullptr) return false;
  const std::string code = state;
  return code == "42P07" || code == "23505" || code == "42710";
}

void CreateTable(PGconn* conn, const std::string& table, const std::string& create_sql, bool is_config_table) {
  PgResult result(PQexec(conn, create_sql.c_str()));
  if (!HasStatus(result, PGRES_COMMAND_OK)) {
    const char* state = result ? PQresultErrorField(result.get(), PG_DIAG_SQLSTATE) : nullptr;
    if (!AnotherSessionCreatedIt(state)) {
      const std::string text = "Failed to create postgres table: " + PgErrorText(conn);
      LogError(text);
      throw std::runtime_error(text);
    }
    const std::string warning = "Table " + table + " already exists.";
    LogWarning(warning);
    std::cerr << warning << std::endl;
  }
  VerifyIndexTableSchema(conn, table, is_config_table);
}

}  // namespace

std::string TableObjectId(PGconn* conn, const std::string& table) {
  PgResult result = RunCatalogueQuery(conn, "SELECT to_regclass($1)::oid;", table);
  if (!HasStatus(result, PGRES_TUPLES_OK) || PQntuples(result.get()) != 1 || PQgetisnull(result.get(), 0, 0)) {
    const std::string text = "Failed to find table " + table + ": " + PgErrorText(conn);
    LogError(text);
    throw std::runtime_error(text);
  }
  return PQgetvalue(result.get(), 0, 0);
}

void EnsureKeystoreTableExists(PGconn* conn, std::string& table) {
  if (TableResolves(conn, table)) {
    VerifyIndexTableSchema(conn, table, false);
  } else {
    CreatePostgresTable(conn, table);
  }
}

void EnsureConfigTableExists(PGconn* conn, std::string& table) {
  if (TableResolves(conn, table)) {
    VerifyIndexTableSchema(conn, table, true);
  } else {
    CreateConfigTable(conn, table);
  }
}

void CreatePostgresTable(PGconn* conn, const std::string& table) {
  CreateTable(conn, table,
              "CREATE TABLE " + table +
                  " (key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL, PRIMARY KEY (key, "
                  "index_name));",
              false);
}

void CreateConfigTable(PGconn* conn, const std::string& table) {
  CreateTable(conn, table,
              "CREATE TABLE " + table + " (index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL);", true);
}

void VerifyIndexTableSchema(PGconn* conn, const std::string& table, bool is_config_table) {
  static const std::map<std::string, std::string> kDataColumns = {
      {"key", "character varying"}, {"value", "bytea"}, {"index_name", "bigint"}};
  static const std::map<std::string, std::string> kConfigColumns = {{"index_name", "character varying"},
                                                                    {"config", "bytea"}};
  const auto& expected = is_config_table ? kConfigColumns : kDataColumns;

  PgResult result = RunCatalogueQuery(
      conn,
      "SELECT c.column_name, c.data_type FROM information_schema.columns c "
      "JOIN pg_class t ON t.oid = to_regclass($1) JOIN pg_namespace n ON n.oid = t.relnamespace "
      "WHERE c.table_schema = n.nspname AND c.table_name = t.relname;",
      table);
  if (!HasStatus(result, PGRES_TUPLES_OK)) {
    const std::string text = "Failed to verify schema for table " + table + ": " + PgErrorText(conn);
    LogError(text);
    throw std::runtime_error(text);
  }
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    auto column = expected.find(PQgetvalue(result.get(), row, 0));
    if (column != expected.end() && column->second != PQgetvalue(result.get(), row, 1)) {
      const std::string text = "Table " + table + " exists but does not match the expected schema.";
      LogError(text);
      throw std::runtime_error(text);
    }
  }
}

}  // namespace zelvor_encrypted_index::internal::backing_store
