/*
 * Reads the index_name column of the config table over a short-lived connection and keeps the rows
 * that end in the state suffix, with the suffix cut off. The configuration is checked before
 * connecting, and a failure at any step ends the call with an exception, not a partial list.
 */
#include "remote_storage/postgres_index_listing.h"

#include <stdexcept>

#include "remote_storage/postgres_connect.h"
#include "remote_storage/postgres_result.h"
#include "remote_storage/sql_table_name.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index {

using internal::backing_store::CheckSqlTableName;
using internal::backing_store::FailOperation;
using internal::backing_store::HasStatus;
using internal::backing_store::PgConnection;
using internal::backing_store::PgErrorText;
using internal::backing_store::PgResult;
using internal::backing_store::RefuseArgument;

std::vector<std::string> ListPostgresIndexes(const zelvor::DBConfig& config) {
  if (!config.table_name) RefuseArgument("table_name is not set in DBConfig.");
  if (!config.connection_string) RefuseArgument("Database connection string is missing in the configuration.");
  // A table name cannot be sent as a query parameter and is joined into the SQL below, so this
  // check has to come before that.
  CheckSqlTableName(*config.table_name);

  PgConnection conn(internal::backing_store::ConnectPostgres(*config.connection_string));
  if (PQstatus(conn.get()) != CONNECTION_OK) FailOperation("Failed to connect to PostgreSQL: " + PgErrorText(conn.get()));
  // Unquoted, so the name folds to lower case exactly as in the store's own statements.
  const std::string sql = "SELECT index_name FROM " + *config.table_name + ";";
  PgResult result(PQexec(conn.get(), sql.c_str()));
  if (!HasStatus(result, PGRES_TUPLES_OK)) FailOperation("Failed to execute query: " + PgErrorText(conn.get()));

  constexpr std::string_view kStateSuffix = ".zvs";
  std::vector<std::string> names;
  for (int row = 0; row < PQntuples(result.get()); ++row) {
    const std::string item(PQgetvalue(result.get(), row, 0), PQgetlength(result.get(), row, 0));
    // "docs.zvs" gives "docs"; a row that is exactly ".zvs" is skipped, since its index name would
    // be empty. Other rows of the table are ignored.
    if (item.size() > kStateSuffix.size() && item.ends_with(kStateSuffix)) {
      names.push_back(item.substr(0, item.size() - kStateSuffix.size()));
    }
  }
  return names;
}

}  // namespace zelvor_encrypted_index
