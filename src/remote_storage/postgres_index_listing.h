// Listing of the indexes kept in a PostgreSQL config table.
#pragma once

#include <string>
#include <vector>

#include "core/store_config.h"

namespace zelvor_encrypted_index {

// The names of the indexes whose stored state "<name>.zvs" is a row of the config table
// named by config.table_name (checked and folded like the store's, see sql_table_name.h), in
// the order the server returns them, over a connection of its own (postgres_connect.h). Throws
// std::invalid_argument for a missing table name or connection string or a refused table
// name, std::runtime_error "Failed to connect to PostgreSQL: " / "Failed to execute query: "
// + libpq text (a missing table included); every failure is logged at ERROR.
std::vector<std::string> ListPostgresIndexes(const zelvor::DBConfig& config);

}  // namespace zelvor_encrypted_index
