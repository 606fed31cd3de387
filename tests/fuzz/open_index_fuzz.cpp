// Opening a stored index whose "<name>.zei" holds an arbitrary table (stored the way the
// client stores it, so it authenticates): the encrypted client opens the index or refuses it
// with an exception, and an opened index takes an item, within the memory and time the fuzzer
// allows.
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "encrypted/aes_gcm_records.h"
#include "encrypted/client.h"
#include "fuzz_support.h"
#include "memory_index.h"
#include "zei_input.h"

namespace {
constexpr int kLargestVocabularyAdded = 1 << 16;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvor_encrypted_index;
  zelvor::Logger& logger = zelvor::fuzz::SilenceLogs();
  auto config = zelvor::fuzz::OnMemoryStores<ExistingIndexConfig>("fuzz-open-index");
  const std::vector<uint8_t> table = zelvor::fuzz::ZeiTableFrom(data, size);
  if (table.empty()) return 0;  // the client never stores an empty item
  const zelvor::Array2D<uint8_t> record =
      internal::cryptography::EncryptItemsFixed(table.data(), 1, table.size(), config.index_key);
  config.config_store->PushConfigItem(config.index_name + ".zei", record.data, record.cols);
  std::unique_ptr<Client> client;
  try {
    client = std::make_unique<Client>(config, logger);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    ItemBatch batch;
    batch.ids = {"item"};
    batch.payload = zelvor::Array2D<uint8_t>(1, client->payload_size());
    // The first add salts every centroid: for millions of them that takes minutes under the
    // sanitizers, and says nothing more than a small vocabulary does.
    if (client->vocab_size() > 0 && client->vocab_size() <= kLargestVocabularyAdded) client->AddItems(batch, {0});
  } catch (const std::exception&) {
  }
  // Every input starts from an empty store.
  client->DeleteIndex(true);
  return 0;
}
