/*
 * Each function that makes a store has one fixed signature, so its address can sit in the
 * store-kind table beside the function that lists that kind's indexes. The per-kind functions
 * write their row outright. RegisterRemoteStoreKinds first looks at each row and fills in those
 * still without a maker.
 */
#include "remote_storage/remote_store_kinds.h"

#include <memory>

#include "remote_storage/postgres_index_listing.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/redis_index_listing.h"
#include "remote_storage/redis_keystore.h"
#include "remote_storage/s3_index_listing.h"
#include "remote_storage/s3_keystore.h"
#include "storage/store_kinds.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::Keystore;

// The result is owned by the caller through the Keystore base. The config goes on by non-const
// reference, as the table's maker signature has it.
std::unique_ptr<Keystore> MakePostgresKeystore(zelvor::DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<internal::backing_store::PostgresKeystore>(config, role);
}

std::unique_ptr<Keystore> MakeRedisKeystore(zelvor::DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<internal::backing_store::RedisKeystore>(config, role);
}

std::unique_ptr<Keystore> MakeS3Keystore(zelvor::DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<internal::backing_store::S3Keystore>(config, role);
}

}  // namespace

void RegisterRedisStoreKind() {
  internal::backing_store::RegisterStoreKind(zelvor::Location::Redis, &MakeRedisKeystore, &ListRedisIndexes);
}

void RegisterPostgresStoreKind() {
  internal::backing_store::RegisterStoreKind(zelvor::Location::Postgres, &MakePostgresKeystore,
                                             &ListPostgresIndexes);
}

void RegisterS3StoreKind() {
  internal::backing_store::RegisterStoreKind(zelvor::Location::S3, &MakeS3Keystore, &ListS3Indexes);
}

void RegisterRemoteStoreKinds() {
  // True just for a kind that has a row with a null maker. A kind for which FindStoreKind returns
  // nothing counts as not to be registered, so it is skipped.
  const auto unregistered = [](zelvor::Location kind) {
    const std::optional<internal::backing_store::StoreKind> row = internal::backing_store::FindStoreKind(kind);
    return row && row->make == nullptr;
  };
  // Each kind is tested by itself, so a maker already set for Redis does not stop Postgres and S3
  // from being registered.
  if (unregistered(zelvor::Location::Postgres)) RegisterPostgresStoreKind();
  if (unregistered(zelvor::Location::Redis)) RegisterRedisStoreKind();
  if (unregistered(zelvor::Location::S3)) RegisterS3StoreKind();
}

}  // namespace zelvor_encrypted_index
