/*
 * Parses the connection string into libpq's option list, adds a connect timeout if none is given,
 * and connects from that list.
 */
#include "remote_storage/postgres_connect.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace zelvor_encrypted_index::internal::backing_store {

PGconn* ConnectPostgres(const std::string& connection_string) {
  // The values collected below point into this list, so it must live until the connect call
  // returns.
  const std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(
      PQconninfoParse(connection_string.c_str(), nullptr), PQconninfoFree);
  // An explicit connect_timeout would override PGCONNECT_TIMEOUT, so with that variable set the
  // string goes to libpq as it is.
  if (options == nullptr || std::getenv("PGCONNECT_TIMEOUT") != nullptr) {
    return PQconnectdb(connection_string.c_str());
  }
  std::vector<const char*> keywords, values;
  bool timeout_given = false;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    // The parser lists every option libpq knows; those not given have a null value.
    if (option->val == nullptr) continue;
    keywords.push_back(option->keyword);
    values.push_back(option->val);
    timeout_given = timeout_given || std::strcmp(option->keyword, "connect_timeout") == 0;
  }
  if (!timeout_given) {
    keywords.push_back("connect_timeout");
    values.push_back(kPgConnectSeconds);
  }
  // libpq finds the end of both arrays by this null entry.
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectdbParams(keywords.data(), values.data(), 0);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
