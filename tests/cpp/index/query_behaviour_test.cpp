// What a query promises beyond exact ranking: deleted items never come back and a re-upserted
// one comes back once; adaptive probing reaches its recall; the refusals, warnings and log
// lines have their texts; and each successful query is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry_test_support.h"
#include "index/client.h"
#include "index/encrypted_index.h"
#include "index_test_support.h"
#include "query_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "support/gate.h"

namespace zelvor {
namespace {

using testing::ClusteredItems;
using testing::FailureOf;
using testing::QueryItems;

QueryParams Params(uint64_t top_k, uint64_t n_probes, const std::string& filters = "") {
  QueryParams params;
  params.top_k = top_k;
  params.n_probes = n_probes;
  params.include = {0};
  params.filters = filters;
  return params;
}

std::unique_ptr<Client> MakeClient() {
  return testing::MakeClient(testing::ThreadSafeMemoryLocation(), testing::QueryTestThreads());
}

std::unique_ptr<EncryptedIndex> MakeFlat(Client& client, size_t n_lists = 1, Logger* logger = nullptr) {
  IndexIVFFlat config(0, DistanceMetric::SquaredEuclidean);
  config.set_n_lists(n_lists);
  return client.CreateIndex(testing::UniqueIndexName("query"), testing::TestKey(), &config, std::nullopt,
                            logger != nullptr ? logger : &testing::QuietLogger());
}

void Upsert(EncryptedIndex& index, const std::vector<std::string>& ids, const Array2D<float>& vectors,
            const std::vector<std::string>& metadata = {}) {
  Array2D<float> copy = vectors.Clone();
  index.Upsert(ids, copy, {}, metadata);
}

// Rows `rows` of `vectors`, with their identifiers.
std::pair<std::vector<std::string>, Array2D<float>> Subset(const QueryItems& items, const Array2D<float>& vectors,
                                                           const std::vector<size_t>& rows) {
  std::vector<std::string> ids;
  Array2D<float> picked(rows.size(), vectors.cols);
  for (size_t r = 0; r < rows.size(); ++r) {
    ids.push_back(items.ids[rows[r]]);
    std::copy_n(vectors.data + rows[r] * vectors.cols, vectors.cols, picked.data + r * vectors.cols);
  }
  return {ids, picked};
}

// Deleting and upserting again, untrained and trained: some items are deleted, some
// re-upserted with their vector (a second copy in the same list) and some with a vector of
// another cluster (a copy in another list). A batch of queries at full probe must still
// equal the brute force over the live items with their current vectors.
class QueryAfterChangesTest : public ::testing::TestWithParam<bool> {};

TEST_P(QueryAfterChangesTest, DeletedItemsNeverAppearAndReupsertedOnesAppearOnce) {
  constexpr size_t kItems = 400, kDim = 8, kLists = 6, kQueries = 8, kTopK = 20;
  const bool trained = GetParam();
  auto client = MakeClient();
  auto index = MakeFlat(*client, kLists);
  QueryItems items = ClusteredItems(kItems, kDim, 10, 3);
  QuantizerSet quantizers;
  if (trained) quantizers = testing::HandTrain(*index, items.vectors, kLists);
  Upsert(*index, items.ids, items.vectors);

  const Array2D<float> queries = testing::QueriesNear(items.vectors, kQueries, 5);
  // Every fifth item is deleted; of the others, a fifth is upserted again with its own vector
  // and a fifth with the vector of another item.
  std::vector<size_t> deleted, same, moved;
  for (size_t i = 0; i < kItems; i += 5) deleted.push_back(i);
  for (size_t i = 1; i < kItems; i += 5) same.push_back(i);
  for (size_t i = 2; i < kItems; i += 5) moved.push_back(i);
  std::vector<std::string> deleted_ids;
  for (size_t i : deleted) deleted_ids.push_back(items.ids[i]);
  index->Delete(deleted_ids);

  Array2D<float> current = items.vectors.Clone();
  for (size_t i : moved) {
    const size_t from = (i * 7 + 3) % kItems;  // another item's vector, most often another cluster
    std::copy_n(items.vectors.data + from * kDim, kDim, current.data + i * kDim);
  }
  auto [same_ids, same_vectors] = Subset(items, current, same);
  Upsert(*index, same_ids, same_vectors);
  auto [moved_ids, moved_vectors] = Subset(items, current, moved);
  Upsert(*index, moved_ids, moved_vectors);

  std::vector<bool> live(kItems, true);
  for (size_t i : deleted) live[i] = false;
  const QueryResults results = index->Query(queries, Params(kTopK, kLists));
  const IndexConfig& config = *index->GetIndexConfig();
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<double> oracle =
        testing::OracleDistances(config, trained, quantizers, current, queries.data + q * kDim);
    testing::ExpectExactTopK(results, q, oracle, live, items.ids, kTopK);
  }

