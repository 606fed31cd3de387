// Table names of the PostgreSQL store and lister.
//
// A table name is written into statements as an identifier, so only names that cannot end or
// extend a statement are accepted: [A-Za-z_][A-Za-z0-9_]* with an optional "schema." part,
// each part at most 63 bytes (PostgreSQL's identifier limit). Names stay unquoted in
// statements, so PostgreSQL folds them to lower case; the catalogue probes therefore look
// for the folded parts.
#pragma once

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

struct SqlTableName {
  std::string schema;  // folded; empty when the name has no schema part
  std::string table;   // folded
};

// Throws std::invalid_argument "Invalid table name: '<name>'" for anything else.
void CheckSqlTableName(const std::string& name);

// The folded parts of a name that passed CheckSqlTableName.
SqlTableName FoldSqlTableName(const std::string& name);

}  // namespace zelvor_encrypted_index::internal::backing_store
