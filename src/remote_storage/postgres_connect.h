// Opening a libpq connection for the PostgreSQL store and its lister.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace zelvor_encrypted_index::internal::backing_store {

// Seconds libpq waits for a server to connect, answer and authenticate, when neither the
// connection string (connect_timeout) nor the environment (PGCONNECT_TIMEOUT) says.
inline constexpr const char* kPgConnectSeconds = "10";

// PQconnectdb of `connection_string` (keyword/value or URI form), with kPgConnectSeconds as
// its connect_timeout unless one is given: without it libpq waits forever for a server that
// accepts the connection and never answers. A string libpq cannot parse is passed unchanged,
// so the connection carries libpq's own text for it. Never null; check PQstatus.
PGconn* ConnectPostgres(const std::string& connection_string);

}  // namespace zelvor_encrypted_index::internal::backing_store