  // Asking for every item reaches the deleted ones' positions too: none may come back.
  const QueryResults everything = index->Query(queries, Params(kItems, kLists));
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<double> oracle =
        testing::OracleDistances(config, trained, quantizers, current, queries.data + q * kDim);
    testing::ExpectExactTopK(everything, q, oracle, live, items.ids, kItems);
  }

  // At a partial probe the results are not exact, but still live and distinct.
  const QueryResults partial = index->Query(queries, Params(kTopK, 2));
  for (size_t q = 0; q < kQueries; ++q) {
    const std::set<std::string> distinct(partial.ids[q].begin(), partial.ids[q].end());
    EXPECT_EQ(distinct.size(), partial.ids[q].size());
    for (const std::string& id : deleted_ids) EXPECT_EQ(distinct.count(id), 0u) << id;
  }
}

INSTANTIATE_TEST_SUITE_P(UntrainedAndTrained, QueryAfterChangesTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Trained" : "Untrained";
                         });

// Every item upserted again with another item's vector leaves a copy in its old list and one
// in its new one. In a batch, each query must still get the results it gets alone: top_k
// distinct items, whether its lists hold a few of the copies (partial probe) or all of them.
TEST(QueryAfterMovesTest, EachQueryOfABatchGetsWhatItGetsAloneWithTopKDistinctItems) {
  constexpr size_t kItems = 600, kDim = 8, kLists = 8, kQueries = 16, kTopK = 10;
  auto client = MakeClient();
  auto index = MakeFlat(*client, kLists);
  QueryItems items = ClusteredItems(kItems, kDim, 12, 23);
  (void)testing::HandTrain(*index, items.vectors, kLists);
  Upsert(*index, items.ids, items.vectors);
  // i -> 7i + 3 (mod 600) is a permutation without a fixed point: every item moves, and no two
  // items share a vector.
  Array2D<float> moved(kItems, kDim);
  for (size_t i = 0; i < kItems; ++i) std::copy_n(items.vectors.row((i * 7 + 3) % kItems), kDim, moved.row(i));
  Upsert(*index, items.ids, moved);

  const Array2D<float> queries = testing::QueriesNear(moved, kQueries, 29);
  for (size_t n_probes : {size_t{2}, kLists}) {
    const QueryResults batch = index->Query(queries, Params(kTopK, n_probes));
    for (size_t q = 0; q < kQueries; ++q) {
      Array2D<float> one(1, kDim);
      std::copy_n(queries.row(q), kDim, one.data);
      const QueryResults alone = index->Query(one, Params(kTopK, n_probes));
      EXPECT_EQ(batch.ids[q], alone.ids[0]) << "n_probes " << n_probes << ", query " << q;
      EXPECT_EQ(batch.distances[q], alone.distances[0]) << "n_probes " << n_probes << ", query " << q;
      EXPECT_EQ(batch.counts[q], static_cast<int32_t>(kTopK));
      EXPECT_EQ(std::set<std::string>(batch.ids[q].begin(), batch.ids[q].end()).size(), kTopK);
    }
  }
}

double RecallAt(const QueryResults& results, const std::vector<std::set<std::string>>& truth) {
  size_t found = 0, wanted = 0;
  for (size_t q = 0; q < truth.size(); ++q) {
    wanted += truth[q].size();
    for (const std::string& id : results.ids[q]) found += truth[q].count(id);
  }
  return static_cast<double>(found) / static_cast<double>(wanted);
}

