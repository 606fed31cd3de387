// Upsert end to end: refusals that store nothing, the dimension fixed by the first upsert,
// payload widths per type and state, repeated identifiers and replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/upsert_fixture.h"
#include "storage/fault_injecting_keystore.h"

namespace zelvor::testing {
namespace {

using UpsertTest = UpsertFixture;
using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
using zelvor_encrypted_index::testing_support::KeystoreOperation;

std::vector<std::string> Ids(size_t count, const std::string& prefix = "item") {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(Text(prefix, i));
  return ids;
}

TEST_P(UpsertTest, RefusalsStoreNothing) {
  IndexIVFFlat config(3);
  auto index = Create(config);
  Array2D<float> first = Blobs(2, 3, 1, 1);
  index->Upsert({"a", "b"}, first, {}, {});
  const StoreSnapshot before = Snapshot();

  struct Case {
    std::string what;
    std::vector<std::string> ids;
    size_t rows, dim;
    std::vector<std::vector<uint8_t>> contents;
    std::vector<std::string> metadata;
    std::string text;  // exact, or a prefix when it ends in ':'
  };
  const std::vector<Case> cases = {
      {"more ids than vectors", Ids(3), 2, 3, {}, {}, "Mismatch between the number of vectors and IDs."},
      {"nothing", {}, 0, 3, {}, {}, "Vectors and IDs cannot be empty."},
      {"metadata count", Ids(2), 2, 3, {}, {"{}"}, "Mismatch between the number of vectors and metadata."},
      {"NaN in metadata", Ids(2), 2, 3, {}, {"{}", "{\"x\": NaN}"}, "Invalid JSON metadata at index 1:"},
      {"dimension", Ids(2), 2, 4, {}, {},
       "The dimension of the vectors provided (4) doesn't match the index configuration (3)."},
      {"contents count", Ids(2), 2, 3, {{1}}, {}, "Mismatch between the number of vectors and items."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Array2D<float> vectors = Blobs(c.rows, c.dim, 1, 2);
    const Failure thrown = FailureOf([&] { index->Upsert(c.ids, vectors, c.contents, c.metadata); });
    EXPECT_EQ(thrown.kind, "invalid_argument");
    if (c.text.back() == ':') {
      EXPECT_EQ(thrown.text.rfind(c.text, 0), 0u) << thrown.text;
    } else {
      EXPECT_EQ(thrown.text, c.text);
    }
    EXPECT_EQ(Snapshot(), before);
  }

  index->DeleteIndex();
  Array2D<float> vectors = Blobs(2, 3, 1, 3);
  EXPECT_EQ(FailureOf([&] { index->Upsert(Ids(2), vectors, {}, {}); }),
            (Failure{"logic_error", kNotConnectedMessage}));
}

// Refused before the first upsert, an item must neither be stored nor fix the dimension: a
// zero-width vector would be stored without a payload, unreadable once the dimension is set,
// an identifier that is not UTF-8 would break every later listing, and a dimension too wide
// to store would refuse every later upsert. A batch with more or fewer contents than vectors
// is no different.
TEST_P(UpsertTest, RefusalsBeforeTheFirstUpsertLeaveTheDimensionOpen) {
  IndexIVFSQ config(0, 16);
  auto index = Create(config);
  const StoreSnapshot before = Snapshot();
  const struct {
    std::string what;
    std::vector<std::string> ids;
    Array2D<float> vectors;
    std::string text;
    std::vector<std::vector<uint8_t>> contents = {};
  } cases[] = {
      {"zero-width vectors", Ids(2), Array2D<float>(2, 0), "Vectors must have at least one dimension."},
      {"stray byte in an ID", {"a", "b\xfe"}, Blobs(2, 4, 1, 4), "The ID at position 1 is not valid UTF-8 text."},
      {"surrogate in an ID", {"\xed\xa0\x80"}, Blobs(1, 4, 1, 5), "The ID at position 0 is not valid UTF-8 text."},
      {"vectors wider than any payload", Ids(1), Array2D<float>(1, 262145),
       "Dimension 262145 is too large: the largest is 262144."},
      {"more contents than vectors", Ids(1), Blobs(1, 4, 1, 7), "Mismatch between the number of vectors and items.",
       {{1}, {2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Array2D<float> vectors = c.vectors;
    EXPECT_EQ(FailureOf([&] { index->Upsert(c.ids, vectors, c.contents, {}); }),
              (Failure{"invalid_argument", c.text}));
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(index->GetIndexConfig()->dimension, 0u);
    EXPECT_EQ(Load()->GetIndexConfig()->dimension, 0u);
  }
  Array2D<float> vectors = Blobs(2, 4, 1, 6);
  index->Upsert({"a", "\xc3\xa9t\xc3\xa9"}, vectors, {}, {});
  std::vector<std::string> listed = Load()->ListIDs();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "\xc3\xa9t\xc3\xa9"}));
}

// The first upsert stores what it fixes: the payload width in the encrypted client's
// configuration item and as the vectors store's row width, the dimension in the index state.
// When a store refuses any of these the upsert fails, and its retry must set all of them: an
// object opened later reads the items in the stored width, and would find none in a width of
// 0; this object reads them in its vectors store's row width.
TEST(UpsertStoreFailureTest, WhatTheFirstUpsertCouldNotStoreIsStoredByTheRetry) {
  auto client = MakeClient(ThreadSafeMemoryLocation());
  struct Refusal {
    const char* what;
    size_t role;
    KeystoreOperation operation;
    size_t call;
  };
  // In the order the first upsert writes them.
  const Refusal refusals[] = {
      {"the encrypted client's configuration item", 1, KeystoreOperation::PushConfigItem, 1},
      {"the vectors store's row width", 3, KeystoreOperation::SetValueSize, 1},
      {"the index state", 1, KeystoreOperation::PushConfigItem, 2},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    FaultInjectingKeystore refusing_store(ClientTestPeer::Store(*client, refusal.role));
    NewIndexConfig new_config = NewIndexOn(*client, ClientTestPeer::Store(*client, 0), UniqueIndexName("first"));
    (refusal.role == 1 ? new_config.config_store : new_config.vectors_store) = &refusing_store;
    IndexIVFFlat config(0);
    EncryptedIndex index(new_config.index_name, new_config.index_key, &config, new_config, &QuietLogger(), nullptr);

    refusing_store.FailNthCall(refusal.operation, refusal.call, std::runtime_error("store gone"));
    Array2D<float> vectors = Blobs(2, 4, 1, 9);
    EXPECT_EQ(FailureOf([&] { index.Upsert(Ids(2), vectors, {}, {}); }).text, "store gone");
    vectors = Blobs(2, 4, 1, 9);
    EXPECT_EQ(FailureOf([&] { index.Upsert(Ids(2), vectors, {}, {}); }).text, "");
    EXPECT_EQ(index.ListIDs().size(), 2u);

    auto loaded = client->LoadIndex(new_config.index_name, TestKey(), &QuietLogger());
    EXPECT_EQ(loaded->GetIndexConfig()->dimension, 4u);
    QueryParams params;
    params.top_k = 2;
    const QueryResults found = loaded->Query(Blobs(1, 4, 1, 10), params);
    ASSERT_EQ(found.ids.size(), 1u);
    EXPECT_EQ(found.ids[0].size(), 2u);
  }
}

TEST_P(UpsertTest, GpuRoutedUpsertIntoTrainedIndexStoresNothing) {
  IndexIVFFlat config(4);
  config.set_n_lists(2);
  auto index = CreateTrained(config, FittedQuantizers(config, Blobs(64, 4, 2, 5), 2), GPUConfig::kUpsert);
  const StoreSnapshot before = Snapshot();
  Array2D<float> vectors = Blobs(3, 4, 2, 6);
  EXPECT_EQ(FailureOf([&] { index->Upsert(Ids(3), vectors, {}, {}); }), (Failure{"runtime_error", kNoCudaMessage}));
  EXPECT_EQ(Snapshot(), before);
}

TEST_P(UpsertTest, FirstUpsertFixesDimensionAndPQDimensionForGood) {
  IndexIVFSQ sq_config(0, 8);
  auto index = Create(sq_config);
  Array2D<float> vectors = Blobs(2, 3, 1, 7);
  index->Upsert(Ids(2), vectors, {}, {});
  EXPECT_EQ(StoredPayloadWidths(), (std::set<size_t>{12}));
  index.reset();

  auto loaded = Load();
  EXPECT_EQ(loaded->GetIndexConfig()->dimension, 3u);
  Array2D<float> wider = Blobs(2, 4, 1, 8);
  EXPECT_EQ(FailureOf([&] { loaded->Upsert(Ids(2, "w"), wider, {}, {}); }),
            (Failure{"invalid_argument",
                     "The dimension of the vectors provided (4) doesn't match the index configuration (3)."}));
}

// An object made before another one fixed the dimension must not fix it again.
TEST_P(UpsertTest, DimensionFixedByAnotherObjectHolds) {
  IndexIVFFlat config(0);
  auto first = Create(config);
  auto second = Load();
  Array2D<float> three = Blobs(2, 3, 1, 12);
  second->Upsert(Ids(2, "s"), three, {}, {});

  Array2D<float> four = Blobs(2, 4, 1, 13);
  EXPECT_EQ(FailureOf([&] { first->Upsert(Ids(2, "f"), four, {}, {}); }),
            (Failure{"invalid_argument",
                     "The dimension of the vectors provided (4) doesn't match the index configuration (3)."}));
  Array2D<float> also_three({1, 2, 3}, 3);
  first->Upsert({"f"}, also_three, {}, {});
  const std::vector<ItemResult> items = second->Get({"s0", "f"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].vector, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(StoredPayloadWidths(), (std::set<size_t>{12}));
}

// Another object trained the index, and this process's quantizer cache still holds this
// object's untrained set (as a cache in another process would): the upsert must write the
// trained form, not float vectors under list 0.
TEST_P(UpsertTest, ObjectOfAnotherTrainingWritesTheTrainedForm) {
  static constexpr size_t kDim = 8;
  IndexIVFPQ config(kDim, 4);
  auto stale = Create(config);
  auto trainer = Load();
  const QuantizerSet set = FittedQuantizers(config, Blobs(64, kDim, 4, 14), 4);
  EncryptedIndexTestPeer::InstallTraining(*trainer, DeepCopy(set));
  EncryptedIndexTestPeer::CacheQuantizers(*stale);

  Array2D<float> vectors = Blobs(5, kDim, 4, 15);
  stale->Upsert(Ids(5), vectors, {}, {});
  EXPECT_TRUE(stale->IsTrained());
  EXPECT_EQ(StoredPayloadWidths(), (std::set<size_t>{16}));
  EXPECT_EQ(trainer->Get(Ids(5), {}).size(), 5u);
}

TEST_P(UpsertTest, PQDimensionZeroBecomesTheDimension) {
  IndexIVFPQ config(8, 0);
  auto index = Create(config);
  Array2D<float> vectors = Blobs(2, 8, 1, 9);
  index->Upsert(Ids(2), vectors, {}, {});
  index.reset();
  EXPECT_EQ(Load()->GetIndexConfig()->pq_dim(), 8u);
}

TEST_P(UpsertTest, PayloadWidthPerTypeAndState) {
  static constexpr size_t kDim = 8;
  struct Case {
    std::string what;
    std::function<std::unique_ptr<IndexConfig>()> make;
    size_t untrained, trained;
  };
  const std::vector<Case> cases = {
      {"IVF", [] { return std::make_unique<IndexIVF>(kDim); }, 32, 0},
      {"IVFFLAT", [] { return std::make_unique<IndexIVFFlat>(kDim); }, 32, 32},
      {"IVFPQ", [] { return std::make_unique<IndexIVFPQ>(kDim, 4); }, 32, 16},
      {"IVFSQ 8", [] { return std::make_unique<IndexIVFSQ>(kDim, 8); }, 32, 8},
      {"IVFSQ 16", [] { return std::make_unique<IndexIVFSQ>(kDim, 16); }, 32, 16},
  };
  const Array2D<float> sample = Blobs(128, kDim, 4, 10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool trained : {false, true}) {
      auto config = c.make();
      config->set_n_lists(trained ? 4 : 1);
      auto index = trained ? CreateTrained(*config, FittedQuantizers(*config, sample, 4)) : Create(*config);
      Array2D<float> vectors = Blobs(5, kDim, 4, 11);
      index->Upsert(Ids(5), vectors, {}, {});
      EXPECT_EQ(StoredPayloadWidths(), (std::set<size_t>{trained ? c.trained : c.untrained})) << trained;
      index->DeleteIndex();
    }
  }
}

TEST_P(UpsertTest, RepeatedIdentifiersKeepTheLastAndReupsertReplaces) {
  IndexIVFFlat config(2);
  auto index = Create(config);
  Array2D<float> vectors({1, 1, 2, 2, 3, 3}, 2);
  index->Upsert({"a", "b", "a"}, vectors, {{'x'}, {'y'}, {'z'}}, {"{\"v\": 1}", "{\"v\": 2}", "{\"v\": 3}"});
  EXPECT_EQ(index->GetNumVectors(), 2u);
  std::vector<ItemResult> items = index->Get({"a", "b"}, {});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{3, 3}));
  EXPECT_EQ(items[0].contents, (std::vector<uint8_t>{'z'}));
  EXPECT_EQ(items[0].metadata, "{\"v\": 3}");
  EXPECT_EQ(items[1].vector, (std::vector<float>{2, 2}));

  Array2D<float> replacement({7, 8}, 2);
  index->Upsert({"b"}, replacement, {{'w'}}, {"{\"v\": 9}"});
  items = index->Get({"b"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, (std::vector<float>{7, 8}));
  EXPECT_EQ(items[0].contents, (std::vector<uint8_t>{'w'}));
  EXPECT_EQ(items[0].metadata, "{\"v\": 9}");
}

INSTANTIATE_TEST_SUITE_P(Stores, UpsertTest, kStoreKinds, StoreKindName);

}  // namespace
}  // namespace zelvor::testing
