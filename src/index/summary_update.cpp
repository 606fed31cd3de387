/*
 * Keeps the stored per-path summaries in step with newly written items. Records are first
 * collected from the metadata texts without touching the store, then merged into what is stored
 * under the index's mutex.
 */
#include "index/summary_update.h"

#include <nlohmann/json.hpp>

#include "filter/metadata_filter.h"
#include "filter/summary_merge.h"
#include "filter/summary_walk.h"
#include "index/metadata_checks.h"

namespace zelvor {

SummaryUpdate CollectSummaryRecords(const std::vector<std::string>& metadata, const std::vector<uint32_t>& list_ids,
                                    Logger& logger) {
  SummaryUpdate update;
  for (size_t i = 0; i < metadata.size(); ++i) {
    const std::string& text = metadata[i];
    if (IsBlankMetadata(text)) continue;
    nlohmann::json document;
    try {
      document = filter::ParseJsonText(text);
    } catch (const std::exception& error) {
      logger.Log(LogLevel::WARNING, "Skipping invalid JSON metadata at index " + std::to_string(i) + ": " +
                                        error.what() + " (content: '" + text + "')");
      // The walk comes after the parse, so a text that fails here leaves no path or record behind.
      continue;
    }
    // Outside the try block, so a walk failure, or at() on a list_ids shorter than metadata, ends
    // the whole batch.
    filter::RetrieveKeysAndMetadataCentroidMap(document, update.paths, list_ids.at(i), update.records, "");
  }
  return update;
}

void MergeSummariesIntoStore(zelvor_encrypted_index::Client& client, const SummaryUpdate& update,
                             std::mutex& index_mutex) {
  const std::vector<std::string> names(update.paths.begin(), update.paths.end());
  // Taken before the read and held until the write returns; locking only the write would let
  // another thread's merge be overwritten.
  std::lock_guard lock(index_mutex);
  const std::vector<std::vector<uint8_t>> stored = client.RetrieveStoredCentroidMetadata(names);
  const std::vector<std::vector<uint8_t>> merged = filter::SerializeMetadataCentroidMaps(names, stored, update.records);
  client.AddCentroidMetadata(names, merged);
}

}  // namespace zelvor
