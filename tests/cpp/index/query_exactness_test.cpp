// Query results against a brute force, for every index type and state and every metric, with
// and without filters: at full probe a query must return exactly the true top-k among the
// items the filter accepts, never a rejected, deleted or repeated item.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "filter/metadata_filter.h"
#include "index_test_support.h"
#include "query_test_support.h"

namespace zelvor {
namespace {

using testing::ClusteredItems;
using testing::ExpectExactTopK;
using testing::HandTrain;
using testing::OracleDistances;
using testing::QueryItems;

constexpr size_t kDim = 8;
constexpr size_t kItems = 600;
// Serves both as the number of lists trained and as the n_probes of each query. The probe is full,
// and the comparison with the brute force valid, only while n_probes is at least the number of
// lists.
constexpr size_t kLists = 6;
constexpr size_t kTopK = 10;
constexpr size_t kQueries = 3;

struct IndexCase {
  std::string name;
  bool trained;
  IndexType type;
  size_t bits;  // sq_bits or pq_bits
  DistanceMetric metric;
};

std::unique_ptr<IndexConfig> ConfigOf(const IndexCase& c) {
  switch (c.type) {
    case IndexType::IVF:
      return std::make_unique<IndexIVF>(0, c.metric);
    case IndexType::IVFPQ:
      // Four sub-spaces split the 8 dimensions into pairs, so kDim has to stay a multiple of four.
      return std::make_unique<IndexIVFPQ>(0, 4, c.bits, c.metric);
    case IndexType::IVFSQ:
      return std::make_unique<IndexIVFSQ>(0, c.bits, c.metric);
    case IndexType::IVFFLAT:
      break;
  }
  return std::make_unique<IndexIVFFlat>(0, c.metric);
}

// Three metrics by seven kinds of index give 21 cases. The names become part of the test names, so
// they must be unique and hold only letters, digits or underscores.
std::vector<IndexCase> AllCases() {
  std::vector<IndexCase> cases;
  const std::pair<DistanceMetric, std::string> metrics[] = {
      {DistanceMetric::Cosine, "Cosine"}, {DistanceMetric::Euclidean, "Euclidean"},
      {DistanceMetric::SquaredEuclidean, "SquaredEuclidean"}};
  for (const auto& [metric, metric_name] : metrics) {
    cases.push_back({"Untrained" + metric_name, false, IndexType::IVFFLAT, 0, metric});
    // An untrained plain IVF index is expected to rank by exact distance, unlike the trained one
    // below, which ranks by the distance to an item's list centroid.
    cases.push_back({"UntrainedIVF" + metric_name, false, IndexType::IVF, 0, metric});
    cases.push_back({"IVFFLAT" + metric_name, true, IndexType::IVFFLAT, 0, metric});
    cases.push_back({"IVFSQ8" + metric_name, true, IndexType::IVFSQ, 8, metric});
    cases.push_back({"IVFSQ16" + metric_name, true, IndexType::IVFSQ, 16, metric});
    cases.push_back({"IVFPQ" + metric_name, true, IndexType::IVFPQ, 6, metric});
    cases.push_back({"IVF" + metric_name, true, IndexType::IVF, 0, metric});
  }
  return cases;
}

// One index per case, built once for the suite: creating and filling it dominates the time.
class QueryExactnessTest : public ::testing::TestWithParam<IndexCase> {
 protected:
  // HandTrain needs an empty index, so it comes before the upsert, which then stores the items
  // under the finished quantizers. Untrained cases leave quantizers_ empty, and the oracle does
  // not read it for them.
  void SetUp() override {
    const IndexCase& c = GetParam();
    client_ = testing::MakeClient(testing::ThreadSafeMemoryLocation(), testing::QueryTestThreads());
    std::unique_ptr<IndexConfig> config = ConfigOf(c);
    index_ = client_->CreateIndex(testing::UniqueIndexName("exact"), testing::TestKey(), config.get(), std::nullopt,
                                  &testing::QuietLogger());
    items_ = ClusteredItems(kItems, kDim, 12, 7);
    if (c.trained) quantizers_ = HandTrain(*index_, items_.vectors, kLists);
    // Upsert gets a copy, so the oracle later reads items_.vectors exactly as they were generated,
    // whatever the call does to its argument.
    Array2D<float> vectors = items_.vectors.Clone();
    index_->Upsert(items_.ids, vectors, {}, items_.texts);
    queries_ = testing::QueriesNear(items_.vectors, kQueries, 11);
  }

