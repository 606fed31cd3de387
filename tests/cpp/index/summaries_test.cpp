// Per-centroid metadata summaries written by trained upserts, also by two objects of one
// index upserting at once and by an upsert whose summary write fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "filter/summary_format.h"
#include "filter/value_hash.h"
#include "index/upsert_fixture.h"
#include "search/assign_codes.h"
#include "storage/fault_injecting_keystore.h"

namespace zelvor::testing {
namespace {

// The stored summaries of `paths`, read through the index's encrypted client.
filter::MetadataCentroidMap StoredSummaries(EncryptedIndex& index, const std::vector<std::string>& paths) {
  auto& client = *EncryptedIndexTestPeer::EncryptedClient(index);
  return filter::DeserializeMetadataCentroidMap(paths, client.RetrieveCentroidMetadata(paths));
}

std::vector<uint32_t> ListsOf(const Array2D<float>& vectors, const QuantizerSet& set, DistanceMetric metric) {
  const Array2D<unsigned int> codes = search::AssignCodes(vectors, set.coarse, metric);
  return std::vector<uint32_t>(codes.data, codes.data + codes.size());
}

using SummariesTest = UpsertFixture;

TEST_P(SummariesTest, NewValueAfterTrainingIsFoundUnderItsCentroid) {
  static constexpr size_t kDim = 4, kLists = 3;
  IndexIVFFlat config(kDim);
  config.set_n_lists(kLists);
  const Array2D<float> sample = Blobs(90, kDim, kLists, 21);
  const QuantizerSet set = FittedQuantizers(config, sample, kLists);
  auto index = CreateTrained(config, set);

  Array2D<float> first = Blobs(30, kDim, kLists, 22);
  const std::vector<uint32_t> first_lists = ListsOf(first, set, config.metric);
  std::vector<std::string> ids, metadata;
  for (size_t i = 0; i < 30; ++i) {
    ids.push_back(Text("i", i));
    metadata.push_back(i % 5 == 0 ? "" : Text("{\"color\": \"red\", \"n\": ", i, "}"));
  }
  index->Upsert(ids, first, {}, metadata);

  // One item sitting on centroid 1 with a value no item had.
  Array2D<float> late(1, kDim);
  std::copy_n(set.coarse.front().centroids.row(1), kDim, late.row(0));
  index->Upsert({"late"}, late, {}, {"{\"color\": \"violet\", \"n\": 1000}"});

  const filter::MetadataCentroidMap stored = StoredSummaries(*index, {"color", "n"});
  ASSERT_TRUE(stored.count("color"));
  ASSERT_TRUE(stored.at("color").count(1));
  const auto& hashes = stored.at("color").at(1).value_hashes;
  EXPECT_TRUE(std::binary_search(hashes.begin(), hashes.end(), filter::ValueHash("violet")));
  EXPECT_EQ(stored.at("n").at(1).max, 1000.0);
  for (size_t i = 0; i < 30; ++i) {
    if (i % 5 == 0) continue;
    const auto& summary = stored.at("n").at(first_lists[i]);
    EXPECT_LE(summary.min, static_cast<double>(i));
    EXPECT_GE(summary.max, static_cast<double>(i));
    const auto& colors = stored.at("color").at(first_lists[i]).value_hashes;
    EXPECT_TRUE(std::binary_search(colors.begin(), colors.end(), filter::ValueHash("red")));
  }
  // "violet" stays out of the lists it was never upserted under.
  for (const auto& [list, summary] : stored.at("color")) {
    if (list == 1) continue;
    EXPECT_FALSE(std::binary_search(summary.value_hashes.begin(), summary.value_hashes.end(),
                                     filter::ValueHash("violet")))
        << list;
  }
}

// The pre-filter skips every list whose summaries leave no room for a match, so an item stored
// without its values in the summaries is lost to filtered queries for good (IVF and IVFPQ
// indexes are never retrained). An upsert that stops between the two writes, failed or killed,
// must not leave such an item behind.
TEST_P(SummariesTest, AnUpsertWhoseSummaryWriteFailsLeavesNoItemThatFiltersMiss) {
  static constexpr size_t kDim = 4, kLists = 3;
  IndexIVFFlat config(kDim);
  config.set_n_lists(kLists);
  const QuantizerSet set = FittedQuantizers(config, Blobs(90, kDim, kLists, 41), kLists);
  auto index = CreateTrained(config, set);
  Array2D<float> first = Blobs(30, kDim, kLists, 42);
  std::vector<std::string> ids, metadata;
  for (size_t i = 0; i < 30; ++i) {
    ids.push_back(Text("i", i));
    metadata.push_back("{\"color\": \"red\"}");
  }
  index->Upsert(ids, first, {}, metadata);

  // A second object of the index whose index store, where the summaries live, fails its next
  // variable-length write: the summary write of the next upsert.
  using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
  using zelvor_encrypted_index::testing_support::KeystoreOperation;
  FaultInjectingKeystore faulty(ClientTestPeer::Store(*client_, 0));
  zelvor_encrypted_index::ExistingIndexConfig stores = testing::ExistingIndexOn(*client_, faulty, name_, key_);
  EncryptedIndex writer(name_, key_, stores, &QuietLogger(), nullptr);
  faulty.FailNthCall(KeystoreOperation::BatchPushVariable, 1, std::runtime_error("disk gone"));
  Array2D<float> late = Blobs(1, kDim, kLists, 43);
  const Array2D<float> query = late.Clone();  // the upsert takes the vectors it is given
  EXPECT_THROW(writer.Upsert({"late"}, late, {}, {"{\"color\": \"violet\"}"}), std::runtime_error);

  QueryParams params;
  params.top_k = 5;
  params.n_probes = kLists;
  params.filters = R"({"color": "violet"})";
  const QueryResults found = index->Query(query, params);
  const bool stored = !index->Get({"late"}, {}).empty();
  const bool found_by_filter =
      !found.ids.empty() && std::find(found.ids[0].begin(), found.ids[0].end(), "late") != found.ids[0].end();
  EXPECT_EQ(found_by_filter, stored) << "stored " << stored;
}

INSTANTIATE_TEST_SUITE_P(Stores, SummariesTest, kStoreKinds, StoreKindName);

// Two objects of one trained index upsert at once from two threads into one shared field
// (and a field of their own): every list that holds an item must hold a summary of each of
// its fields that knows the item's value. Without a serialised read-merge-write, one
// thread's write of the shared field drops what the other merged in meanwhile.
using SummariesConcurrentTest = UpsertFixture;

TEST_P(SummariesConcurrentTest, TwoObjectsLoseNoSummary) {
  static constexpr size_t kDim = 4, kLists = 6, kBatches = 12, kPerBatch = 8;
  IndexIVFFlat config(kDim);
  config.set_n_lists(kLists);
  const Array2D<float> sample = Blobs(120, kDim, kLists, 31);
  const QuantizerSet set = FittedQuantizers(config, sample, kLists);
  auto first = CreateTrained(config, set);
  auto second = Load();

  struct Written {
    uint32_t list;
    std::string value;
  };
  std::vector<std::vector<Written>> written(2);
  auto upserter = [&](EncryptedIndex& index, int thread) {
    for (size_t b = 0; b < kBatches; ++b) {
      Array2D<float> vectors = Blobs(kPerBatch, kDim, kLists, static_cast<uint32_t>(100 * thread + b));
      const std::vector<uint32_t> batch_lists = ListsOf(vectors, set, config.metric);
      const std::string value = Text("t", thread, "_", b);
      std::vector<std::string> ids, metadata;
      for (size_t i = 0; i < kPerBatch; ++i) {
        ids.push_back(Text(value, "_", i));
        metadata.push_back(Text("{\"shared\": \"", value, "\", \"own", thread, "\": 1}"));
        written[thread].push_back({batch_lists[i], value});
      }
      index.Upsert(ids, vectors, {}, metadata);
    }
  };
  std::thread a(upserter, std::ref(*first), 0);
  std::thread b(upserter, std::ref(*second), 1);
  a.join();
  b.join();

  const filter::MetadataCentroidMap stored = StoredSummaries(*first, {"own0", "own1", "shared"});
  ASSERT_EQ(stored.size(), 3u);
  for (int thread = 0; thread < 2; ++thread) {
    const auto& own = stored.at(Text("own", thread));
    for (const Written& w : written[thread]) {
      EXPECT_TRUE(own.count(w.list)) << "own" << thread << " list " << w.list;
      ASSERT_TRUE(stored.at("shared").count(w.list)) << "list " << w.list;
      const auto& hashes = stored.at("shared").at(w.list).value_hashes;
      EXPECT_TRUE(std::binary_search(hashes.begin(), hashes.end(), filter::ValueHash(w.value)))
          << w.value << " list " << w.list;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, SummariesConcurrentTest, kStoreKinds, StoreKindName);

}  // namespace
}  // namespace zelvor::testing
