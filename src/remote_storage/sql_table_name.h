// Table names of the PostgreSQL store and lister.
//
// A table name is written into statements as an identifier, so only names that cannot end or
// extend a statement are accepted: [A-Za-z_][A-Za-z0-9_]* with an optional "schema." part,
// each part at most 63 bytes (PostgreSQL's identifier limit). Names stay unquoted in
// statements, so PostgreSQL folds them to lower case and looks an unqualified one up along
// the search_path; the catalogue probes resolve the name as written, the same way.
#pragma once

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

// Throws std::invalid_argument "Invalid table name: '<name>'" for anything else.
void CheckSqlTableName(const std::string& name);

}  // namespace zelvor_encrypted_index::internal::backing_store