  QueryResults Query(const std::string& filters, std::vector<int32_t> include = {0}) {
    QueryParams params;
    params.top_k = kTopK;
    params.n_probes = kLists;
    params.include = std::move(include);
    params.filters = filters;
    return index_->Query(queries_, params);
  }

  // The brute force: the oracle's distances over the items `filters` accepts.
  void ExpectExact(const std::string& filters) {
    SCOPED_TRACE("filter " + filters);
    const QueryResults results = Query(filters);
    ASSERT_EQ(results.n_queries, kQueries);
    // An empty filter accepts every item and never reaches the parser, so the marks start out
    // true.
    std::vector<bool> accepted(kItems, true);
    if (!filters.empty()) {
      const nlohmann::json filter = filter::ParseFilters(filters);
      for (size_t i = 0; i < kItems; ++i) accepted[i] = filter::MatchesFilter(filter, items_.documents[i]);
    }
    for (size_t q = 0; q < kQueries; ++q) {
      // Expected distances come from the generated vectors and the quantizer copy, not from
      // anything read back out of the index; only the configuration is the index's own.
      const std::vector<double> oracle = OracleDistances(*index_->GetIndexConfig(), GetParam().trained, quantizers_,
                                                         items_.vectors, queries_.data + q * kDim);
      ExpectExactTopK(results, q, oracle, accepted, items_.ids, kTopK);
    }
  }

  std::unique_ptr<Client> client_;
  std::unique_ptr<EncryptedIndex> index_;
  QueryItems items_;
  QuantizerSet quantizers_;
  Array2D<float> queries_;
};

TEST_P(QueryExactnessTest, FullProbeEqualsTheBruteForce) { ExpectExact(""); }

TEST_P(QueryExactnessTest, FilteredFullProbeEqualsTheBruteForceOverAcceptedItems) {
  // The fields are missing from some documents, so the negated and $exists filters also meet
  // absent values. No document has the colour in the last filter: its accepted set is empty and
  // the query must return nothing.
  const char* filters[] = {
      R"({"color": "red"})",
      R"({"size": 3})",
      R"({"$and": [{"price": {"$gte": 20}}, {"price": {"$lt": 60}}]})",
      R"({"color": {"$in": ["red", "blue"]}})",
      R"({"color": {"$nin": ["red"]}})",
      R"({"size": {"$ne": 4}})",
      R"({"flag": {"$exists": false}})",
      R"({"$not": {"color": "green"}})",
      R"({"$nor": [{"color": "red"}, {"size": {"$gt": 6}}]})",
      R"({"$or": [{"color": "blue"}, {"$not": {"size": {"$lt": 8}}}]})",
      R"({"info.city": "paris"})",
      R"({"tags": "b"})",
      R"({"tags": {"$in": ["a", "d"]}})",
      R"({"color": "purple"})",
  };
  for (const char* filter : filters) ExpectExact(filter);
}

TEST_P(QueryExactnessTest, RandomFiltersNeverLoseAnAcceptedTopKItem) {
  // The fixed seed gives each index case the same twelve filters, so a failure can be repeated.
  std::mt19937 rng(2026);
  for (int round = 0; round < 12; ++round) ExpectExact(testing::RandomFilter(rng, 3).dump());
}

TEST_P(QueryExactnessTest, MetadataComesWithEveryResultWhenAskedFor) {
  for (const std::string filters : {"", R"({"size": {"$lt": 5}})"}) {
    const QueryResults results = Query(filters, {0, 1});
    for (size_t q = 0; q < kQueries; ++q) {
      ASSERT_EQ(results.metadata[q].size(), results.ids[q].size());
      for (size_t r = 0; r < results.ids[q].size(); ++r) {
        // Skips the five characters of "item-" to get the row back: "item-17" gives 17.
        const size_t i = std::stoul(results.ids[q][r].substr(5));
        // Both sides are compared as parsed JSON, so key order and spacing do not matter.
        EXPECT_EQ(nlohmann::json::parse(results.metadata[q][r]), items_.documents[i]);
      }
    }
    // Without 1 in the include list there is still one metadata entry per query, but it must be
    // empty.
    const QueryResults without = Query(filters, {0});
    for (size_t q = 0; q < kQueries; ++q) EXPECT_TRUE(without.metadata[q].empty());
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTypeAndMetric, QueryExactnessTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<IndexCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvor
