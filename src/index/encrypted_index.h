// EncryptedIndex: one open index, the object every index operation runs through.
//
// Where each operation group is defined:
//   encrypted_index.cpp      constructors, destructor, DeleteIndex, Delete, GetNumVectors,
//                            ListIDs, the readers, the not-connected rule
//   index_state.cpp          SerializeIndexState, DeserializeIndexState, SyncStoredIndexState
//   quantizer_lifecycle.cpp  LoadQuantizersFromCache, CacheQuantizers, AcquireQuantizers
//   upsert.cpp               Upsert with its checks, the dimension, the untrained ingestion
//   ingest_trained.cpp       IngestTrained, UpdateMetadata
//   get.cpp                  Get
//   query.cpp                Query, Retrieve
//   filtering.cpp            PreFiltering, PostFiltering
//   training.cpp             TrainIndex
//
// The object owns its configuration, its 32-byte key, its quantizer sets and its encrypted
// client; it borrows the six stores of the zelvor::Client that made it (through the encrypted
// client) and the logger it was given, so both must outlive it.
//
// Connected from a successful constructor until DeleteIndex; afterwards the client, the
// configuration and the name are gone, the key is zero, and every operation fails with
// kNotConnectedMessage (Upsert as std::logic_error logged at ERROR, every other operation as
// std::runtime_error logged at CRITICAL).
//
// Quantizers are in clear only inside an operation: an operation that needs them starts with
// AcquireQuantizers(), whose QuantizerScope wipes them (and wipes and releases the reduced
// set of pre-filtering) however the operation ends.
//
// Thread rules: the object holds no lock and its operations must not overlap (each rewrites
// the decrypted quantizers); callers serialise them. Different objects, also of the same
// index, may run at once; they share the process-wide quantizer cache and the stores, and the
// writers among them (TrainIndex, Upsert, Delete, DeleteIndex) take turns on the index's
// writer lock (index_write_lock.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "core/logger.h"
#include "core/store_config.h"
#include "core/telemetry_aggregator.h"
#include "encrypted/client.h"
#include "encrypted/retrieve_neighbors_result.h"
#include "index/item_result.h"
#include "index/pre_filter_result.h"
#include "index/quantizer_cache.h"
#include "index/quantizer_seal.h"
#include "index/quantizer_set.h"
#include "index/query_params.h"
#include "index/query_results.h"
#include "index/training_config.h"

namespace zelvor {

using internal::TelemetryAggregator;
using zelvor_encrypted_index::ExistingIndexConfig;
using zelvor_encrypted_index::NewIndexConfig;

inline constexpr const char* kNotConnectedMessage =
    "Not connected to any index. Please call `CreateIndex()` or `LoadIndex()` before calling this function.";

class EncryptedIndex {
 public:
  // A new index: validates the name and n_lists, keeps a clone of `index_config`, builds the
  // encrypted client (which refuses an existing name and writes "<name>.zei") and stores the
  // index state as "<name>.zvs"; when that fails, it deletes what the client wrote, so the
  // name stays free. A "<name>.zei" without its "<name>.zvs" (a creation killed in between)
  // is dropped first. `store_identity` names the configuration store for the quantizer cache
  // (zelvor::Client passes Client::StoreIdentity); empty: this object's own store object
  // stands for it.
  EncryptedIndex(const std::string& index_name, const std::array<uint8_t, 32>& index_key, IndexConfig* index_config,
                 NewIndexConfig& new_config, Logger* logger, std::shared_ptr<TelemetryAggregator> telemetry,
                 const std::string& store_identity = {});
  // A stored index: reads "<name>.zei", the counter map and "<name>.zvs", caches the
  // quantizers and, when trained, makes the vocabulary size n_lists. Never routes to the GPU.
  EncryptedIndex(const std::string& index_name, const std::array<uint8_t, 32>& index_key,
                 ExistingIndexConfig& existing_config, Logger* logger, std::shared_ptr<TelemetryAggregator> telemetry,
                 const std::string& store_identity = {});
  ~EncryptedIndex();

  EncryptedIndex(const EncryptedIndex&) = delete;
  EncryptedIndex& operator=(const EncryptedIndex&) = delete;

  // ---- Items ----------------------------------------------------------------------------
  // Adds or replaces items. `vectors` may be moved from (untrained and trained IVFFLAT
  // indexes take the caller's matrix). `contents` and `metadata` are empty or one per item.
  void Upsert(const std::vector<std::string>& ids, Array2D<float>& vectors,
              const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata);
  // One result list per query row; the column count must equal the index dimension.
  [[nodiscard]] QueryResults Query(const Array2D<float>& queries, const QueryParams& params);
  // The stored items among `ids`, in the encrypted client's order; `fields` selects what is
  // read (empty: everything).
  [[nodiscard]] std::vector<ItemResult> Get(const std::vector<std::string>& ids, const std::vector<ItemFields>& fields);
  void TrainIndex(const TrainingConfig& config);
  // Deletes the items' records (their list positions stay handed out).
  void Delete(const std::vector<std::string>& ids);
  // Deletes everything the index has in the six stores, both configuration items and its
  // quantizer cache entry, wipes the key and quantizers and disconnects the object.
  void DeleteIndex();

