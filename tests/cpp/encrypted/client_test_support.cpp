/*
 * Builds what the client tests share: configurations filled from a store set, item batches with
 * predictable vectors, and expected keys and tokens. A test gives the same name and key to a
 * configuration and to an OracleIndex, then compares what the client stored with what the oracle
 * derived.
 */
#include "encrypted/client_test_support.h"

#include <cstdlib>
#include <stdexcept>

namespace zelvor_encrypted_index::testing {

// ParamName uses these strings as test name suffixes, so they must stay distinct and free of
// spaces and punctuation.
std::string BackendName(Backend backend) {
  switch (backend) {
    case Backend::ThreadSafeMemory: return "ThreadSafeMemory";
    case Backend::RocksDBCached: return "RocksDBCached";
    case Backend::RocksDBUncached: return "RocksDBUncached";
  }
  return "Unknown";
}

namespace {

// The OpenMP thread count the test clients set for the process: two keep the parallel
// paths parallel without oversubscribing a loaded machine; an OMP_NUM_THREADS given from
// outside (one thread in ThreadSanitizer runs, where libgomp is not instrumented) is left
// alone (0).
int TestThreads() { return std::getenv("OMP_NUM_THREADS") != nullptr ? 0 : 2; }

// Name, key, the six stores in role order and this suite's thread settings.
void FillClientConfig(IndexClientConfig& config, const std::string& name, const Bytes32& key,
                      const StoreSet& stores) {
  config.index_name = name;
  config.index_key = key;
  // The stores are picked up here, so a test that lends a replacement to the set must do so before
  // building the configuration.
  config.index_store = stores.Pointer(BackingStoreType::Index);
  config.config_store = stores.Pointer(BackingStoreType::Config);
  config.contents_store = stores.Pointer(BackingStoreType::Contents);
  config.vectors_store = stores.Pointer(BackingStoreType::Vectors);
  config.metadata_store = stores.Pointer(BackingStoreType::Metadata);
  config.id_store = stores.Pointer(BackingStoreType::Id);
  config.cpu_threads = TestThreads();
  config.gpu_accelerated = 0;
}

}  // namespace

NewIndexConfig NewConfig(const std::string& name, const Bytes32& key, const StoreSet& stores, int vocab_size,
                         size_t payload_size) {
  NewIndexConfig config;
  FillClientConfig(config, name, key, stores);
  // OracleIndex::Token computes leaves at this same depth; changing only one of the two would make
  // the expected tokens differ.
  config.tree_depth = 32;
  config.vocab_size = vocab_size;
  config.payload_size = payload_size;
  return config;
}

// Leaves depth, vocabulary size and payload size unset, because the client restores them from the
// stored configuration.
ExistingIndexConfig ExistingConfig(const std::string& name, const Bytes32& key, const StoreSet& stores) {
  ExistingIndexConfig config;
  FillClientConfig(config, name, key, stores);
  return config;
}

OracleIndex::OracleIndex(const std::string& name, const Bytes32& key) : index_key(key) {
  // Each purpose gets its own key from the index name plus a suffix: for the name "a" the hashed
  // texts are "a", "a.contents" and so on.
  auto derive = [&](const std::string& suffix) { return OracleHmacSha3_256(index_key, StringBytes(name + suffix)); };
  K_name = derive("");
  K_contents = derive(".contents");
  K_vectors = derive(".vectors");
  K_metadata = derive(".metadata");
  K_centroid_metadata = derive(".centroid_metadata");
  K_id = derive(".id");
  index_id = 0;
  // Reads the first 8 bytes of K_name as a big-endian number: bytes 01 02 give 0x01, then 0x0102,
  // and so on.
  for (int i = 0; i < 8; ++i) index_id = (index_id << 8) | K_name[static_cast<size_t>(i)];
}

uint64_t OracleIndex::ItemHash(const std::string& id) const { return OracleSha3_64(Concat(K_vectors, StringBytes(id))); }

uint64_t OracleIndex::StoreKey(const Bytes32& key, uint64_t item_hash) {
  Bytes hash_bytes(8);
  // Low byte first, the opposite of index_id: 0x0102 is hashed as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) hash_bytes[static_cast<size_t>(i)] = static_cast<uint8_t>(item_hash >> (8 * i));
  return OracleSha3_64(Concat(key, hash_bytes));
}

// The name is hashed directly after the key, without the item hash step that the item records go
// through.
uint64_t OracleIndex::CentroidMetadataKey(const std::string& name) const {
  return OracleSha3_64(Concat(K_centroid_metadata, StringBytes(name)));
}

std::pair<uint64_t, uint64_t> OracleIndex::Token(uint32_t centroid, uint32_t position) const {
  // The index name enters through the salt, the position only through the leaf.
  const Bytes32 salt = OracleHmacSha3_256(K_name, LittleEndian32(centroid));
  const Bytes32 seed = OracleHmacSha3_256(index_key, LittleEndian32(centroid));
  return OracleToken(salt, OracleLeaf(seed, position, 32));
}

zelvor::Array2D<float> CountingVectors(size_t rows, size_t dimension, float offset) {
  zelvor::Array2D<float> vectors(rows, dimension);
  for (size_t r = 0; r < rows; ++r) {
    // Row 2, column 3 with offset 0.5 holds 2003.5. Values repeat across rows once the dimension
    // exceeds 1000, as row 0, column 1000 equals row 1, column 0.
    for (size_t c = 0; c < dimension; ++c) vectors.row(r)[c] = static_cast<float>(r * 1000 + c) + offset;
  }
  return vectors;
}

ItemBatch MakeBatch(const std::string& prefix, size_t count, size_t dimension, float offset) {
  ItemBatch batch;
  // Id i belongs to payload row i: prefix "d" with 5 items of dimension 1 gives d0 to d4 holding
  // 0, 1000, up to 4000.
  for (size_t i = 0; i < count; ++i) batch.ids.push_back(prefix + std::to_string(i));
  batch.payload = CountingVectors(count, dimension, offset);
  return batch;
}

}  // namespace zelvor_encrypted_index::testing
