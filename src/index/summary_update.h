// Keeping the per-centroid metadata summaries of a trained index current.
//
// An update is a read-merge-write of one stored record per field path. Two writers of one
// index that overlap would each merge into what they read and the later write would drop the
// other's summaries, so every update of an index in this process runs under that index's
// mutex (SummaryUpdateMutex). Writers in other processes are not coordinated.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/logger.h"
#include "encrypted/client.h"
#include "filter/centroid_summary.h"

namespace zelvor {

// The summary records of one batch of items: the field paths met and one record per path
// occurrence, under the item's list.
struct SummaryUpdate {
  filter::FieldPathSet paths;
  filter::SummaryRecords records;
};

// Walks metadata[i] under list_ids[i] for every item (list_ids holds one list per text).
// Blank texts are skipped; a text that does not parse is skipped after a WARNING
// "Skipping invalid JSON metadata at index <i>: <parser message> (content: '<text>')".
// The walk's own failures pass through (std::runtime_error).
[[nodiscard]] SummaryUpdate CollectSummaryRecords(const std::vector<std::string>& metadata,
                                                  const std::vector<uint32_t>& list_ids, Logger& logger);

// Reads the stored summaries of every path of `update` from the store itself (never a RAM
// cache, which lacks what other processes wrote since it was loaded), merges the records in
// and writes the results back, as one step under `index_mutex`. Store and merge failures pass
// through.
void MergeSummariesIntoStore(zelvor_encrypted_index::Client& client, const SummaryUpdate& update,
                             std::mutex& index_mutex);

}  // namespace zelvor
