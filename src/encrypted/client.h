// Client: one open encrypted index.
//
// A client holds the index key and the keys derived from it, the 64-bit index id, the six
// stores of the index (lent by the index front, never owned), the working copy of the
// counter map, the per-centroid salts and seeds and the encrypted token cache. Every
// operation of the encrypted layer on an index starts from it.
//
// Derived keys: K_x = HMAC-SHA3-256(index key, name bytes || suffix), suffix "" (K_name),
// ".contents", ".vectors", ".metadata", ".centroid_metadata", ".id". The index id is the
// first 8 bytes of K_name read big-endian. The index key itself seeds the per-centroid seeds
// and encrypts the counter map and both configuration items.
//
// What lives where (all under the index id; see add_items.cpp for the item records):
//   index store    token entries (8-byte rows), the counter map (map key 2^64 - 1, version
//                  key 42), per-centroid metadata records
//   config store   "<name>.zei" (this client's parameters) and "<name>.zvs" (the index
//                  front's state), each one AES-256-GCM record under the index key
//   vectors store  payload records, fixed rows of payload size + 28 bytes
//   metadata, id, contents stores   the variable item records
//
// RAM caches: the index, vectors and id stores (and the metadata store when asked) get the
// process-wide cache of their role; reads go to a cache once it is loaded, writes go to the
// store and then to its cache (Keystore's routing wrappers). The store, never the cache, is
// the authority of the counter map: positions are handed out by a compare-and-set on the
// store, and the cache receives a copy of whatever the store holds.
//
// Thread rules: the client has no lock; one operation of a client at a time. Clients that
// share an index, in one process or in several, coordinate only through the counter map's
// compare-and-set. Every operation runs on the caller's thread and may start OpenMP regions
// or store tasks of its own, all joined before it returns or throws.
//
// Secrets (the index key, the derived keys, the salts and seeds, the token cache's key) are
// wiped with OPENSSL_cleanse when the client is destroyed, when a constructor fails and by
// DeleteIndex(true), after which the client refuses every operation that needs a key.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/store_config.h"
#include "encrypted/centroid_tokens.h"
#include "encrypted/item_batch.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "encrypted/secret_bytes.h"
#include "encrypted/token_cache.h"
#include "storage/keystore.h"

namespace zelvor_encrypted_index {

using internal::backing_store::Keystore;

// What every client is built from: the index's name and key, the six stores it borrows (in
// role order) and its thread settings.
struct IndexClientConfig {
  std::string index_name;
  internal::cryptography::SecretKey index_key;  // assign a std::array; wiped with the config
  Keystore* index_store = nullptr;
  Keystore* config_store = nullptr;
  Keystore* contents_store = nullptr;
  Keystore* vectors_store = nullptr;
  Keystore* metadata_store = nullptr;
  Keystore* id_store = nullptr;
  std::optional<int> cpu_threads;          // OpenMP thread count for the process; 0 or less leaves it
  std::optional<uint8_t> gpu_accelerated;  // GPUConfig flag byte
};

// What the client of a new index is built from.
struct NewIndexConfig : IndexClientConfig {
  int tree_depth = 0;       // position bits per token path; new indexes use 32
  int vocab_size = 0;       // number of coarse centroids (lists)
  size_t payload_size = 0;  // payload bytes per item
};

// What the client of a stored index is built from; the index parameters come from "<name>.zei".
struct ExistingIndexConfig : IndexClientConfig {};

class Client {
 public:
  using Key = internal::cryptography::Bytes32;
  using EncryptedTokens = internal::encrypted_index::EncryptedTokens;

