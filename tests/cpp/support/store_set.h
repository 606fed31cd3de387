// The six stores of one location, in role order, as the encrypted client and the index front
// use them.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "core/store_config.h"
#include "storage/keystore.h"

namespace zelvor::test_support {

using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;

class StoreSet {
 public:
  // For RocksDB, `directory` is the base directory (empty: the default one).
  explicit StoreSet(Location location, const std::string& directory = "");
  // The stores of `config`, whatever its kind.
  explicit StoreSet(DBConfig config);

  Keystore& operator[](BackingStoreType role) const { return *Pointer(role); }
  Keystore& index() const { return (*this)[BackingStoreType::Index]; }
  Keystore& config() const { return (*this)[BackingStoreType::Config]; }
  Keystore& contents() const { return (*this)[BackingStoreType::Contents]; }
  Keystore& vectors() const { return (*this)[BackingStoreType::Vectors]; }
  Keystore& metadata() const { return (*this)[BackingStoreType::Metadata]; }
  Keystore& id() const { return (*this)[BackingStoreType::Id]; }
  // Replaces one store by a borrowed one (a fault-injecting wrapper, say).
  void Lend(BackingStoreType role, Keystore& store) { lent_[static_cast<size_t>(role)] = &store; }
  Keystore* Pointer(BackingStoreType role) const;
  // Detaches every store's RAM cache, so reads and writes reach the stores alone.
  void DetachCaches();

 private:
  std::array<std::unique_ptr<Keystore>, 6> stores_;
  std::array<Keystore*, 6> lent_{};
};

}  // namespace zelvor::test_support
