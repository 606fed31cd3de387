// The thread-safe memory stores the encrypted targets keep their index in, and the client
// configuration that borrows them.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "core/store_config.h"
#include "encrypted/client.h"
#include "storage/keystore.h"

namespace zelvor::fuzz {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;

// One store per role, in role order, alive until the process exits.
inline const std::array<Keystore*, 6>& MemoryStores() {
  static const std::array<Keystore*, 6> stores = [] {
    std::array<Keystore*, 6> made{};
    DBConfig config(Location::ThreadSafeMemory, std::nullopt, std::nullopt);
    for (int role = 0; role < 6; ++role) {
      made[role] = Keystore::CreateKeystore(config, static_cast<BackingStoreType>(role)).release();
    }
    return made;
  }();
  return stores;
}

// A configuration of index `name` under a fixed key, on MemoryStores().
template <typename Config>
Config OnMemoryStores(const std::string& name) {
  Config config;
  config.index_name = name;
  zelvor_encrypted_index::internal::cryptography::Bytes32 key;
  key.fill(7);
  config.index_key = key;
  const auto& stores = MemoryStores();
  config.index_store = stores[static_cast<int>(BackingStoreType::Index)];
  config.config_store = stores[static_cast<int>(BackingStoreType::Config)];
  config.contents_store = stores[static_cast<int>(BackingStoreType::Contents)];
  config.vectors_store = stores[static_cast<int>(BackingStoreType::Vectors)];
  config.metadata_store = stores[static_cast<int>(BackingStoreType::Metadata)];
  config.id_store = stores[static_cast<int>(BackingStoreType::Id)];
  return config;
}

}  // namespace zelvor::fuzz
