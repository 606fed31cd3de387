// The filter language and both evaluators on arbitrary texts. Input: a filter text, then
// metadata texts, separated by 0x1E bytes. Whatever the texts, parsing and evaluation end in a
// result or an exception (never a crash or a hang), and the centroid pre-filter keeps the
// centroid of every document the exact evaluator accepts (document i under centroid i, its
// summaries built, merged, stored and read back the way the index front does).
#include <algorithm>
#include <cstdint>
#include <exception>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"
#include "fuzz_support.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

// The summaries of the filter's fields, as the index front reads them at query time.
MetadataCentroidMap SummariesOf(const std::vector<json>& documents, const std::vector<std::string>& fields) {
  FieldPathSet keys;
  SummaryRecords records;
  for (uint32_t i = 0; i < documents.size(); ++i) RetrieveKeysAndMetadataCentroidMap(documents[i], keys, i, records, "");
  const std::vector<std::string> paths(keys.begin(), keys.end());
  const auto buffers = SerializeMetadataCentroidMaps(paths, std::vector<std::vector<uint8_t>>(paths.size()), records);
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> stored;
  for (size_t j = 0; j < paths.size(); ++j) {
    if (std::binary_search(fields.begin(), fields.end(), paths[j])) {
      names.push_back(paths[j]);
      stored.push_back(buffers[j]);
    }
  }
  return DeserializeMetadataCentroidMap(names, stored);
}

}  // namespace
}  // namespace zelvor::filter

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvor::filter;
  zelvor::fuzz::SilenceLogs();
  const std::vector<std::string> texts = zelvor::fuzz::SplitTexts(data, size, '\x1e');
  nlohmann::json filter;
  std::vector<std::string> fields;
  try {
    filter = ParseFilters(texts[0]);
    fields = CollectFilterFields(filter);
  } catch (const std::exception&) {
    return 0;
  }
  FilterInputs inputs;
  for (size_t i = 1; i < texts.size(); ++i) {
    try {
      inputs.documents.push_back(ParseMetadataStrings({texts[i]}).documents.at(0));
    } catch (const std::exception&) {
    }
  }
  std::vector<uint32_t> matching;
  try {
    matching = FilterDocuments(inputs, filter, /*validate=*/true);
  } catch (const std::exception&) {
    return 0;
  }
  // Documents that parsed are always summarised: a failure here is a fault, left to crash.
  const MetadataCentroidMap summaries = SummariesOf(inputs.documents, fields);
  std::vector<uint32_t> centroids(inputs.documents.size());
  std::iota(centroids.begin(), centroids.end(), 0u);
  std::vector<uint32_t> kept;
  try {
    kept = PreFilterCentroids(BuildCentroidSet(summaries, centroids), filter, /*validate=*/true);
  } catch (const std::exception&) {
    return 0;
  }
  for (const uint32_t match : matching) {
    if (!std::binary_search(kept.begin(), kept.end(), match)) __builtin_trap();  // a lost match
  }
  return 0;
}