TEST(AdaptiveProbeTest, ReachesRecallAtTenOfNinetyPercentAndGreedyIsNeverWorse) {
  constexpr size_t kItems = 4000, kDim = 16, kLists = 32, kQueries = 40, kTopK = 10;
  testing::CapturedLog log;
  auto client = MakeClient();
  auto index = MakeFlat(*client, kLists, &log.logger());
  QueryItems items = ClusteredItems(kItems, kDim, 40, 17);
  const QuantizerSet quantizers = testing::HandTrain(*index, items.vectors, kLists);
  Upsert(*index, items.ids, items.vectors);
  const Array2D<float> queries = testing::QueriesNear(items.vectors, kQueries, 19);

  std::vector<std::set<std::string>> truth(kQueries);
  for (size_t q = 0; q < kQueries; ++q) {
    const std::vector<double> oracle = testing::OracleDistances(*index->GetIndexConfig(), true, quantizers,
                                                                items.vectors, queries.data + q * kDim);
    std::vector<size_t> order(kItems);
    for (size_t i = 0; i < kItems; ++i) order[i] = i;
    std::partial_sort(order.begin(), order.begin() + kTopK, order.end(),
                      [&](size_t a, size_t b) { return oracle[a] < oracle[b]; });
    for (size_t r = 0; r < kTopK; ++r) truth[q].insert(items.ids[order[r]]);
  }

  // One query at a time: the adaptive count is chosen from the first query of a batch.
  auto recall = [&](bool greedy) {
  double sum = 0;
    for (size_t q = 0; q < kQueries; ++q) {
      Array2D<float> one(1, kDim);
      std::copy_n(queries.data + q * kDim, kDim, one.data);
      QueryParams params = Params(kTopK, 0);
      params.greedy = greedy;
      sum += RecallAt(index->Query(one, params), {truth[q]});
    }
    return sum / kQueries;
  };
  const double plain = recall(false);
  const double greedy = recall(true);
  EXPECT_GE(plain, 0.9);
  EXPECT_GE(greedy, plain);
  EXPECT_GE(log.Count("[INFO] Adaptive n_probes: "), 2 * kQueries);
  EXPECT_NE(log.Text().find(" (top_k=10, difficulty="), std::string::npos);
}

// The winners' identifiers are read after retrieval: an item another object deletes (or
// upserts again) in between has no identifier record for that moment. Its result must not
// come back under the empty identifier, while an item stored under the empty identifier does.
TEST(QueryDuringRemovalTest, AnItemRemovedAfterRetrievalIsNotReportedWithoutItsIdentifier) {
  using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
  using zelvor_encrypted_index::testing_support::KeystoreOperation;
  auto client = MakeClient();
  auto writer = MakeFlat(*client);
  const QueryItems items = ClusteredItems(3, 2, 1, 1);
  Upsert(*writer, items.ids, items.vectors, items.texts);

  // A second object of the index whose metadata reads (the winners' texts, fetched just
  // before their identifiers) can be held.
  FaultInjectingKeystore metadata_store(ClientTestPeer::Store(*client, 4));
  ExistingIndexConfig stores;
  stores.index_name = writer->GetIndexName();
  stores.index_key = testing::TestKey();
  stores.index_store = &ClientTestPeer::Store(*client, 0);
  stores.config_store = &ClientTestPeer::Store(*client, 1);
  stores.contents_store = &ClientTestPeer::Store(*client, 2);
  stores.vectors_store = &ClientTestPeer::Store(*client, 3);
  stores.metadata_store = &metadata_store;
  stores.id_store = &ClientTestPeer::Store(*client, 5);
  EncryptedIndex reader(writer->GetIndexName(), testing::TestKey(), stores, &testing::QuietLogger(), nullptr);

  test_support::Gate fetching, removed;
  metadata_store.PauseNthCall(KeystoreOperation::BatchGetVariable, 1, fetching, removed);
  std::thread remover([&] {
    fetching.Wait();
    writer->Delete({items.ids[1]});
    removed.Open();
  });
  QueryParams params = Params(3, 1);
  params.include = {0, 1};
  const QueryResults during = reader.Query(Array2D<float>(1, 2), params);
  remover.join();
  std::vector<std::string> ids = during.ids[0];
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{items.ids[0], items.ids[2]}));
  EXPECT_EQ(during.counts, (std::vector<int32_t>{2}));
  EXPECT_EQ(during.distances[0].size(), 2u);
  EXPECT_EQ(during.metadata[0].size(), 2u);

  Array2D<float> origin(1, 2);
  writer->Upsert({""}, origin, {}, {});
  const QueryResults after = reader.Query(Array2D<float>(1, 2), Params(1, 1));
  EXPECT_EQ(after.ids, (std::vector<std::vector<std::string>>{{""}}));
}

