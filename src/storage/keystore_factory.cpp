/*
 * Builds the store for a role through MakeStoreOfKind, adding a CRITICAL log entry when that
 * throws a standard exception.
 */
#include <exception>
#include <memory>

#include "storage/keystore.h"
#include "storage/store_kinds.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {

std::unique_ptr<Keystore> Keystore::CreateKeystore(DBConfig& config, const BackingStoreType& role) {
  try {
    return MakeStoreOfKind(config, role);
  } catch (const std::exception& e) {
    LogStore(zelvor::LogLevel::CRITICAL, std::string("Failed to create keystore: ") + e.what());
    // Rethrows the same exception object, so callers can still catch its derived type.
    throw;
  }
}

}  // namespace zelvor_encrypted_index::internal::backing_store