  // The version text written into the configuration of indexes this system creates.
  static constexpr const char* kClientVersion = "0.16.0";
  // Where the counter map lives in the index store.
  static constexpr uint64_t kCounterMapKey = 0xFFFFFFFFFFFFFFFFULL;
  static constexpr uint64_t kCounterMapVersionKey = 42;
  // The largest index parameters a client accepts, from its caller or from "<name>.zei":
  // each bounds the work or memory one operation may ask for (a token path is hashed once
  // per level, a vocabulary gets a salt, seed and count per centroid, every read allocates
  // payload-size rows). Indexes are created with depth 32; the index value size is always 8.
  static constexpr uint64_t kMaxTreeDepth = 64;
  static constexpr uint64_t kMaxVocabSize = uint64_t{1} << 22;
  static constexpr uint64_t kMaxPayloadSize = uint64_t{1} << 20;
  static constexpr uint64_t kIndexValueSize = 8;
  // The names of the two configuration items of the index `index_name`: this client's
  // parameters and the index front's state.
  [[nodiscard]] static std::string ConfigItemName(const std::string& index_name) { return index_name + ".zei"; }
  [[nodiscard]] static std::string StateItemName(const std::string& index_name) { return index_name + ".zvs"; }

  // A new index: refuses a name whose "<name>.zei" exists (unless the index store is a
  // memory store), stores "<name>.zei", attaches and loads the caches and sets the vectors
  // store's value size to payload size + 28. Every constructor makes `logger` the encrypted
  // layer's current logger and, when the thread count is not 0, sets the process's OpenMP
  // thread count.
  Client(NewIndexConfig& config, zelvor::Logger& logger);
  explicit Client(NewIndexConfig& config);
  // A stored index: reads "<name>.zei" (a wrong key fails with "Decryption failed for 1
  // items") and the counter map, then attaches and loads the caches.
  Client(ExistingIndexConfig& config, zelvor::Logger& logger);
  explicit Client(ExistingIndexConfig& config);
  // Stores counts changed since the last store (compare-and-set, never forced), then wipes
  // the secrets. Never throws.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Keys, configuration items, deletion (client.cpp, client_config_item.cpp) ----------
  void DeriveKeys();
  // One record under the index key as configuration item `name`; zero bytes are refused.
  void StoreConfig(const std::string& name, const std::vector<uint8_t>& bytes);
  // The plaintext of configuration item `name`; a missing or unauthentic item throws.
  [[nodiscard]] std::vector<uint8_t> LoadConfig(const std::string& name);
  // The "<name>.zei" table of the current parameters.
  [[nodiscard]] std::vector<uint8_t> SerializeIndexConfig() const;
  // Takes tree depth, vocabulary size, payload size, index value size and version from a
  // "<name>.zei" table and sets the vectors store's value size.
  void DeserializeIndexConfig(const std::vector<uint8_t>& bytes);
  void StoreIndexConfig(const std::vector<uint8_t>& bytes);
  [[nodiscard]] std::vector<uint8_t> LoadIndexConfig();
  // Changes the payload size: drops the cached payload records of the old width, sets the
  // vectors store's value size and rewrites "<name>.zei". The current size writes nothing.
  void payload_size(size_t payload_size);
  // Removes the index's tokens, counter map, centroid metadata, payloads, metadata and
  // identifiers (and empties the token cache). With `delete_config` also its contents and
  // both configuration items, and wipes the secrets; otherwise rewrites "<name>.zei" and
  // keeps the counter map with zero counts (EmptyIndexStore). With `delete_config`, a
  // configuration item of the name that does not open under this client's key (the index was
  // deleted and the name made again under another key) is refused with std::runtime_error
  // before anything is deleted.
  void DeleteIndex(bool delete_config);
  // Makes the salts and seeds current for the vocabulary size.
  void GetSaltsAndSeeds();
  void EnableCaches(bool include_metadata);
  // Loads every cached store's copy of the index, and the store's counter map into the
  // index cache at the store's version.
  void EagerLoadCaches();
  // Makes every cached store's copy of the index equal to the store's, whatever other
  // processes wrote or removed since this process loaded it, and puts the store's counter
  // map into the index cache.
  void ReloadCaches();

  [[nodiscard]] int tree_depth() const { return static_cast<int>(tree_depth_); }
  [[nodiscard]] int vocab_size() const { return static_cast<int>(vocab_size_); }
  [[nodiscard]] int cpu_threads() const { return static_cast<int>(cpu_threads_); }
  [[nodiscard]] bool gpu_accelerated() const { return gpu_accelerated_ != 0; }
  [[nodiscard]] size_t payload_size() const { return payload_size_; }
  [[nodiscard]] size_t index_value_size() const { return index_value_size_; }
  [[nodiscard]] std::string index_name() const { return index_name_; }
  [[nodiscard]] std::string version() const { return version_; }