TEST(QueryRefusalsTest, EachRefusalHasItsKindAndText) {
  auto client = MakeClient();
  auto index = MakeFlat(*client);
  const Array2D<float> none(0, 4);
  const Array2D<float> one(1, 4);
  EXPECT_EQ(FailureOf([&] { (void)index->Query(none, Params(5, 1)); }),
            (testing::Failure{"invalid_argument", "Query vectors cannot be empty."}));
  EXPECT_EQ(FailureOf([&] { (void)index->Query(one, Params(5, 1)); }),
            (testing::Failure{"runtime_error",
                              "Index dimension is not set. Please upsert vectors first to auto-detect dimension."}));
  const QueryItems items = ClusteredItems(5, 3, 1, 1);
  Upsert(*index, items.ids, items.vectors);
  EXPECT_EQ(FailureOf([&] { (void)index->Query(one, Params(5, 1)); }),
            (testing::Failure{"invalid_argument",
                              "The dimension of the vectors provided (4) doesn't match the index configuration (3)."}));
  EXPECT_EQ(FailureOf([&] { (void)index->Query(Array2D<float>(1, 3), Params(5, 1, "{\"a\": ")); }).kind,
            "invalid_argument");
  index->DeleteIndex();
  EXPECT_EQ(FailureOf([&] { (void)index->Query(none, Params(5, 1)); }).text, "Query vectors cannot be empty.");
  EXPECT_EQ(FailureOf([&] { (void)index->Query(Array2D<float>(1, 3), Params(5, 1)); }),
            (testing::Failure{"runtime_error", kNotConnectedMessage}));
}

TEST(QueryLogTest, CappingAndLargeUntrainedIndexesAreWarnedAbout) {
  testing::CapturedLog log;
  auto client = MakeClient();
  auto index = MakeFlat(*client, 1, &log.logger());
  const QueryItems items = ClusteredItems(3, 2, 1, 1);
  Upsert(*index, items.ids, items.vectors);

  const QueryResults capped = index->Query(Array2D<float>(1, 2), Params(10, 5));
  EXPECT_EQ(capped.counts, (std::vector<int32_t>{3}));
  EXPECT_EQ(log.Count("[WARNING] n_probes exceeds n_lists. Capping to n_lists (1)."), 1u);

  // Positions handed out count, written or not: 50,000 do not warn, 50,001 do.
  const std::string warning =
      "[WARNING] Warning: querying untrained index with more than 50000 indexed vectors.\n"
      "Queries may be slow; consider calling `TrainIndex()` to speed up queries.";
  zelvor_encrypted_index::Client& encrypted = *EncryptedIndexTestPeer::EncryptedClient(*index);
  std::vector<uint32_t> lists(50000 - 3, 0);
  (void)encrypted.UpdateMap(lists);
  EXPECT_EQ(index->Query(Array2D<float>(1, 2), Params(10, 1)).counts, (std::vector<int32_t>{3}));
  EXPECT_EQ(log.Count(warning), 0u);
  std::vector<uint32_t> one_more(1, 0);
  (void)encrypted.UpdateMap(one_more);
  EXPECT_EQ(index->Query(Array2D<float>(1, 2), Params(10, 1)).counts, (std::vector<int32_t>{3}));
  EXPECT_EQ(log.Count(warning), 1u);
}

TEST(QueryTelemetryTest, EachSuccessfulQueryCountsRowsTimesTopK) {
  testutil::LoopbackTelemetry loopback;
  auto client = MakeClient();
  ClientTestPeer::ReplaceTelemetry(*client, std::make_shared<TelemetryAggregator>("key", loopback.Settings()));
  auto index = MakeFlat(*client);
  const QueryItems items = ClusteredItems(4, 2, 1, 1);
  Upsert(*index, items.ids, items.vectors);

  (void)index->Query(Array2D<float>(3, 2), Params(10, 1));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FailureOf([&] { (void)index->Query(Array2D<float>(3, 5), Params(10, 1)); }).kind, "invalid_argument");
  (void)::testing::internal::GetCapturedStderr();
  (void)index->Query(Array2D<float>(2, 2), Params(0, 1));  // top_k 0 counts nothing
  index->DeleteIndex();  // flushes

  int64_t queries = 0;
  for (const nlohmann::json& event : testutil::DeliveredEvents(loopback.server().WaitForRequests(1))) {
    if (event.at("type") == "query") queries += event.at("count").get<int64_t>();
  }
  EXPECT_EQ(queries, 30);
}

}  // namespace
}  // namespace zelvor
