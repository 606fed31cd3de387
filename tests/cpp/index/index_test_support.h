// Shared set-up of the index tests: locations, clients, keys, loggers that outlive every index,
// and a look inside clients and indexes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/logger.h"
#include "core/store_config.h"
#include "index/client.h"
#include "index/encrypted_index.h"
#include "index/payload_layout.h"
#include "support/quiet_logger.h"
#include "support/unique_index_name.h"

namespace zelvor {

// Reaches the private state of an index, for the tests of its internal steps.
struct EncryptedIndexTestPeer {
  static QuantizerSet* Quantizers(EncryptedIndex& index) { return index.quantizers.get(); }
  static void SetQuantizers(EncryptedIndex& index, std::unique_ptr<QuantizerSet> set) {
    index.quantizers = std::move(set);
  }
  static QuantizerScope Acquire(EncryptedIndex& index) { return index.AcquireQuantizers(); }
  static bool Sync(EncryptedIndex& index) { return index.SyncStoredIndexState(); }
  static void CacheQuantizers(EncryptedIndex& index) { index.CacheQuantizers(); }
  static void SetTrained(EncryptedIndex& index, bool trained, int32_t version) {
    index.is_trained = trained;
    index.quantizer_version = version;
  }
  static IndexConfig& Config(EncryptedIndex& index) { return *index.config; }
  static zelvor_encrypted_index::Client* EncryptedClient(EncryptedIndex& index) { return index.client.get(); }
  static uint8_t GpuFlags(const EncryptedIndex& index) { return index.gpu_flags; }
  static const std::array<uint8_t, 32>& Key(const EncryptedIndex& index) { return index.index_key; }
  static QuantizerCacheKey CacheKey(const EncryptedIndex& index) { return index.CacheKey(); }
  static auto ReadAllItems(EncryptedIndex& index) { return index.ReadAllItems(false); }
  static auto ReadLateItems(EncryptedIndex& index, const std::vector<uint32_t>& first,
                            const std::vector<uint32_t>& second) {
    return index.ReadLateItems(first, second, false);
  }
  template <typename Items>
  static Items WithLateItems(const Items& items, const Items& late) {
    return EncryptedIndex::WithLateItems(items, late);
  }
  static void Store(EncryptedIndex& index) { index.client->StoreIndexConfig(index.SerializeIndexState()); }
  // Makes `index` trained with `set` as training leaves an index: n_lists = the rows of the
  // coarse codebook, the version raised, the vocabulary resized, the payload width of the
  // trained form, the state stored, the quantizers cached and then wiped. Items already in the
  // index are not re-ingested: call it on an empty index.
  static void InstallTraining(EncryptedIndex& index, QuantizerSet set) {
    const size_t n_lists = set.coarse.front().centroids.rows;
    index.config->set_n_lists(n_lists);
    index.quantizers = std::make_unique<QuantizerSet>(std::move(set));
    index.is_trained = true;
    ++index.quantizer_version;
    index.client->ResizeVocabulary(n_lists);
    index.client->payload_size(PayloadWidth(*index.config, true));
    index.client->StoreIndexConfig(index.SerializeIndexState());
    index.CacheQuantizers();
    index.quantizers->Wipe();
  }
};

struct ClientTestPeer {
  static void ReplaceTelemetry(Client& client, std::shared_ptr<TelemetryAggregator> telemetry) {
    client.telemetry = std::move(telemetry);
  }
  static zelvor_encrypted_index::internal::backing_store::Keystore& Store(Client& client, size_t role) {
    return *client.stores[role];
  }
};

namespace testing {

using test_support::QuietLogger;
using test_support::ScratchDirectory;
using test_support::UniqueIndexName;

// A key whose bytes all differ from 0 and from every other seed's.
std::array<uint8_t, 32> TestKey(uint8_t seed = 1);

DBConfig MemoryLocation();
DBConfig ThreadSafeMemoryLocation();
DBConfig RocksDBLocation(const std::string& directory);

// A client whose three locations are all `location`.
std::unique_ptr<Client> MakeClient(const DBConfig& location, int cpu_threads = 0, GPUConfig gpu = {});

// The configuration of the stored index `name` under `key` on the stores of `client`, except
// the index store, which is `index_store` (a fault-injecting wrapper of the client's own, say).
zelvor_encrypted_index::ExistingIndexConfig ExistingIndexOn(
    Client& client, zelvor_encrypted_index::internal::backing_store::Keystore& index_store, const std::string& name,
    const std::array<uint8_t, 32>& key = TestKey());
// The same for a new index, with the tree depth new indexes use (32) and one list.
zelvor_encrypted_index::NewIndexConfig NewIndexOn(Client& client,
                                                  zelvor_encrypted_index::internal::backing_store::Keystore& index_store,
                                                  const std::string& name, const std::array<uint8_t, 32>& key = TestKey());

// Every key of every role database of the RocksDB location `base`, read from disk with RocksDB
// alone (no store object, no RAM cache); by role directory name. Call it once no client holds
// the databases open.
std::map<std::string, std::set<std::string>> RawKeys(const std::string& base);

// A logger writing INFO and up to a file, for tests that read log lines. Alive until the
// process exits; each CapturedLog empties the file first.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  Logger& logger() { return *logger_; }
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] size_t Count(const std::string& needle) const;

 private:
  std::filesystem::path path_;
  Logger* logger_;
};

// What an exception said and which kind it was, for tables of expected failures.
struct Failure {
  std::string kind;  // "invalid_argument", "runtime_error", "logic_error", "other" or "none"
  std::string text;
  bool operator==(const Failure&) const = default;
};

template <typename Call>
Failure FailureOf(Call&& call) {
  try {
    call();
  } catch (const std::invalid_argument& e) {
    return {"invalid_argument", e.what()};
  } catch (const std::runtime_error& e) {
    return {"runtime_error", e.what()};
  } catch (const std::logic_error& e) {
    return {"logic_error", e.what()};
  } catch (const std::exception& e) {
    return {"other", e.what()};
  }
  return {"none", ""};
}

}  // namespace testing
}  // namespace zelvor
