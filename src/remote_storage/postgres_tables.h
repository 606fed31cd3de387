// The tables of the PostgreSQL store: creation and layout checks, run by the constructor.
//
//   data table (every role but config):
//     key VARCHAR(255), value BYTEA NOT NULL, index_name BIGINT NOT NULL, PRIMARY KEY (key, index_name)
//   config table (role config):
//     index_name VARCHAR(255) PRIMARY KEY, config BYTEA NOT NULL
//
// The table name must have passed CheckSqlTableName. The catalogue probes resolve it as the
// statements do (to_regclass: an unqualified name along the search_path), so the table
// checked is the one the statements reach, and one is created only when none is reached.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

// Create the table when the name reaches none; verify the layout of the one it reaches.
// Throws std::runtime_error (the libpq text alone) when the probe fails.
void EnsureKeystoreTableExists(PGconn* conn, std::string& table);
void EnsureConfigTableExists(PGconn* conn, std::string& table);

// The object id (decimal) of the table the name reaches: one text for every spelling of one
// table (capitals, a schema on the search_path). Throws std::runtime_error "Failed to find
// table <t>: " + libpq text when the name reaches none or the probe fails.
std::string TableObjectId(PGconn* conn, const std::string& table);

// CREATE TABLE, then VerifyIndexTableSchema. A table that another session created first
// (SQLSTATE 42P07, 23505 or 42710, by how the race went) is logged at WARNING "Table <t>
// already exists." and written to standard error; any other failure throws "Failed to
// create postgres table: ".
void CreatePostgresTable(PGconn* conn, const std::string& table);
void CreateConfigTable(PGconn* conn, const std::string& table);

// Throws std::runtime_error "Table <t> exists but does not match the expected schema." when
// a column of the layout has another type. Columns the table lacks are not reported.
void VerifyIndexTableSchema(PGconn* conn, const std::string& table, bool is_config_table);

}  // namespace zelvor_encrypted_index::internal::backing_store
