// Listing of the indexes kept in a Redis config hash.
#pragma once

#include <string>
#include <vector>

#include "core/store_config.h"

namespace zelvor_encrypted_index {

// The names of the indexes whose stored state "<name>.zvs" is a field of the hash named by
// config.table_name, in the server's order, over a connection of its own, set up (connect,
// TLS, SELECT) within the stores' limit of 5 s per step. The connection
// string is the store's (redis_connection_string.h), TLS certificates and CA included (see
// ListerTlsSettings): without ca_cert or ca_path the server is verified against OpenSSL's
// default trust store (SSL_CERT_FILE, SSL_CERT_DIR) unless ssl_verify is "false" or "0".
// Throws std::invalid_argument for a missing table name, connection string or required key
// or a refused port, and std::runtime_error for a failed connection, TLS set-up, SELECT (an
// error reply included) or HKEYS.
std::vector<std::string> ListRedisIndexes(const zelvor::DBConfig& config);

}  // namespace zelvor_encrypted_index
