#include "remote_storage/remote_store_kinds.h"

#include <memory>

#include "remote_storage/postgres_index_listing.h"
#include "remote_storage/postgres_keystore.h"
#include "storage/store_kinds.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::Keystore;

std::unique_ptr<Keystore> MakePostgresKeystore(zelvor::DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<internal::backing_store::PostgresKeystore>(config, role);
}

}  // namespace

void RegisterPostgresStoreKind() {
  internal::backing_store::RegisterStoreKind(zelvor::Location::Postgres, &MakePostgresKeystore,
                                             &ListPostgresIndexes);
}

void RegisterRemoteStoreKinds() { RegisterPostgresStoreKind(); }

}  // namespace zelvor_encrypted_index
