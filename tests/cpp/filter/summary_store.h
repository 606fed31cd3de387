// Summary buffers by field path, kept the way upserts keep them (a batch walked, then merged
// into what is stored), and the pre-filter over them for every centroid: what the property
// and differential tests of the pre-filter check against the evaluator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"

namespace zelvor::filter {

class SummaryStore {
 public:
  explicit SummaryStore(uint32_t centroids) : centroids_(centroids) {}

  // One upsert batch: documents[begin, end), each under its centroid.
  void Upsert(const std::vector<nlohmann::json>& documents, const std::vector<uint32_t>& centroids, size_t begin,
              size_t end) {
    FieldPathSet keys;
    SummaryRecords records;
    for (size_t i = begin; i < end; ++i) {
      RetrieveKeysAndMetadataCentroidMap(documents[i], keys, centroids[i], records, "");
    }
    const std::vector<std::string> names(keys.begin(), keys.end());
    std::vector<std::vector<uint8_t>> stored;
    for (const std::string& name : names) stored.push_back(buffers_[name]);
    const auto merged = SerializeMetadataCentroidMaps(names, stored, records);
    for (size_t j = 0; j < names.size(); ++j) buffers_[names[j]] = merged[j];
  }

  void Upsert(const std::vector<nlohmann::json>& documents, const std::vector<uint32_t>& centroids) {
    Upsert(documents, centroids, 0, documents.size());
  }

  void Clear() { buffers_.clear(); }

  // The centroids the pre-filter keeps for `filter`, ascending.
  [[nodiscard]] std::vector<uint32_t> PreFilter(const nlohmann::json& filter) const {
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> buffers;
    for (const std::string& field : CollectFilterFields(filter)) {
      if (const auto found = buffers_.find(field); found != buffers_.end()) {
        names.push_back(field);
        buffers.push_back(found->second);
      }
    }
    std::vector<uint32_t> all(centroids_);
    std::iota(all.begin(), all.end(), 0u);
    return PreFilterCentroids(BuildCentroidSet(DeserializeMetadataCentroidMap(names, buffers), all), filter, true);
  }

 private:
  uint32_t centroids_;
  std::map<std::string, std::vector<uint8_t>> buffers_;
};

}  // namespace zelvor::filter
