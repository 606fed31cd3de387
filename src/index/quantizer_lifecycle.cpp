#include <stdexcept>
#include <string>

#include "index/encrypted_index.h"
#include "index/payload_layout.h"
#include "storage/memory_keystore.h"

namespace zelvor {

using zelvor_encrypted_index::internal::backing_store::MemoryKeystore;

QuantizerScope EncryptedIndex::AcquireQuantizers() {
  QuantizerScope scope(quantizers, filtered_quantizers);
  if (!LoadQuantizersFromCache()) {
    RestoreQuantizers();
    CacheQuantizers();
  }
  return scope;
}

bool EncryptedIndex::LoadQuantizersFromCache() {
  CachedQuantizers hit = QuantizerCache::Instance().Get(CacheKey(), index_key);
  if (!hit.set) return false;
  // A set made from another version or training state than this object's configuration
  // describes (another object of the index trained it) must not be paired with it.
  if (hit.stamp != Stamp()) {
    hit.set->Wipe();
    return false;
  }
  if (quantizers) quantizers->Wipe();
  quantizers = std::move(hit.set);
  return true;
}

void EncryptedIndex::CacheQuantizers() {
  if (!quantizers) {
    Log(LogLevel::WARNING, "No quantizers to cache");
    return;
  }
  sealed_copy = std::make_shared<const SealedQuantizers>(SealQuantizers(index_key, *quantizers));
  QuantizerCache::Instance().PutSealed(CacheKey(), sealed_copy, Stamp());
}

// Whatever the cache missed for, the clear values in `quantizers` may be wiped zeros, so they
// are never trusted here: they come from the stored state, or from this object's own sealed
// copy where the configuration store keeps no state.
void EncryptedIndex::RestoreQuantizers() {
  SyncStoredIndexState();
  const std::vector<uint8_t> stored = ReadStoredState();
  if (!stored.empty()) {
    DeserializeIndexState(stored);
    MatchVocabularyToLists();
    MatchPayloadSizeToState();
    return;
  }
  if (sealed_copy) {
    if (std::unique_ptr<QuantizerSet> own = OpenQuantizers(index_key, *sealed_copy)) {
      if (quantizers) quantizers->Wipe();
      quantizers = std::move(own);
      return;
    }
  }
  if (!is_trained) {
    // An untrained index has no quantizer values, so an empty set is the whole truth.
    quantizers = std::make_unique<QuantizerSet>();
    return;
  }
  const std::string message = "The quantizers of trained index " + index_name + " could not be restored";
  Log(LogLevel::ERROR, message);
  throw std::runtime_error(message);
}

std::vector<uint8_t> EncryptedIndex::ReadStoredState() {
  try {
    return client->LoadIndexConfig();
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) == MemoryKeystore::kNoConfigItemsMessage) return {};
    throw;
  }
}

void EncryptedIndex::MatchPayloadSizeToState() {
  if (!client || config->dimension == 0) return;
  const size_t width = PayloadWidth(*config, is_trained);
  if (client->payload_size() != width) client->payload_size(width);
}

void EncryptedIndex::MatchVocabularyToLists() {
  if (!is_trained || !client) return;
  const auto vocabulary = static_cast<int32_t>(client->vocab_size());
  const size_t n_lists = config->n_lists();
  if (static_cast<int64_t>(n_lists) == vocabulary) return;
  Log(LogLevel::INFO, "Index is trained, synchronizing vocabulary size from " + std::to_string(vocabulary) + " to " +
                          std::to_string(n_lists));
  client->ResizeVocabulary(n_lists);
}

}  // namespace zelvor