  // ---- Counts and readers ---------------------------------------------------------------
  // Positions handed out by the counter map (deletions do not lower it).
  [[nodiscard]] uint64_t GetNumVectors();
  // The identifiers of all stored items.
  [[nodiscard]] std::vector<std::string> ListIDs();
  [[nodiscard]] bool IsTrained() const { return is_trained; }
  // Empty after DeleteIndex.
  [[nodiscard]] const std::string& GetIndexName() const { return index_name; }
  // Null after DeleteIndex.
  [[nodiscard]] const IndexConfig* GetIndexConfig() const { return config.get(); }

 private:
  friend struct EncryptedIndexTestPeer;

  // ---- Not-connected rule, logging, telemetry (encrypted_index.cpp) ----------------------
  // Logs kNotConnectedMessage at CRITICAL and throws std::runtime_error when disconnected.
  void RequireConnected() const;
  // Upsert's form: logs at ERROR and throws std::logic_error.
  void RequireConnectedForUpsert() const;
  void Log(LogLevel level, const std::string& message) const;
  void Count(internal::TelemetryEventType type, int32_t count) const;
  // The sum of the reloaded counter map.
  [[nodiscard]] uint64_t CountedPositions();

  // ---- Stored index state (index_state.cpp) ---------------------------------------------
  // The "<name>.zvs" bytes of this object's name, configuration, quantizers, flag, version.
  [[nodiscard]] std::vector<uint8_t> SerializeIndexState() const;
  // Replaces configuration, quantizers, flag and version with those of `bytes`. A state that
  // names another index throws std::runtime_error "The stored state of index <name> belongs
  // to index <other>" and changes nothing.
  void DeserializeIndexState(const std::vector<uint8_t>& bytes);
  // Re-reads "<name>.zvs" and reloads what changed; true when it reloaded. Never throws a
  // standard exception, except, with `state_must_exist`, the failure to read the state (as
  // ReadStoredState throws it; a configuration store that keeps no state reads as unchanged).
  bool SyncStoredIndexState(bool state_must_exist = false);

  // ---- Quantizer cache (quantizer_lifecycle.cpp) ----------------------------------------
  // Makes `quantizers` hold this index's clear quantizers: from the cache when its entry
  // matches this object's version and trained flag, else rebuilt from the stored state (or,
  // where the configuration store keeps none, from this object's own sealed copy) and cached.
  // A trained set that cannot be restored throws std::runtime_error. Every operation that
  // needs quantizers holds the returned scope until it ends.
  [[nodiscard]] QuantizerScope AcquireQuantizers();
  // A cache hit made from this object's version and flag replaces `quantizers`.
  bool LoadQuantizersFromCache();
  // Seals `quantizers` into this object's own copy and the cache ("No quantizers to cache"
  // at WARNING when there are none).
  void CacheQuantizers();
  // Rebuilds `quantizers` after a cache miss (see AcquireQuantizers).
  void RestoreQuantizers();
  // The stored state's bytes; empty when the configuration store keeps no configuration
  // items (the plain memory store) or holds none. Other store failures are thrown.
  [[nodiscard]] std::vector<uint8_t> ReadStoredState();
  // On a trained index, makes the encrypted client's vocabulary size n_lists.
  void MatchVocabularyToLists();
  // Makes the encrypted client's payload size the one of this object's type and state (after
  // another object trained the index, this object's client still has the old one).
  void MatchPayloadSizeToState();
  // The stamp of this object's quantizers and its quantizer cache entry.
  [[nodiscard]] QuantizerStamp Stamp() const { return {quantizer_version, is_trained}; }
  [[nodiscard]] QuantizerCacheKey CacheKey() const { return {store_identity, index_name}; }

