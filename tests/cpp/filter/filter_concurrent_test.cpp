// Filters are evaluated from many query threads at once over shared, read-only inputs.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "filter/metadata_filter.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

// Builds one set of documents and one set of centroid summaries, computes the expected answers on
// the main thread, then has four threads repeat both queries over the same objects and count
// differing results.
TEST(FilterConcurrentTest, SharedInputsGiveTheSameResultsOnEveryThread) {
  std::vector<std::string> texts;
  FieldPathSet keys;
  SummaryRecords records;
  for (uint32_t i = 0; i < 200; ++i) {
    // Document 12 is the first match: 12 % 17 is above 10 and 12 % 3 is 0, giving "paris"; it
    // falls under centroid 12 % 8 = 4.
    texts.push_back(json{{"n", i % 17}, {"s", i % 3 == 0 ? "paris" : "rome"}}.dump());
    RetrieveKeysAndMetadataCentroidMap(json::parse(texts.back()), keys, i % 8, records, "");
  }
  const FilterInputs documents = ParseMetadataStrings(texts);
  const std::vector<std::string> names(keys.begin(), keys.end());
  const auto buffers = SerializeMetadataCentroidMaps(names, std::vector<std::vector<uint8_t>>(names.size()), records);
  const FilterInputs centroids =
      BuildCentroidSet(DeserializeMetadataCentroidMap(names, buffers), {0, 1, 2, 3, 4, 5, 6, 7});
  const json filter = ParseFilters(R"({"$and": [{"n": {"$gt": 10}}, {"s": {"$regex": "^pa"}}]})");
  const std::vector<uint32_t> expected_documents = FilterDocuments(documents, filter, true);
  const std::vector<uint32_t> expected_centroids = PreFilterCentroids(centroids, filter, true);
  // With no matches, the threads would only be comparing empty lists.
  ASSERT_FALSE(expected_documents.empty());

  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the counters need no lock; they are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        if (FilterDocuments(documents, filter, true) != expected_documents) ++mismatches[t];
        if (PreFilterCentroids(centroids, filter, true) != expected_centroids) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zelvor::filter
