// Construction, key derivation, deletion, salts and seeds, and cache set-up of the client.
#include "encrypted/client.h"

#include <span>
#include <stdexcept>

#include "core/byte_order.h"
#include "core/log_and_throw.h"
#include "core/process_thread_count.h"
#include "encrypted/aes_gcm_records.h"
#include "encrypted/hmac.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index {
namespace {

using internal::cryptography::ComputeHMAC256;
using internal::cryptography::kRecordOverhead;
using internal::encrypted_index::ComputeAllSaltsAndSeeds;
using internal::encrypted_index::GlobalContext;
using zelvor::LogLevel;

std::span<const uint8_t> TextBytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// HMAC-SHA3-256 under the index key of the name's bytes followed by the suffix's.
Client::Key DeriveKey(const Client::Key& index_key, const std::string& name, const char* suffix) {
  const std::string message = name + suffix;
  return ComputeHMAC256(index_key, TextBytes(message));
}

// Without a logger of its own a client logs through the default logger, reset to ERROR
// without file output before the client starts.
zelvor::Logger& ResetDefaultLogger() {
  zelvor::DefaultLogger().Reset();
  return zelvor::DefaultLogger();
}

}  // namespace

void Client::Keys::Wipe() {
  for (internal::cryptography::SecretKey* key :
       {&index_key, &K_name, &K_contents, &K_vectors, &K_metadata, &K_centroid_metadata, &K_id}) {
    key->Wipe();
  }
}

Client::Client(const IndexClientConfig& config, zelvor::Logger& logger)
    : cpu_threads_(config.cpu_threads.value_or(1)),
      gpu_accelerated_(config.gpu_accelerated.value_or(0)),
      index_name_(config.index_name),
      index_store_(config.index_store),
      config_store_(config.config_store),
      contents_store_(config.contents_store),
      vectors_store_(config.vectors_store),
      metadata_store_(config.metadata_store),
      id_store_(config.id_store),
      logger_(&logger) {
  keys_.index_key = config.index_key.bytes();
  StartClient(logger);
}

Client::Client(NewIndexConfig& config, zelvor::Logger& logger)
    : Client(static_cast<const IndexClientConfig&>(config), logger) {
  // Sign-extended, so a negative parameter reads as a huge one and is refused.
  RequireParametersInRange<std::invalid_argument>(
      "Invalid index parameters: ", static_cast<uint64_t>(static_cast<int64_t>(config.tree_depth)),
      static_cast<uint64_t>(static_cast<int64_t>(config.vocab_size)), config.payload_size, kIndexValueSize);
  tree_depth_ = config.tree_depth;
  vocab_size_ = config.vocab_size;
  payload_size_ = config.payload_size;
  version_ = kClientVersion;
  Log(LogLevel::INFO, "Creating/loading backing stores");
  // A memory store keeps nothing beyond its object, so a name can be reused there; but the
  // configuration of an index a lasting config store keeps is never written over, whatever
  // the new index's own store.
  if (config_store_->KeepsConfigItems() && config_store_->ConfigItemExists(ZeiName())) {
    LogAndThrowRuntime("Index name " + index_name_ + " already exists");
  }
  Log(LogLevel::INFO, "Backing stores successfully created");
  counter_map_.assign(static_cast<size_t>(vocab_size_), 0);
  StoreConfig(ZeiName(), SerializeIndexConfig());
  try {
    DeriveKeys();
    EnableCaches(true);
    // The caches may still hold an index of this name that another process deleted.
    LoadCaches(&Keystore::ReloadCache);
    SetVectorsValueSize();
  } catch (...) {
    ForgetHalfCreatedIndex();
    throw;
  }
  Log(LogLevel::INFO, "Index successfully created");
}

Client::Client(NewIndexConfig& config) : Client(config, ResetDefaultLogger()) {}

void Client::ForgetHalfCreatedIndex() {
  // Nobody could open the index to delete it, so its stored configuration would hold the
  // name for good. A config store that keeps nothing may hold another index's item of this
  // name (names can be reused there): leave it.
  if (!config_store_->KeepsConfigItems()) return;
  try {
    config_store_->DeleteConfigItem(ZeiName());
  } catch (const std::exception& error) {
    Log(LogLevel::ERROR, std::string("Could not remove the index that failed to be created: ") + error.what());
  }
}

Client::Client(ExistingIndexConfig& config, zelvor::Logger& logger)
    : Client(static_cast<const IndexClientConfig&>(config), logger) {
  Log(LogLevel::INFO, "Creating backing stores");
  Log(LogLevel::INFO, "Backing store successfully created");
  DeserializeIndexConfig(LoadConfig(ZeiName()));
  LoadMap();
  DeriveKeys();
  SetVectorsValueSize();
  EnableCaches(true);
  // Other processes may have added or removed items since this process last cached the
  // index, and a removal leaves the counter map's version alone: only a full reload is safe.
  LoadCaches(&Keystore::ReloadCache);
  Log(LogLevel::INFO, "Index successfully loaded");
}

