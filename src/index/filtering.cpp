// EncryptedIndex::PreFiltering and PostFiltering: a query's filter applied to the centroids
// before probing (from their metadata summaries) and to the candidates after retrieval (from
// their own metadata).
#include <stdexcept>
#include <utility>

#include "filter/metadata_filter.h"
#include "index/candidate_selection.h"
#include "index/encrypted_index.h"
#include "index/metadata_matching.h"
#include "index/reduced_coarse.h"

namespace zelvor {

namespace {

// Null, {} and [] are what ParseFilters returns for "no filter".
bool IsNoFilter(const nlohmann::json& filter) {
  return filter.is_null() || ((filter.is_object() || filter.is_array()) && filter.empty());
}

}  // namespace

PreFilterResult EncryptedIndex::PreFiltering(const std::string& filters) {
  const size_t k = quantizers->coarse.empty() ? 0 : static_cast<size_t>(quantizers->coarse.front().k);
  const PreFilterResult identity{IdentityMapping(k), quantizers.get()};
  if (filters.empty()) return identity;
  Log(LogLevel::INFO, "PreFiltering");
  const nlohmann::json filter = filter::ParseFilters(filters);
  if (IsNoFilter(filter)) return identity;

  try {
    const std::vector<std::string> fields = filter::CollectFilterFields(filter);
    const std::vector<std::vector<uint8_t>> buffers = client->RetrieveCentroidMetadata(fields);
    if (buffers.empty()) {
      Log(LogLevel::INFO, "Client metadata buffers are empty, returning all " + std::to_string(k) + " centroids");
      return identity;
    }
    const filter::MetadataCentroidMap map = filter::DeserializeMetadataCentroidMap(fields, buffers);
    // Every centroid is judged, not only those with a summary: a centroid without one can
    // still hold matches (items that lack the field, items added before training).
    const std::vector<uint32_t> candidates =
        filter::PreFilterCentroids(filter::BuildCentroidSet(map, identity.centroid_mapping), filter, true);
    if (candidates.size() == k) return identity;

    ReducedCoarse reduced = ReduceCoarseCodebooks(quantizers->coarse, candidates);
    if (filtered_quantizers) filtered_quantizers->Wipe();
    filtered_quantizers = std::make_unique<QuantizerSet>();
    filtered_quantizers->coarse = std::move(reduced.coarse);
    return PreFilterResult{std::move(reduced.centroid_mapping), filtered_quantizers.get()};
  } catch (const std::exception& e) {
    const std::string text = std::string("Error while pre-filtering: ") + e.what();
    Log(LogLevel::CRITICAL, text);
    throw std::runtime_error(text);
  }
}

void EncryptedIndex::PostFiltering(zelvor_encrypted_index::RetrieveNeighborsResult& candidates,
                                   std::vector<std::string>& metadata, const std::string& filters) {
  const size_t m = metadata.size();
  const size_t n = candidates.matching_ids.size();
  if (m != n) {
    Log(LogLevel::ERROR,
        "PostFiltering: metadata.size() (" + std::to_string(m) + ") != item_ids.size() (" + std::to_string(n) + ")");
    throw std::runtime_error("PostFiltering: metadata and item_ids size mismatch. metadata=" + std::to_string(m) +
                             ", item_ids=" + std::to_string(n));
  }
  if (filters.empty()) return;
  const nlohmann::json filter = filter::ParseFilters(filters);
  if (IsNoFilter(filter)) return;
  Log(LogLevel::INFO, "PostFiltering");

  const std::vector<uint32_t> matching = MatchingMetadata(metadata, filter, *logger);
  KeepCandidates(candidates, &metadata, matching, *logger);
}

}  // namespace zelvor
