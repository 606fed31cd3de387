// The trained ingestion: each item under its nearest coarse centroid with the payload its
// index type stores, and the per-centroid metadata summaries (an upsert writes them first).
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/encrypted_index.h"
#include "index/index_write_lock.h"
#include "index/payload_encoding.h"
#include "index/payload_layout.h"
#include "index/search_routines.h"
#include "index/summary_update.h"

namespace zelvor {

namespace {

size_t TotalLength(const std::vector<std::string>& texts) {
  return std::accumulate(texts.begin(), texts.end(), size_t{0},
                         [](size_t sum, const std::string& text) { return sum + text.size(); });
}

}  // namespace

void EncryptedIndex::IngestTrained(Array2D<float>& vectors, const std::vector<std::string>& ids,
                                   const std::vector<std::vector<uint8_t>>& contents,
                                   const std::vector<std::string>& metadata, bool rebuild) {
  Log(LogLevel::INFO, "IngestTrained ");
  const SearchRoutines routines = SelectRoutines(gpu_flags);
  (void)PayloadFormOf(*config, /*trained=*/true);  // refuses an index type it cannot encode
  const Array2D<unsigned int> lists = routines.assign_codes(vectors, quantizers->coarse, config->metric);
  zelvor_encrypted_index::ItemBatch batch;
  EncodeTrainedPayload(vectors, *config, quantizers->pq, quantizers->sq, batch);
  if (lists.size() != ids.size()) {
    static constexpr const char* kMismatch = "Mismatch between the number of quantized embeddings and IDs.";
    Log(LogLevel::ERROR, kMismatch);
    throw std::invalid_argument(kMismatch);
  }
  const std::vector<uint32_t> list_ids(lists.data, lists.data + lists.size());
  batch.ids = ids;
  batch.contents = contents;
  batch.metadata = metadata;
  // The pre-filter skips lists whose summaries cannot match, so an item stored before its
  // values reach the summaries is lost to filtered queries if the upsert stops in between.
  // Summaries may safely say more than the lists hold: an upsert writes them first. A rebuild
  // empties the index store, summaries included, so it writes them after the items.
  if (!rebuild) UpdateMetadata(metadata, list_ids);
  try {
    if (rebuild && config->index_type == IndexType::IVFFLAT) {
      client->RebuildIndex(batch, list_ids);
    } else {
      if (rebuild) client->DeleteIndex(false);
      client->AddItems(batch, list_ids);
    }
  } catch (const std::exception& error) {
    const std::string message = std::string("Error ingesting: ") + error.what();
    Log(LogLevel::CRITICAL, message);
    throw std::runtime_error(message);
  }
  if (rebuild) UpdateMetadata(metadata, list_ids);
}

void EncryptedIndex::UpdateMetadata(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids) {
  if (TotalLength(metadata) == 0) return;
  try {
    Log(LogLevel::INFO, "UpdateMetadata");
    const SummaryUpdate update = CollectSummaryRecords(metadata, list_ids, *logger);
    if (update.paths.empty()) {
      Log(LogLevel::INFO, "No valid metadata found to update, skipping metadata update");
      return;
    }
    MergeSummariesIntoStore(*client, update, SummaryUpdateMutex(CacheKey()));
  } catch (const std::exception& error) {
    const std::string message = std::string("Error updating metadata: ") + error.what();
    Log(LogLevel::CRITICAL, message);
    throw std::runtime_error(message);
  }
}

}  // namespace zelvor