  // ---- Counter map (counter_map.cpp) -----------------------------------------------------
  // Reads the counter map into the working copy (from the loaded index cache when it holds
  // one, else from the store). No stored map gives vocabulary-size zeros and version 0.
  void LoadMap();
  // Compare-and-set of the working copy against the version of the last load; on success
  // the index cache receives the stored map. The working copy is zeroed either way.
  [[nodiscard]] bool StoreMap();
  // Hands out one position per id (consecutive under one centroid, in list order), stored
  // before it returns: loads the store's map, counts, compare-and-sets, and retries a lost
  // race after 30-70 ms, up to 100 attempts. An id outside the map is std::out_of_range; a
  // centroid whose positions are all handed out is std::length_error (nothing is stored).
  [[nodiscard]] std::vector<uint32_t> UpdateMap(std::vector<uint32_t>& centroid_ids);
  // Sets the vocabulary size. A stored map of another length is replaced by zeros (stored
  // with the same retries as UpdateMap); the salts and seeds are rebuilt.
  void ResizeVocabulary(size_t vocab_size);
  // Empties the index store (and its cache) but for the counter map, whose counts are then
  // zeroed by a compare-and-set (when a map is stored). Unlike deleting the key space, this
  // keeps the map's stored version rising over the index's whole life, so that caches of
  // other processes, which only ever move their copy forward, take the emptied map.
  void EmptyIndexStore();
  // Positions handed out so far (LoadMap, then the sum).
  [[nodiscard]] uint64_t num_vectors();
  [[nodiscard]] const std::vector<uint32_t>& get_counter_map() const { return counter_map_; }

  // ---- Cache refresh (cache_refresh.cpp) -------------------------------------------------
  // Brings the index cache (and the vectors, id and metadata caches) up to date with
  // positions other clients stored since it was loaded. False without a cache or when the
  // cache is current.
  [[nodiscard]] bool RefreshCaches();
  // Fetches the index entries of positions cached[c] .. stored[c] - 1 of every centroid into
  // the index cache and returns their item hashes, centroid by centroid.
  [[nodiscard]] std::vector<uint64_t> RefreshIndexCacheIncremental(const std::vector<uint32_t>& cached_counts,
                                                                   const std::vector<uint32_t>& stored_counts);
  void ClearVectorsCache();
  void StoreIndexValueSizeToConfig(const size_t& size);

