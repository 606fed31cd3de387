// Registration of the remote store kinds in the store-kind table (storage/store_kinds.h).
//
// src/storage never includes this folder, so whatever creates stores (the index front's
// client, the Python module, tests) calls RegisterRemoteStoreKinds() once before making the
// first remote store or listing a remote location (the Python module does so when it is
// imported). Calling it again is harmless.
#pragma once

namespace zelvor_encrypted_index {

// PostgreSQL: makes PostgresKeystore, lists through ListPostgresIndexes.
void RegisterPostgresStoreKind();

// Redis: makes RedisKeystore, lists through ListRedisIndexes.
void RegisterRedisStoreKind();

// S3: makes S3Keystore, lists through ListS3Indexes.
void RegisterS3StoreKind();

// Every remote kind built in this folder that has no maker yet: a maker registered earlier
// (a test's stand-in, say) is kept.
void RegisterRemoteStoreKinds();

}  // namespace zelvor_encrypted_index
