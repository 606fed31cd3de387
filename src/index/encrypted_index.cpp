#include "index/encrypted_index.h"

#include <numeric>
#include <stdexcept>
#include <utility>

#include "core/error_frame.h"
#include "index/index_write_lock.h"

namespace zelvor {
namespace {

using internal::ReportExceptions;
using internal::TelemetryEventType;

// Without an identity from the client, the configuration store object stands for itself.
std::string IdentityOr(const std::string& store_identity, const void* config_store) {
  if (!store_identity.empty()) return store_identity;
  return "store@" + std::to_string(reinterpret_cast<uintptr_t>(config_store));
}

// A process killed after the encrypted client stored its configuration item and before the
// index state was stored left a name nobody can load, list or delete, which every creation
// refused for good. No object of that index ever existed, so nothing was stored under it: its
// lone item is dropped and the name created again. A deletion cut short before its last step
// leaves the same item alone, once every record of the index is gone.
void ForgetUnfinishedCreation(const NewIndexConfig& config, Logger& logger) {
  zelvor_encrypted_index::Keystore& store = *config.config_store;
  if (!store.KeepsConfigItems()) return;
  const std::string client_item = zelvor_encrypted_index::Client::ConfigItemName(config.index_name);
  if (!store.ConfigItemExists(client_item)) return;
  if (store.ConfigItemExists(zelvor_encrypted_index::Client::StateItemName(config.index_name))) return;
  logger.Log(LogLevel::WARNING,
             "Taking over index name " + config.index_name + ", left by a creation or deletion that never finished");
  store.DeleteConfigItem(client_item);
}

}  // namespace

EncryptedIndex::EncryptedIndex(const std::string& name, const std::array<uint8_t, 32>& key, IndexConfig* index_config,
                               NewIndexConfig& new_config, Logger* log, std::shared_ptr<TelemetryAggregator> counts,
                               const std::string& store)
    : index_name(name),
      index_key(key),
      quantizers(std::make_unique<QuantizerSet>()),
      logger(log != nullptr ? log : &GetLogger()),
      telemetry(std::move(counts)),
      store_identity(IdentityOr(store, new_config.config_store)) {
  try {
    ReportExceptions("EncryptedIndex", telemetry.get(), [&] {
      Log(LogLevel::INFO, "EncryptedIndex created with new index configuration");
      if (index_name.empty()) {
        Log(LogLevel::ERROR, "Index name cannot be an empty string.");
        throw std::invalid_argument("Index name cannot be an empty string.");
      }
      if (index_config->n_lists() == 0) {
        Log(LogLevel::ERROR, "n_lists cannot be 0.");
        throw std::invalid_argument("n_lists cannot be 0.");
      }
      config = index_config->clone();
      gpu_flags = new_config.gpu_accelerated.value_or(0);
      // Another creation of the name in this process must not find this one unfinished.
      const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
      ForgetUnfinishedCreation(new_config, *logger);
      client = std::make_unique<zelvor_encrypted_index::Client>(new_config, *logger);
      try {
        client->StoreIndexConfig(SerializeIndexState());
      } catch (...) {
        // The client has stored its own configuration item: without the index state nobody
        // could load the index to delete it, and its name would stay taken for good.
        try {
          client->DeleteIndex(true);
        } catch (const std::exception& e) {
          Log(LogLevel::ERROR, std::string("Could not remove the index that failed to be created: ") + e.what());
        }
        client.reset();
        throw;
      }
    });
  } catch (...) {
    index_key.Wipe();
    throw;
  }
}

EncryptedIndex::EncryptedIndex(const std::string& name, const std::array<uint8_t, 32>& key,
                               ExistingIndexConfig& existing_config, Logger* log,
                               std::shared_ptr<TelemetryAggregator> counts, const std::string& store)
    : index_name(name),
      index_key(key),
      logger(log != nullptr ? log : &GetLogger()),
      telemetry(std::move(counts)),
      store_identity(IdentityOr(store, existing_config.config_store)) {
  try {
    ReportExceptions("EncryptedIndex", telemetry.get(), [&] {
      // The client copies the stored records into the process's RAM caches: a write through
      // another object of this index between the copy's read of a record and its write into
      // the cache would be undone there for every object of the process.
      const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
      client = std::make_unique<zelvor_encrypted_index::Client>(existing_config, *logger);
      DeserializeIndexState(client->LoadIndexConfig());
      // The stored state, not the client's parameters, says how the items are stored: training
      // stores the trained payload width first, so a process that died before it stored the
      // trained state left a width the untrained items do not have.
      MatchPayloadSizeToState();
      QuantizerScope clear_values(quantizers, filtered_quantizers);
      CacheQuantizers();
      MatchVocabularyToLists();
    });
  } catch (...) {
    index_key.Wipe();
    throw;
  }
}

EncryptedIndex::~EncryptedIndex() {
  telemetry.reset();
  client.reset();
  if (filtered_quantizers) filtered_quantizers->Wipe();
  filtered_quantizers.reset();
  if (quantizers) quantizers->Wipe();
  quantizers.reset();
  config.reset();
  index_name.clear();
  index_key.Wipe();
}

void EncryptedIndex::DeleteIndex() {
  ReportExceptions("DeleteIndex", telemetry.get(), [&] {
    Count(TelemetryEventType::DeleteIndex, 1);
    if (telemetry) telemetry->Flush();
    Log(LogLevel::INFO, "Deleting Index");
    RequireConnected();
    // A training of this index in this process would write its items back after the deletion.
    const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
    QuantizerCache::Instance().Remove(CacheKey());
    { QuantizerScope clear_values(quantizers, filtered_quantizers); }
    client->DeleteIndex(true);
    client.reset();
    is_trained = false;
    index_name.clear();
    config.reset();
    index_key.Wipe();
    quantizers = std::make_unique<QuantizerSet>();
    sealed_copy.reset();
  });
}

void EncryptedIndex::Delete(const std::vector<std::string>& ids) {
  ReportExceptions("Delete", telemetry.get(), [&] {
    Log(LogLevel::INFO, "Deleting item");
    RequireConnected();
    // A training of this index in this process would write the items back from what it read.
    const std::unique_lock<std::mutex> writers = LockIndexWriters(CacheKey());
    client->RemoveItems(ids);
    const auto count = static_cast<int32_t>(ids.size());
    if (count >= 1) Count(TelemetryEventType::Delete, count);
  });
}

uint64_t EncryptedIndex::GetNumVectors() {
  Log(LogLevel::INFO, "Getting number of vectors");
  RequireConnected();
  return CountedPositions();
}

std::vector<std::string> EncryptedIndex::ListIDs() {
  return ReportExceptions("ListIDs", telemetry.get(), [&] {
    Log(LogLevel::INFO, "Listing all item IDs");
    RequireConnected();
    // Payload rows are read in the width of the index's current state, which another object
    // or process may have changed by training since this object last looked.
    SyncStoredIndexState();
    MatchPayloadSizeToState();
    // The identifiers are listed from the stored items, as Get finds them, never judged by
    // the counter map: a training cut short zeroes the map while every item is still stored.
    std::vector<std::string> ids = client->RetrieveAllEmbeddings().ids;
    const auto count = static_cast<int32_t>(ids.size());
    if (count >= 1) Count(TelemetryEventType::Get, count);
    return ids;
  });
}

void EncryptedIndex::RequireConnected() const {
  if (client) return;
  Log(LogLevel::CRITICAL, kNotConnectedMessage);
  throw std::runtime_error(kNotConnectedMessage);
}

void EncryptedIndex::RequireConnectedForUpsert() const {
  if (client) return;
  Log(LogLevel::ERROR, kNotConnectedMessage);
  throw std::logic_error(kNotConnectedMessage);
}

void EncryptedIndex::Log(LogLevel level, const std::string& message) const { logger->Log(level, message); }

void EncryptedIndex::Count(TelemetryEventType type, int32_t count) const {
  if (telemetry) telemetry->RecordEvent(type, count);
}

uint64_t EncryptedIndex::CountedPositions() {
  client->LoadMap();
  const std::vector<uint32_t>& counts = client->get_counter_map();
  return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

}  // namespace zelvor