Client::Client(ExistingIndexConfig& config) : Client(config, ResetDefaultLogger()) {}

Client::~Client() {
  // Only counts that were changed and never written are stored: a zeroed or merely loaded
  // copy must not overwrite the stored map, and a deleted index must leave nothing behind.
  if (!counter_map_dirty_ || deleted_) return;
  try {
    (void)StoreMap();
  } catch (const std::exception& error) {
    try {
      Log(LogLevel::ERROR, std::string("Failed to store the counter map on close: ") + error.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

void Client::StartClient(zelvor::Logger& logger) {
  GlobalContext::s_logger.store(&logger);
  token_cache_ = std::make_unique<internal::encrypted_index::cpu::EncryptedTokenCache>();
  zelvor::SetProcessThreadCount(static_cast<int>(cpu_threads_));
  Key name_key = DeriveKey(keys_.index_key, index_name_, "");
  index_id_ = zelvor::LoadBigEndian64(name_key.data());
  internal::cryptography::Wipe(name_key);
}

void Client::DeriveKeys() {
  RequireLiveIndex();
  keys_.K_name = DeriveKey(keys_.index_key, index_name_, "");
  keys_.K_vectors = DeriveKey(keys_.index_key, index_name_, ".vectors");
  keys_.K_metadata = DeriveKey(keys_.index_key, index_name_, ".metadata");
  keys_.K_contents = DeriveKey(keys_.index_key, index_name_, ".contents");
  keys_.K_centroid_metadata = DeriveKey(keys_.index_key, index_name_, ".centroid_metadata");
  keys_.K_id = DeriveKey(keys_.index_key, index_name_, ".id");
}

void Client::SetVectorsValueSize() { vectors_store_->SetValueSize(index_id_, payload_size_ + kRecordOverhead); }

void Client::LogAndThrowRuntime(const std::string& text) const {
  zelvor::LogAndThrow<std::runtime_error>(*logger_, text);
}

void Client::RequireLiveIndex() const {
  if (deleted_) LogAndThrowRuntime("Index " + index_name_ + " was deleted");
}

size_t Client::CheckedPayloadRecordWidth() const {
  const size_t expected = payload_size_ + kRecordOverhead;
  auto require = [&](const Keystore& store, const char* which) {
    const size_t actual = store.GetValueSizeImpl(index_id_);
    if (actual != expected) {
      LogAndThrowRuntime(std::string("Value size of the vectors ") + which + " (" + std::to_string(actual) +
                         ") does not match the payload size + 28 (" + std::to_string(expected) + ")");
    }
  };
  require(*vectors_store_, "store");
  if (vectors_store_->cache_ != nullptr) require(*vectors_store_->cache_, "cache");
  return expected;
}

template <typename Refusal>
void Client::RequireParametersInRange(const std::string& context, uint64_t tree_depth, uint64_t vocab_size,
                                      uint64_t payload_size, uint64_t index_value_size) const {
  auto require = [&](const char* field, uint64_t value, uint64_t low, uint64_t high) {
    if (value >= low && value <= high) return;
    const std::string text = context + field + " " + std::to_string(value) + " is outside " + std::to_string(low) +
                             " to " + std::to_string(high);
    Log(LogLevel::ERROR, text);
    throw Refusal(text);
  };
  require("tree depth", tree_depth, 0, kMaxTreeDepth);
  require("vocabulary size", vocab_size, 0, kMaxVocabSize);
  require("payload size", payload_size, 0, kMaxPayloadSize);
  require("index value size", index_value_size, kIndexValueSize, kIndexValueSize);
}

template void Client::RequireParametersInRange<std::invalid_argument>(const std::string&, uint64_t, uint64_t,
                                                                      uint64_t, uint64_t) const;
template void Client::RequireParametersInRange<std::runtime_error>(const std::string&, uint64_t, uint64_t, uint64_t,
                                                                   uint64_t) const;

void Client::RequireCentroidsInRange(const std::vector<uint32_t>& centroid_ids, size_t bound) const {
  for (uint32_t id : centroid_ids) {
    if (id >= bound) {
      zelvor::LogAndThrow<std::out_of_range>(
          *logger_, "Centroid id " + std::to_string(id) + " out of range: " + std::to_string(bound) + " centroids");
    }
  }
}

void Client::payload_size(size_t payload_size) {
  RequireLiveIndex();
  if (payload_size == payload_size_) return;
  RequireParametersInRange<std::invalid_argument>("Invalid index parameters: ", static_cast<uint64_t>(tree_depth_),
                                                  static_cast<uint64_t>(vocab_size_), payload_size, kIndexValueSize);
  const uint64_t old_size = payload_size_;
  payload_size_ = payload_size;
  try {
    StoreConfig(ZeiName(), SerializeIndexConfig());
    // Cached payload records of the old width would read as missing rows under the new one.
    if (old_size != 0) vectors_store_->ClearCacheForIndex(index_id_);
    SetVectorsValueSize();
  } catch (...) {
    // Kept only here, the new size would look set already when asked for again: it would
    // never be stored, or the vectors store would keep the old row width, and every read of
    // this client would fail the width check until it was opened again.
    payload_size_ = old_size;
    throw;
  }
}

void Client::DeleteIndex(bool delete_config) {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Deleting index " + index_name_);
  if (delete_config) {
    RequireOwnConfigItems();
    index_store_->DeleteIndex(index_id_);
  } else {
    EmptyIndexStore();
  }
  for (Keystore* store : {vectors_store_, metadata_store_, id_store_}) store->DeleteIndex(index_id_);
  token_cache_->clear();
  counter_map_.assign(static_cast<size_t>(vocab_size_), 0);
  counter_map_dirty_ = false;
  index_value_size_ = 8;
  if (!delete_config) {
    StoreConfig(ZeiName(), SerializeIndexConfig());
    return;
  }
  config_store_->DeleteIndex(index_id_);
  contents_store_->DeleteIndex(index_id_);
  // The state item first: listings go by it, so a deletion cut short between the two leaves
  // only this client's item, a name the index front's next creation takes over, and never an
  // index that is listed but cannot be opened (nor, therefore, deleted).
  config_store_->DeleteConfigItem(ZvsName());
  config_store_->DeleteConfigItem(ZeiName());
  if (config_store_->ConfigItemExists(ZeiName())) LogAndThrowRuntime("Failed to delete index config for " + index_name_);
  if (config_store_->ConfigItemExists(ZvsName())) LogAndThrowRuntime("Failed to delete ZVS config for " + index_name_);
  keys_.Wipe();
  salts_and_seeds_.clear();  // each record wipes itself
  token_cache_.reset();      // wipes the cache key
  deleted_ = true;
}

void Client::GetSaltsAndSeeds() {
  RequireLiveIndex();
  const size_t expected = static_cast<size_t>(vocab_size_);
  if (salts_and_seeds_.size() == expected) return;
  if (!salts_and_seeds_.empty()) {
    Log(LogLevel::INFO, "Regenerating salts_and_seeds due to size mismatch. Current size: " +
                            std::to_string(salts_and_seeds_.size()) + ", Expected: " + std::to_string(vocab_size_));
  }
  salts_and_seeds_ = ComputeAllSaltsAndSeeds(expected, keys_.index_key, keys_.K_name);
}

void Client::EnableCaches(bool include_metadata) {
  index_store_->EnableCache();
  vectors_store_->EnableCache();
  id_store_->EnableCache();
  if (include_metadata) {
    metadata_store_->EnableCache();
    Log(LogLevel::INFO, "RAM caching enabled on all keystores (including metadata)");
  } else {
    Log(LogLevel::INFO, "RAM caching enabled on index, vectors, and id keystores (metadata cache disabled)");
  }
}

void Client::EagerLoadCaches() { LoadCaches(&Keystore::EagerLoadCache); }

void Client::ReloadCaches() { LoadCaches(&Keystore::ReloadCache); }

void Client::LoadCaches(void (Keystore::*load)(const uint64_t&)) {
  RequireLiveIndex();
  Log(LogLevel::INFO, "Eager loading data into RAM caches");
  Log(LogLevel::INFO, "Loading index cache...");
  (index_store_->*load)(index_id_);
  // A cache that already held entries of the index was not copied again; give it the
  // store's counter map at the store's version.
  Log(LogLevel::INFO, "Loading counter_map into cache...");
  MirrorStoredMapIntoCache();
  Log(LogLevel::INFO, "Loading vectors cache...");
  (vectors_store_->*load)(index_id_);
  Log(LogLevel::INFO, "Loading id cache...");
  (id_store_->*load)(index_id_);
  if (metadata_store_->cache_ != nullptr) {
    Log(LogLevel::INFO, "Loading metadata cache...");
    (metadata_store_->*load)(index_id_);
  } else {
    Log(LogLevel::INFO, "Metadata cache disabled - skipping metadata cache loading");
  }
  Log(LogLevel::INFO, "Cache loading complete - ready for queries");
}

}  // namespace zelvor_encrypted_index
