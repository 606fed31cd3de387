// Listing of the indexes kept in a RocksDB location.
#pragma once

#include <string>
#include <vector>

#include "core/store_config.h"

namespace zelvor_encrypted_index {

// The names of the indexes whose two configuration items, "<name>.zei" and "<name>.zvs",
// are both stored and readable in the config database of the location (base directory: the
// connection string, or RocksDBKeystore::DefaultDataDirectory()), ascending, each once.
// A location without a config database gives an empty list and creates nothing. When this
// process holds that database open, the open handle is read; otherwise the database is
// opened read-only for the call. Throws std::runtime_error "Failed to open RocksDB: " +
// status on an open failure, and the DefaultDataDirectory failure when HOME is not set.
std::vector<std::string> ListRocksDBIndexes(const zelvor::DBConfig& config);

}  // namespace zelvor_encrypted_index
