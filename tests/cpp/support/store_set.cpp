/*
 * Creates six stores from one configuration and looks them up by role, a lent store taking
 * precedence over the owned one.
 */
#include "support/store_set.h"

#include <optional>
#include <utility>

namespace zelvor::test_support {

StoreSet::StoreSet(Location location, const std::string& directory)
    : StoreSet(DBConfig(location, std::nullopt, directory.empty() ? std::nullopt : std::optional(directory))) {}

StoreSet::StoreSet(DBConfig config) {
  // Roles are cast from 0 to 5, so the values of BackingStoreType double as array slots.
  for (int role = 0; role < 6; ++role) {
    stores_[static_cast<size_t>(role)] = Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role));
  }
}

Keystore* StoreSet::Pointer(BackingStoreType role) const {
  const size_t slot = static_cast<size_t>(role);
  return lent_[slot] != nullptr ? lent_[slot] : stores_[slot].get();
}

void StoreSet::DetachCaches() {
  for (int role = 0; role < 6; ++role) Pointer(static_cast<BackingStoreType>(role))->DisableCache();
}

}  // namespace zelvor::test_support
