// The writer process: adds, re-adds and removes batches until it is killed, journaling
// each batch before it starts and after the index acknowledged it.
#include "writer.h"

#include <algorithm>
#include <random>

#include "journal.h"
#include "stress_index.h"

namespace zelvor_stress {
namespace {

constexpr uint32_t kItemNumbers = 400;  // identifiers come back often: most adds are re-adds
constexpr uint64_t kBatchesPerRun = 10000;

zelvor_encrypted_index::ItemBatch ItemsOf(const Batch& batch) {
  zelvor_encrypted_index::ItemBatch items;
  zelvor::Array2D<float> payload(batch.numbers.size(), kPayloadFloats);
  for (size_t i = 0; i < batch.numbers.size(); ++i) {
    const std::string id = ItemId(batch.numbers[i]);
    items.ids.push_back(id);
    const std::vector<float> row = EncodePayload(batch.numbers[i], batch.versions[i]);
    std::copy(row.begin(), row.end(), payload.row(i));
    items.metadata.push_back(EncodeMetadata(id, batch.versions[i]));
    if (batch.with_contents) items.contents.push_back(EncodeContents(id, batch.versions[i]));
  }
  items.payload = std::move(payload);
  return items;
}

}  // namespace

int RunWriter(const std::string& directory, const std::string& journal_path, uint64_t run) {
  JournalWriter journal(journal_path);
  Stores stores(directory);
  std::unique_ptr<Client> client = OpenOrCreateIndex(stores);
  journal.Ready();
  std::mt19937_64 random(run * 7919 + 17);
  for (uint64_t op = 1; op < kBatchesPerRun; ++op) {
    Batch batch;
    // Versions grow across runs and stay exact in a float payload (below 2^24).
    batch.seq = run * kBatchesPerRun + op;
    batch.removal = random() % 4 == 0;
    batch.with_contents = random() % 2 == 0;
    const size_t count = 1 + random() % 120;
    std::vector<uint32_t> centroids;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t number = static_cast<uint32_t>(random() % kItemNumbers);
      if (std::find(batch.numbers.begin(), batch.numbers.end(), number) != batch.numbers.end()) continue;
      batch.numbers.push_back(number);
      if (!batch.removal) batch.versions.push_back(batch.seq);
      centroids.push_back(static_cast<uint32_t>(random() % kCentroids));
    }
    journal.Begin(batch);
    if (batch.removal) {
      std::vector<std::string> ids;
      for (uint32_t number : batch.numbers) ids.push_back(ItemId(number));
      client->RemoveItems(ids);
    } else {
      zelvor_encrypted_index::ItemBatch items = ItemsOf(batch);
      client->AddItems(items, centroids);
    }
    journal.Acknowledge(batch.seq);
  }
  return 0;
}

}  // namespace zelvor_stress