  // ---- Adding and removing items (add_items.cpp, update_indexes.cpp) --------------------
  // Adds item i under centroid_ids[i]. The whole batch is checked before anything is
  // written or any position handed out; a rejected batch changes nothing.
  void AddItems(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  // Deletes the item records; tokens and the counter map stay.
  void RemoveItems(const std::vector<std::string>& ids);
  // Replaces every token of the index by the batch's (which must list every item); checked
  // first, so a rejected rebuild keeps the index searchable.
  void RebuildIndex(ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  void AddCentroidMetadata(const std::vector<std::string>& names, const std::vector<std::vector<uint8_t>>& data);
  void ValidateInputSizes(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  // Deletes the records of the items (given as identifiers, hashes and record keys, one of
  // each per item) whose payload record is stored; lists of different lengths are refused
  // with std::invalid_argument before anything is read.
  void CheckAndRemoveDuplicates(const std::vector<std::string>& ids, const std::vector<uint64_t>& item_hashes,
                                const std::vector<uint64_t>& metadata_keys, const std::vector<uint64_t>& id_keys,
                                const std::vector<uint64_t>& contents_keys);
  void UpdateIndexes(std::vector<uint64_t>& item_hashes, std::vector<uint64_t>& metadata_keys,
                     std::vector<uint64_t>& id_keys, ItemBatch& batch, const EncryptedTokens& tokens);
  void UpdateIndexBackingStore(const EncryptedTokens& tokens);
  [[nodiscard]] EncryptedTokens DispatchIngestCentroids(std::vector<uint64_t>& item_hashes,
                                                        std::vector<uint32_t> centroid_ids,
                                                        const std::vector<uint32_t>& positions);
  void HandleContents(std::vector<uint64_t> contents_keys, ItemBatch& batch);

  // ---- Retrieval (retrieve_neighbors.cpp, retrieve_items.cpp) ----------------------------
  // Every position handed out under the probed centroids: item hash, presence of its
  // payload record and decrypted payload. On failure the result is emptied and no
  // plaintext of the call is left in it.
  void RetrieveNeighbors(std::vector<uint32_t>& probe, RetrieveNeighborsResult& result);
  void RetrieveItemMetadata(const std::vector<uint64_t>& item_hashes, std::vector<std::string>& texts);
  void RetrieveItemIDs(const std::vector<uint64_t>& item_hashes, std::vector<std::string>& ids);
  // The requested identifiers that have a payload record, metadata text or contents, in
  // request order; `fields` selects what is read (empty: everything).
  [[nodiscard]] std::vector<RetrievedItem> RetrieveItems(const std::vector<std::string>& ids,
                                                         const std::vector<zelvor::ItemFields>& fields);
  [[nodiscard]] std::vector<std::vector<uint8_t>> RetrieveCentroidMetadata(const std::vector<std::string>& names);
  // The same read from the index store itself, whatever its RAM cache holds: for changing
  // what other processes may have changed since this process loaded the index.
  [[nodiscard]] std::vector<std::vector<uint8_t>> RetrieveStoredCentroidMetadata(const std::vector<std::string>& names);
  // Every item with an identifier record; the batch belongs to the calling thread and stays
  // valid until that thread's next call.
  [[nodiscard]] ItemBatch& RetrieveAllEmbeddings();

 private:
  // The key material; each key wipes itself when the client is destroyed (also by a failed
  // constructor).
  struct Keys {
    internal::cryptography::SecretKey index_key;
    internal::cryptography::SecretKey K_name;
    internal::cryptography::SecretKey K_contents;
    internal::cryptography::SecretKey K_vectors;
    internal::cryptography::SecretKey K_metadata;
    internal::cryptography::SecretKey K_centroid_metadata;
    internal::cryptography::SecretKey K_id;

    void Wipe();
  };

  // Shared steps of the constructors (client.cpp).
  // What both kinds of construction share: stores, thread settings, index key and index id.
  Client(const IndexClientConfig& config, zelvor::Logger& logger);
  void StartClient(zelvor::Logger& logger);
  void SetVectorsValueSize();
  // Best effort, after a failed creation: removes the configuration item it wrote.
  void ForgetHalfCreatedIndex();
  // The cache set-up of EagerLoadCaches and ReloadCaches, loading each cached store with `load`.
  void LoadCaches(void (Keystore::*load)(const uint64_t&));
  [[noreturn]] void LogAndThrowRuntime(const std::string& text) const;
  void Log(zelvor::LogLevel level, const std::string& message) const { logger_->Log(level, message); }
  // Refuses operations after DeleteIndex(true) wiped the keys.
  void RequireLiveIndex() const;
  // Throws std::runtime_error unless each configuration item of the name that exists opens
  // under this client's key.
  void RequireOwnConfigItems();
  // Throws `Refusal` with `context` + "<field> <value> is outside <low> to <high>" unless
  // the parameters are within the limits above; changes nothing.
  template <typename Refusal>
  void RequireParametersInRange(const std::string& context, uint64_t tree_depth, uint64_t vocab_size,
                                uint64_t payload_size, uint64_t index_value_size) const;
  // The width of a payload record; throws std::runtime_error unless the vectors store (and
  // its cache) keep exactly that value size for this index.
  [[nodiscard]] size_t CheckedPayloadRecordWidth() const;
  // Throws std::invalid_argument unless payload rows of `width` bytes fit the payload size.
  void RequirePayloadRowWidth(size_t width) const;
  // Throws std::out_of_range unless every id is below the vocabulary size.
  void RequireCentroidsInRange(const std::vector<uint32_t>& centroid_ids, size_t bound) const;
  [[nodiscard]] std::string ZeiName() const { return ConfigItemName(index_name_); }
  [[nodiscard]] std::string ZvsName() const { return StateItemName(index_name_); }

  // Counter map internals (counter_map.cpp).
  // Positions a centroid can hold: 2^depth for depths below 32 (each position needs a token
  // path of its own), else 2^32 - 1 (the largest count).
  [[nodiscard]] uint64_t PositionCapacity() const;
  // The index store's own counter map and version (never the cache's), as one stored pair.
  [[nodiscard]] internal::backing_store::MapAndVersion ReadStoredMap();
  // Sets the working copy and version from a map as read (decrypted strictly).
  void AdoptMap(const internal::backing_store::MapAndVersion& stored);
  // Loads the store's own map (never the cache), runs `change` on the working copy and
  // stores it, retrying lost races; returns what the successful `change` returned.
  template <typename Change>
  auto ChangeStoredMap(Change&& change);
  // Gives the index cache (when one is attached) the map bytes at `version`, unless it holds
  // that version or a newer one: mirrors of several clients only move it forward.
  void MirrorMapIntoCache(std::span<const uint8_t> bytes, uint64_t version);
  // Copies the store's current map into the index cache (when one is attached).
  void MirrorStoredMapIntoCache();

  // Validation shared by AddItems and RebuildIndex (add_items.cpp).
  void ValidateBatch(const ItemBatch& batch, const std::vector<uint32_t>& centroid_ids);
  [[nodiscard]] std::vector<uint64_t> ItemHashes(const std::vector<std::string>& ids) const;
  // The metadata, identifier and contents keys of item hashes, in that order.
  struct RecordKeys {
    std::vector<uint64_t> metadata;
    std::vector<uint64_t> id;
    std::vector<uint64_t> contents;
  };
  [[nodiscard]] RecordKeys ItemRecordKeys(const std::vector<uint64_t>& item_hashes) const;
  void DeleteItemRecords(const std::vector<uint64_t>& item_hashes, const RecordKeys& keys);
  // The payload records of `item_hashes` from the vectors store (or its cache), one row of
  // `record_width` bytes each. Throws std::runtime_error when the rows come back in another
  // shape: another index object of the process may change the width (training) after the
  // caller checked it, and rows read at the checked width would run past their end.
  [[nodiscard]] zelvor::Array2D<uint8_t> ReadPayloadRecords(const std::vector<uint64_t>& item_hashes,
                                                            size_t record_width);
  // 1 for item i when its payload record (row i of `payload_records`) and its identifier
  // record (under id_keys[i]) both exist: only then is an item found by any read.
  [[nodiscard]] std::vector<uint8_t> ItemsPresent(const zelvor::Array2D<uint8_t>& payload_records,
                                                  std::span<const uint64_t> id_keys);
  // Deletes the contents records that exist under `contents_keys`.
  void DeleteStoredContents(const std::vector<uint64_t>& contents_keys);
  [[nodiscard]] std::vector<std::vector<uint8_t>> ReadAndDecryptVariable(Keystore& store,
                                                                         const std::vector<uint64_t>& keys,
                                                                         const Key& key);

  int64_t tree_depth_ = 0;
  int64_t vocab_size_ = 0;
  int64_t cpu_threads_ = 1;
  uint8_t gpu_accelerated_ = 0;
  uint64_t payload_size_ = 0;
  std::vector<uint32_t> counter_map_;
  uint64_t map_version_ = 0;
  // Set when the working copy holds counts changed since they were loaded that no store
  // has tried to write; only such counts are stored by the destructor.
  bool counter_map_dirty_ = false;
  std::unique_ptr<internal::encrypted_index::cpu::EncryptedTokenCache> token_cache_;
  Keys keys_;
  uint64_t index_value_size_ = 8;
  std::string index_name_;
  uint64_t index_id_ = 0;
  Keystore* index_store_ = nullptr;
  Keystore* config_store_ = nullptr;
  Keystore* contents_store_ = nullptr;
  Keystore* vectors_store_ = nullptr;
  Keystore* metadata_store_ = nullptr;
  Keystore* id_store_ = nullptr;
  std::vector<internal::encrypted_index::SaltsAndSeeds> salts_and_seeds_;
  std::string version_;
  zelvor::Logger* logger_ = nullptr;
  bool deleted_ = false;  // DeleteIndex(true) ran: secrets wiped, nothing more is written
};

}  // namespace zelvor_encrypted_index
