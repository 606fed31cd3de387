// zelvor::Client: the entry object of the library. It opens the six stores every index made
// from it uses, owns the telemetry aggregator those indexes share, and creates, loads and
// lists indexes.
//
// Store roles and where they live: index, vectors, metadata and id stores at the index
// location, the config store at the config location, the contents store at the items
// location. Indexes borrow the stores through plain pointers: every EncryptedIndex made by a
// client must be destroyed before it.
//
// Thread rules: the client holds no lock. CreateIndex, LoadIndex and ListIndexes only read
// its members (and set the process-wide current logger, last writer wins); whether indexes
// of one client may run at once is the stores' own property.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/index_config.h"
#include "core/logger.h"
#include "core/store_config.h"
#include "core/telemetry_aggregator.h"
#include "index/encrypted_index.h"
#include "storage/keystore.h"

namespace zelvor {

class Client {
 public:
  static constexpr size_t kMaxIndexNameBytes = 255;

  // Starts the telemetry worker, initialises libcurl once per process, sets the process's
  // OpenMP thread count when cpu_threads > 0, and opens the six stores (a store that cannot
  // be opened throws, after logging at CRITICAL).
  Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
         const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config);
  // The same; the working directory is accepted and changes nothing.
  Client(const std::string& api_key, const DBConfig& index_location, const DBConfig& config_location,
         const DBConfig& items_location, int cpu_threads, GPUConfig gpu_config, const std::string& working_dir);
  // Releases the stores in reverse role order, then this client's share of the telemetry.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A new index. `index_config` is borrowed (the index keeps a clone); with `metric` the
  // index gets a configuration of the same class with that metric and n_lists 1. `logger`
  // may be null (the default logger, reset to ERROR without file output, is used). Refusals
  // are std::invalid_argument, in this order: "Index name cannot be longer than 255
  // characters.", "Index name cannot be an empty string.", "Index name cannot contain a NUL
  // character.", "Index name must be valid UTF-8 text.", "Index key cannot be an empty
  // array.", "n_lists cannot be 0.", "Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ.",
  // "Metric must be Cosine, Euclidean or SquaredEuclidean.", and "Dimension <d> is too
  // large: the largest is 262144." (the largest payload a vector may have, 1 MiB).
  [[nodiscard]] std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                                            const std::array<uint8_t, 32>& index_key,
                                                            IndexConfig* index_config,
                                                            std::optional<DistanceMetric> metric, Logger* logger);
  // The same with the default configuration: IndexIVFSQ, dimension 0 (fixed by the first
  // upsert), Euclidean, an empty embedding-model name, n_lists 1, sq_bits 16.
  [[nodiscard]] std::unique_ptr<EncryptedIndex> CreateIndex(const std::string& index_name,
                                                            const std::array<uint8_t, 32>& index_key,
                                                            std::optional<DistanceMetric> metric, Logger* logger);
  // An existing index. Memory locations are refused ("Memory location is not supported for
  // loading an existing index."), as are an empty name and one with a NUL byte
  // (std::invalid_argument, the texts of CreateIndex).
  [[nodiscard]] std::unique_ptr<EncryptedIndex> LoadIndex(const std::string& index_name,
                                                          const std::array<uint8_t, 32>& index_key, Logger* logger);
  // The names of the indexes whose configuration items lie at the config location, sorted
  // (the config location's kind picks the lister). A lister
  // failure is written to stderr and reported as std::invalid_argument "Listing indexes is
  // only supported for Postgres, Redis, RocksDB, Memory, and S3 locations.".
  [[nodiscard]] std::vector<std::string> ListIndexes();

  [[nodiscard]] int get_cpu_threads() const { return cpu_threads; }
  [[nodiscard]] bool is_gpu_enabled() const { return gpu_config.flags != 0; }
  [[nodiscard]] GPUConfig get_gpu_config() const { return gpu_config; }

  // The identity of the configuration store, which keys the quantizer cache and the writer
  // locks: the location, its table name where the store reads one (PostgreSQL, Redis) and
  // its place as the store names it for its RAM cache (Keystore::CachePlace; the connection
  // text where it names none); the location alone for the thread-safe memory store, which
  // every client of the process shares; and for a plain memory store (whose contents die with
  // it) also this client's serial number.
  [[nodiscard]] const std::string& StoreIdentity() const { return store_identity; }

  // False when any of the six stores serves one thread at a time (a plain memory store): then
  // no two indexes of this client, nor the client itself, may use them at once.
  [[nodiscard]] bool StoresAllowConcurrentUse() const;

 private:
  friend struct ClientTestPeer;
  using Keystore = zelvor_encrypted_index::internal::backing_store::Keystore;
  static constexpr size_t kStoreCount = 6;

  template <typename IndexStoreConfig>
  void FillStores(IndexStoreConfig& config) const;
  // Makes `logger` (or the reset default logger) current and returns it.
  static Logger& TakeLogger(Logger* logger);

  DBConfig index_location;
  DBConfig config_location;
  DBConfig items_location;
  DBConfig vectors_location;
  DBConfig metadata_location;
  DBConfig id_location;
  std::string api_key;
  int32_t cpu_threads = 0;
  GPUConfig gpu_config;
  std::shared_ptr<TelemetryAggregator> telemetry;
  std::array<std::unique_ptr<Keystore>, kStoreCount> stores;  // by BackingStoreType
  std::string store_identity;
};

}  // namespace zelvor
