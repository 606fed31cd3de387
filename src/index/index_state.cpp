#include <stdexcept>
#include <string>

#include "index/encrypted_index.h"
#include "index/index_state_format.h"
#include "storage/memory_keystore.h"

namespace zelvor {
namespace {

using zelvor_encrypted_index::internal::backing_store::MemoryKeystore;

const char* TrainedText(bool trained) { return trained ? "trained" : "untrained"; }

bool SameConfiguration(const IndexConfig& a, const IndexConfig& b) {
  return a.index_type == b.index_type && a.dimension == b.dimension && a.metric == b.metric &&
         a.n_lists() == b.n_lists() && a.pq_dim() == b.pq_dim() && a.pq_bits() == b.pq_bits() &&
         a.sq_bits() == b.sq_bits() && a.embedding_model.value_or("") == b.embedding_model.value_or("");
}

}  // namespace

std::vector<uint8_t> EncryptedIndex::SerializeIndexState() const {
  const QuantizerSet none;
  return SerializeIndexStateFields(
      {index_name, *config, quantizers ? *quantizers : none, is_trained, quantizer_version});
}

void EncryptedIndex::DeserializeIndexState(const std::vector<uint8_t>& bytes) {
  StoredIndexState stored = ReadIndexState(bytes);
  // The state is sealed under the index key alone, so another index's state put under this
  // name (same key) still decrypts: its configuration and quantizers would place and rank
  // this index's items, and its name would steer this object's locks and cache entry.
  if (stored.index_name != index_name) {
    throw std::runtime_error("The stored state of index " + index_name + " belongs to index " + stored.index_name);
  }
  config = std::move(stored.config);
  if (!quantizers) quantizers = std::make_unique<QuantizerSet>();
  quantizers->Wipe();  // the values being replaced must not linger in freed memory
  quantizers->coarse = std::move(stored.quantizers.coarse);
  quantizers->pq = std::move(stored.quantizers.pq);
  quantizers->sq = std::move(stored.quantizers.sq);
  quantizers->backing = Array2D<uint8_t>();
  is_trained = stored.is_trained;
  quantizer_version = stored.quantizer_version;
}

bool EncryptedIndex::SyncStoredIndexState(bool state_must_exist) {
  std::vector<uint8_t> bytes;
  if (state_must_exist) bytes = ReadStoredState();
  try {
    if (!state_must_exist) bytes = client->LoadIndexConfig();
    if (bytes.empty()) return false;
    const stored::IndexState* state = nullptr;
    try {
      state = &VerifiedIndexState(bytes);
    } catch (const std::invalid_argument&) {
      Log(LogLevel::ERROR, "Invalid stored config buffer");
      return false;
    }
    const bool stored_trained = state->is_trained();
    const int32_t stored_version = state->quantizer_version();
    // Another object's first upsert fixes the dimension (and an IVFPQ pq_dim of 0) at the same
    // version, and deleting the index and making it again under its name may change anything:
    // either way this object's own configuration is out of date.
    const bool config_changed = !SameConfiguration(*config, *IndexConfigFromTable(*state->config()));
    // The cache takes the reloaded set: an entry made from another stored state at the same
    // version and flag (the index deleted and made again by another process) would otherwise
    // be handed back to this object in place of what it reloaded.
    auto take_stored_state = [&] {
      DeserializeIndexState(bytes);
      MatchPayloadSizeToState();
      CacheQuantizers();
    };

    if (is_trained != stored_trained) {
      Log(LogLevel::INFO, std::string("Training status changed. Local: ") + TrainedText(is_trained) +
                              ", Stored: " + TrainedText(stored_trained) + ". Reloading config...");
      take_stored_state();
      if (stored_trained && client) {
        client->ResizeVocabulary(config->n_lists());
        Log(LogLevel::INFO, "Resized vocabulary to match n_lists: " + std::to_string(config->n_lists()));
      }
      Log(LogLevel::INFO, "Successfully synced training status and quantizers");
      return true;
    }
    if (!is_trained) {
      // Without the stored dimension and pq_dim this object would read every stored row at a
      // width of nothing, or train product quantizers of no sub-spaces.
      if (!config_changed) return false;
      Log(LogLevel::INFO, "Taking the stored configuration of dimension " +
                              std::to_string(state->config()->dimension()));
      take_stored_state();
      return true;
    }

    const bool version_changed = stored_version != quantizer_version;
    if (version_changed) {
      Log(LogLevel::INFO, "Quantizer version mismatch detected. Current: " + std::to_string(quantizer_version) +
                              ", Stored: " + std::to_string(stored_version));
    }
    bool vocabulary_changed = false;
    if (client) {
      const size_t stored_lists = state->config()->n_lists();
      const auto vocabulary = static_cast<int32_t>(client->vocab_size());
      if (static_cast<int64_t>(stored_lists) != vocabulary) {
        vocabulary_changed = true;
        Log(LogLevel::INFO, "Vocabulary size mismatch detected. Current: " + std::to_string(vocabulary) +
                                ", Expected: " + std::to_string(stored_lists));
      }
    }
    if (config_changed) Log(LogLevel::INFO, "Stored configuration differs from this object's");
    if (!version_changed && !vocabulary_changed && !config_changed) return false;
    if (version_changed) Log(LogLevel::INFO, "Reloading quantizers due to version change...");
    // Lists other than the vocabulary's at the same version mean this object's configuration
    // is stale too (its index was deleted and trained again under its name): resizing to its
    // own n_lists would empty the counter map of the index that is stored now.
    take_stored_state();
    if (is_trained && client) {
      client->ResizeVocabulary(config->n_lists());
      Log(LogLevel::INFO, "Resized vocabulary to match n_lists: " + std::to_string(config->n_lists()));
    }
    Log(LogLevel::INFO, "Successfully reloaded quantizers with version " + std::to_string(quantizer_version));
    return true;
  } catch (const std::exception& e) {
    if (std::string(e.what()) != MemoryKeystore::kNoConfigItemsMessage) {
      Log(LogLevel::ERROR, std::string("Failed to check/reload quantizers: ") + e.what());
    }
    return false;
  }
}

}  // namespace zelvor
