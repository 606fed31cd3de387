// Listing of the indexes kept in an S3 bucket.
#pragma once

#include <string>
#include <vector>

#include "core/store_config.h"

namespace zelvor_encrypted_index {

// The names of the indexes with a configuration item "<name>.zvs" or "<name>.zei" under the
// bucket and prefix of `config_location`, in ascending byte order, each once. Opens a store
// of its own (taking a shared client and checking the bucket). Throws std::invalid_argument
// "Database connection string is missing in the configuration.", the store's construction
// errors (s3_keystore.h) and "Failed to list objects with prefix ...".
[[nodiscard]] std::vector<std::string> ListS3Indexes(const zelvor::DBConfig& config_location);

}  // namespace zelvor_encrypted_index
