#include "index/client.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/curl_global.h"
#include "core/error_frame.h"
#include "core/process_thread_count.h"
#include "core/utf8.h"
#include "index/payload_layout.h"
#include "index/index_write_lock.h"
#include "index/quantizer_cache.h"
#include "storage/store_kinds.h"

namespace zelvor {
namespace {

using internal::ReportExceptions;
using internal::TelemetryEventType;
using zelvor_encrypted_index::BackingStoreType;
using zelvor_encrypted_index::internal::backing_store::Keystore;

// Distinct texts for absent and present-but-empty, and no text can run into the next field.
std::string Field(const std::optional<std::string>& text) {
  return text ? std::to_string(text->size()) + ":" + *text : std::string("-");
}

// The configuration store's place as the store itself normalises it (CachePlace: a RocksDB
// folder by its canonical path, a Redis server and database whatever the order of the
// address's fields, a PostgreSQL server, database and table), so every spelling of one place
// gives one identity and shares its indexes' writer locks with the others. Fields the store
// ignores are left out for the same reason: clients that differ only there reach one place.
std::string IdentityOf(const DBConfig& location, const Keystore& store) {
  static std::atomic<uint64_t> next_memory_store{0};
  const std::string kind = std::to_string(static_cast<int32_t>(location.location));
  // A plain memory store's contents live and die with its client: no other client can reach them.
  if (location.location == Location::Memory) return kind + "#" + std::to_string(next_memory_store++);
  // Every thread-safe memory store of the process holds the same items.
  if (location.location == Location::ThreadSafeMemory) return kind;
  const std::string place = store.CachePlace();
  const std::optional<std::string> connection = place.empty() ? location.connection_string : place;
  // Only PostgreSQL (a table per name) and Redis (configuration in the hash of that name) read
  // the table name.
  const bool reads_table = location.location == Location::Postgres || location.location == Location::Redis;
  return kind + "|" + Field(reads_table ? location.table_name : std::nullopt) + "|" + Field(connection);
}

// A configuration of the same class as `source` with `metric` and one list.
std::unique_ptr<IndexConfig> WithMetric(const IndexConfig& source, DistanceMetric metric) {
  std::unique_ptr<IndexConfig> config;
  switch (source.index_type) {
    case IndexType::IVFPQ:
      config = std::make_unique<IndexIVFPQ>(source.dimension, source.pq_dim(), source.pq_bits(), metric);
      break;
    case IndexType::IVFFLAT:
      config = std::make_unique<IndexIVFFlat>(source.dimension, metric);
      break;
    case IndexType::IVFSQ:
      config = std::make_unique<IndexIVFSQ>(source.dimension, source.sq_bits(), metric);
      break;
    default:
      config = std::make_unique<IndexIVF>(source.dimension, metric);
      break;
  }
  config->embedding_model = source.embedding_model;
  config->set_n_lists(1);
  return config;
}

void Refuse(const std::string& message) { throw std::invalid_argument(message); }

// Some stores cut a name at a NUL byte (libpq does), so two names would reach one index.
void RefuseNulInName(const std::string& index_name) {
  if (index_name.find('\0') != std::string::npos) Refuse("Index name cannot contain a NUL character.");
}

}  // namespace

Client::Client(const std::string& key, const DBConfig& index, const DBConfig& config, const DBConfig& items,
               int threads, GPUConfig gpu)
    : index_location(index),
      config_location(config),
      items_location(items),
      vectors_location(index.location, index.table_name, index.connection_string),
      metadata_location(index.location, index.table_name, index.connection_string),
      id_location(index.location, index.table_name, index.connection_string),
      api_key(key),
      cpu_threads(threads),
      gpu_config(gpu),
      telemetry(std::make_shared<TelemetryAggregator>(api_key)) {
  internal::EnsureCurlGlobalInit();
  SetProcessThreadCount(cpu_threads);
  DBConfig* locations[kStoreCount] = {&index_location,   &config_location,   &items_location,
                                      &vectors_location, &metadata_location, &id_location};
  for (size_t role = 0; role < kStoreCount; ++role) {
    stores[role] = Keystore::CreateKeystore(*locations[role], static_cast<BackingStoreType>(role));
  }
  store_identity = IdentityOf(config_location, *stores[1]);
}

Client::Client(const std::string& key, const DBConfig& index, const DBConfig& config, const DBConfig& items,
               int threads, GPUConfig gpu, const std::string& /*working_dir*/)
    : Client(key, index, config, items, threads, gpu) {}

Client::~Client() {
  for (size_t role = kStoreCount; role-- > 0;) stores[role].reset();
  // The indexes of a plain memory store die with it, and no later client gets its identity:
  // their cached quantizers and their locks would stay in the process for good, one set per
  // client.
  if (config_location.location == Location::Memory) {
    ForgetIndexLocksOfStore(store_identity);
    try {
      QuantizerCache::Instance().RemoveStore(store_identity);
    } catch (const std::bad_alloc&) {
      // The entries then stay until the process exits, which is all they cost.
    }
  }
  telemetry.reset();
}

bool Client::StoresAllowConcurrentUse() const {
  return std::all_of(stores.begin(), stores.end(), [](const auto& store) { return store->AllowsConcurrentReads(); });
}

Logger& Client::TakeLogger(Logger* logger) {
  if (logger == nullptr) {
    logger = &DefaultLogger();
    logger->Reset();
  }
  SetCurrentLogger(logger);
  return *logger;
}

template <typename IndexStoreConfig>
void Client::FillStores(IndexStoreConfig& config) const {
  config.index_store = stores[0].get();
  config.config_store = stores[1].get();
  config.contents_store = stores[2].get();
  config.vectors_store = stores[3].get();
  config.metadata_store = stores[4].get();
  config.id_store = stores[5].get();
  // 0 leaves the process's OpenMP thread count alone; so must a negative count.
  config.cpu_threads = std::max(cpu_threads, 0);
  config.gpu_accelerated = gpu_config.flags;
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    IndexConfig* index_config, std::optional<DistanceMetric> metric,
                                                    Logger* logger) {
  Logger& log = TakeLogger(logger);
  telemetry->RecordEvent(TelemetryEventType::CreateIndex, 1);
  if (index_name.size() > kMaxIndexNameBytes) Refuse("Index name cannot be longer than 255 characters.");
  if (index_name.empty()) Refuse("Index name cannot be an empty string.");
  RefuseNulInName(index_name);
  // Names are listed as Python str: one that does not decode would break every listing.
  if (!IsValidUtf8(index_name)) Refuse("Index name must be valid UTF-8 text.");
  if (std::all_of(index_key.begin(), index_key.end(), [](uint8_t b) { return b == 0; })) {
    Refuse("Index key cannot be an empty array.");
  }
  if (index_config == nullptr) Refuse("Index configuration cannot be null.");
  if (index_config->n_lists() == 0) Refuse("n_lists cannot be 0.");
  if (static_cast<uint32_t>(index_config->index_type) > 3) Refuse("Index type must be IVF, IVFFLAT, IVFPQ, or IVFSQ.");
  if (static_cast<uint32_t>(metric.value_or(index_config->metric)) > 2) {
    Refuse("Metric must be Cosine, Euclidean or SquaredEuclidean.");
  }
  if (index_config->dimension > kMaxDimension) Refuse(DimensionTooLargeMessage(index_config->dimension));

  NewIndexConfig new_config;
  new_config.index_name = index_name;
  new_config.index_key = index_key;
  FillStores(new_config);
  new_config.tree_depth = 32;
  new_config.vocab_size = 1;
  new_config.payload_size = index_config->dimension * 4;

  std::unique_ptr<IndexConfig> with_metric = metric ? WithMetric(*index_config, *metric) : nullptr;
  IndexConfig* chosen = with_metric ? with_metric.get() : index_config;
  return std::make_unique<EncryptedIndex>(index_name, index_key, chosen, new_config, &log, telemetry, store_identity);
}

std::unique_ptr<EncryptedIndex> Client::CreateIndex(const std::string& index_name,
                                                    const std::array<uint8_t, 32>& index_key,
                                                    std::optional<DistanceMetric> metric, Logger* logger) {
  IndexIVFSQ defaults(0, 16, DistanceMetric::Euclidean);
  defaults.embedding_model = std::string();
  defaults.set_n_lists(1);
  return CreateIndex(index_name, index_key, &defaults, metric, logger);
}

std::unique_ptr<EncryptedIndex> Client::LoadIndex(const std::string& index_name,
                                                  const std::array<uint8_t, 32>& index_key, Logger* logger) {
  return ReportExceptions("LoadIndex", telemetry.get(), [&] {
    Logger& log = TakeLogger(logger);
    for (const DBConfig* location : {&index_location, &config_location, &items_location}) {
      if (location->location == Location::Memory) {
        Refuse("Memory location is not supported for loading an existing index.");
      }
    }
    if (index_name.empty()) Refuse("Index name cannot be an empty string.");
    RefuseNulInName(index_name);
    ExistingIndexConfig existing;
    existing.index_name = index_name;
    existing.index_key = index_key;
    FillStores(existing);
    return std::make_unique<EncryptedIndex>(index_name, index_key, existing, &log, telemetry, store_identity);
  });
}

std::vector<std::string> Client::ListIndexes() {
  telemetry->RecordEvent(TelemetryEventType::ListIndexes, 1);
  // The index items (".zvs", ".zei") live in the config store, so its kind picks the lister.
  std::vector<std::string> names = zelvor_encrypted_index::ListIndexesOfKind(config_location.location, config_location);
  // Some listers walk hash tables; callers get one order whatever the store.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zelvor