  // ---- Upsert (upsert.cpp, ingest_trained.cpp) ------------------------------------------
  // The size checks of Upsert that precede any write (identifiers, vectors, metadata).
  void RequireUpsertShape(const std::vector<std::string>& ids, const Array2D<float>& vectors,
                          const std::vector<std::string>& metadata) const;
  // Fixes the dimension (and an IVFPQ pq_dim of 0) on first use and stores what changed;
  // refuses vectors of another dimension.
  void FixDimension(size_t dimension);
  // Takes the stored state when it holds a dimension this object does not know yet.
  void AdoptStoredDimension();
  // Hands checked, distinct items to the trained or untrained ingestion.
  void Ingest(Array2D<float>& vectors, const std::vector<std::string>& ids,
              const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata);
  // The trained path of Upsert; training re-ingests with `rebuild` true.
  void IngestTrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                     const std::vector<std::vector<uint8_t>>& contents, const std::vector<std::string>& metadata,
                     bool rebuild);
  // Merges item i's metadata into the summaries of list list_ids[i]; nothing when every text is
  // empty. Failures are logged and thrown as std::runtime_error "Error updating metadata: ...".
  void UpdateMetadata(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids);

  // ---- Query (query.cpp, filtering.cpp) --------------------------------------------------
  // The query core, with the quantizers acquired and the parameters settled.
  [[nodiscard]] QueryResults Retrieve(const Array2D<float>& queries, const QueryParams& params);
  // The coarse codebook to probe under `filters` (trained indexes only).
  [[nodiscard]] PreFilterResult PreFiltering(const std::string& filters);
  // Drops the candidates whose metadata fails `filters`; `metadata` holds one text per candidate.
  void PostFiltering(zelvor_encrypted_index::RetrieveNeighborsResult& candidates, std::vector<std::string>& metadata,
                     const std::string& filters);

  // ---- Training (training.cpp) ----------------------------------------------------------
  // Items read for training: float vectors (decoded where stored as codes), identifiers,
  // metadata texts and contents, row for row.
  struct TrainingItems {
    Array2D<float> vectors;
    std::vector<std::string> ids;
    std::vector<std::string> metadata;
    std::vector<std::vector<uint8_t>> contents;
  };
  // The stored contents of each identifier (empty where none is stored).
  [[nodiscard]] std::vector<std::vector<uint8_t>> ReadContents(const std::vector<std::string>& ids);
  // Every stored item, its payload read in the form of the index's state before training.
  [[nodiscard]] TrainingItems ReadAllItems(bool was_trained);
  [[nodiscard]] Array2D<float> VectorsOfPayload(const Array2D<uint8_t>& rows, bool was_trained) const;
  // The caller's n_lists or the automatic one, refused unless there are 2 x n_lists items.
  [[nodiscard]] size_t ChooseListCount(const TrainingConfig& training, const Array2D<float>& vectors);
  [[nodiscard]] std::unique_ptr<QuantizerSet> TrainQuantizers(const TrainingConfig& training,
                                                               const Array2D<float>& vectors, size_t n_lists);
  // The items at positions the first counter snapshot did not cover (each identifier once),
  // read in the form of the index's state before training. The caches must already hold the
  // positions of `second_counts`.
  [[nodiscard]] TrainingItems ReadLateItems(const std::vector<uint32_t>& first_counts,
                                            const std::vector<uint32_t>& second_counts, bool was_trained);
  // `items` with each late row in place of the row of its identifier (the late one is the
  // newer copy), then the late rows of identifiers `items` lacks.
  [[nodiscard]] static TrainingItems WithLateItems(const TrainingItems& items, const TrainingItems& late);
  // Payload size, version, flag, stored state, cache and vocabulary of the trained index.
  void InstallTrainedQuantizers(std::unique_ptr<QuantizerSet> trained, size_t n_lists);
  // Every item read, old and late, in the trained layout (one rebuild).
  void Reingest(const TrainingItems& items, const TrainingItems& late);
  // After a failed re-ingest: the index untrained, every item read under list 0 with its
  // full vector, the stored state untrained.
  void RestoreUntrained(const TrainingItems& items, const TrainingItems& late, size_t n_lists_before);

  uint8_t gpu_flags = 0;  // GPUConfig bits routed to ThrowCudaUnavailable (SelectRoutines)
  std::string index_name;
  std::unique_ptr<IndexConfig> config;
  zelvor_encrypted_index::internal::cryptography::SecretKey index_key;  // wiped on DeleteIndex and destruction
  std::unique_ptr<QuantizerSet> quantizers;
  std::unique_ptr<QuantizerSet> filtered_quantizers;  // pre-filtering's reduced set, one query long
  bool is_trained = false;
  int32_t quantizer_version = 0;
  std::unique_ptr<zelvor_encrypted_index::Client> client;  // empty: not connected
  Logger* logger = nullptr;
  std::shared_ptr<TelemetryAggregator> telemetry;
  // The configuration store's identity, half of the quantizer cache key.
  std::string store_identity;
  // This object's own sealed quantizers, for configuration stores that keep no state.
  std::shared_ptr<const SealedQuantizers> sealed_copy;
};

}  // namespace zelvor
