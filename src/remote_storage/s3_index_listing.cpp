/*
 * Reads the index names through a temporary store, whose destructor gives its client back once the
 * list has been built.
 */
#include "remote_storage/s3_index_listing.h"

#include <stdexcept>

#include "remote_storage/s3_keystore.h"

namespace zelvor_encrypted_index {

std::vector<std::string> ListS3Indexes(const zelvor::DBConfig& config_location) {
  if (!config_location.connection_string) {
    throw std::invalid_argument("Database connection string is missing in the configuration.");
  }
  // The store's constructor takes a non-const reference.
  zelvor::DBConfig copy = config_location;
  const internal::backing_store::S3Keystore store(copy, BackingStoreType::Config);
  return store.ListConfigItems();
}

}  // namespace zelvor_encrypted_index
