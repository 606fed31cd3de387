// Shared set-up of the encrypted client tests: configurations, the shared helpers, and an
// independent (OpenSSL-only) computation of every key, hash and token an index stores.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "encrypted/client.h"
#include "encrypted/openssl_oracle.h"
#include "storage/keystore.h"
#include "support/log_capture.h"
#include "support/quiet_logger.h"
#include "support/store_set.h"
#include "support/unique_index_name.h"

namespace zelvor_encrypted_index::testing {

using internal::backing_store::Keystore;
using zelvor::test_support::LogCapture;
using zelvor::test_support::QuietLogger;
using zelvor::test_support::ScratchDirectory;
using zelvor::test_support::StoreSet;
using zelvor::test_support::UniqueIndexName;

// How the stores of a test are reached: the thread-safe memory store (no RAM cache), RocksDB
// with its RAM caches loaded, or RocksDB with every cache detached (reads from disk).
enum class Backend { ThreadSafeMemory, RocksDBCached, RocksDBUncached };

std::string BackendName(Backend backend);

NewIndexConfig NewConfig(const std::string& name, const Bytes32& key, const StoreSet& stores, int vocab_size,
                         size_t payload_size);
ExistingIndexConfig ExistingConfig(const std::string& name, const Bytes32& key, const StoreSet& stores);

// Everything an index stores, computed with OpenSSL alone.
struct OracleIndex {
  OracleIndex(const std::string& name, const Bytes32& index_key);

  Bytes32 index_key;
  Bytes32 K_name, K_contents, K_vectors, K_metadata, K_centroid_metadata, K_id;
  uint64_t index_id;

  uint64_t ItemHash(const std::string& id) const;
  // SHA3-64(key || item hash as 8 bytes little-endian).
  static uint64_t StoreKey(const Bytes32& key, uint64_t item_hash);
  uint64_t MetadataKey(const std::string& id) const { return StoreKey(K_metadata, ItemHash(id)); }
  uint64_t IdKey(const std::string& id) const { return StoreKey(K_id, ItemHash(id)); }
  uint64_t ContentsKey(const std::string& id) const { return StoreKey(K_contents, ItemHash(id)); }
  uint64_t CentroidMetadataKey(const std::string& name) const;
  // (token key, pad) of a position at tree depth 32.
  std::pair<uint64_t, uint64_t> Token(uint32_t centroid, uint32_t position) const;
};

// A float matrix of `rows` x `dimension` whose row i holds i * 1000 + column + offset.
zelvor::Array2D<float> CountingVectors(size_t rows, size_t dimension, float offset = 0.0f);

// Items "<prefix>0" .. with CountingVectors payloads, no metadata and no contents.
ItemBatch MakeBatch(const std::string& prefix, size_t count, size_t dimension, float offset = 0.0f);

}  // namespace zelvor_encrypted_index::testing
