// Training end to end through the index: every type, retraining, refusals, writers during
// training and a failed re-ingest.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "index/client.h"
#include "index/encrypted_index.h"
#include "index/index_state_format.h"
#include "index/index_write_lock.h"
#include "index_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "support/gate.h"
#include "support/store_set.h"

namespace zelvor {
namespace {

using Peer = EncryptedIndexTestPeer;
using testing::CapturedLog;
using testing::FailureOf;
using testing::ExistingIndexOn;
using testing::MakeClient;
using testing::NewIndexOn;
using testing::QuietLogger;
using testing::TestKey;
using testing::UniqueIndexName;
using test_support::Gate;
using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
using zelvor_encrypted_index::testing_support::KeystoreOperation;

constexpr size_t kDimension = 8;
constexpr size_t kItems = 10000;

// Rows of uniform values in [0, 100): far enough apart that every item is its own nearest
// neighbour under every quantizer trained here.
std::vector<float> RandomValues(size_t rows, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> value(0.0f, 100.0f);
  std::vector<float> values(rows * kDimension);
  for (float& v : values) v = value(random);
  return values;
}

std::string Id(size_t i) { return "item" + std::to_string(i); }
std::string Metadata(size_t i) { return "{\"n\":" + std::to_string(i) + "}"; }
std::vector<uint8_t> Contents(size_t i) { return {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 42}; }

// Upserts items first..first+count-1 with values from `values` (row i - first).
void UpsertItems(EncryptedIndex& index, const std::vector<float>& values, size_t first, size_t count) {
  std::vector<std::string> ids;
  std::vector<std::vector<uint8_t>> contents;
  std::vector<std::string> metadata;
  for (size_t i = first; i < first + count; ++i) {
    ids.push_back(Id(i));
    contents.push_back(Contents(i));
    metadata.push_back(Metadata(i));
  }
  std::vector<float> rows(values.begin() + first * kDimension, values.begin() + (first + count) * kDimension);
  Array2D<float> vectors(rows, kDimension);
  index.Upsert(ids, vectors, contents, metadata);
}

std::vector<std::string> SortedIds(EncryptedIndex& index) {
  std::vector<std::string> ids = index.ListIDs();
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> ExpectedIds(size_t count) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(Id(i));
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Querying item i's own vector finds item i: first where the index ranks by distance to the
// item, among the results where a trained plain IVF index ranks whole lists (of `count` items).
void ExpectFindsItself(EncryptedIndex& index, const std::vector<float>& values, size_t i, size_t count) {
  const bool ranks_by_distance = index.GetIndexConfig()->index_type != IndexType::IVF || !index.IsTrained();
  std::vector<float> row(values.begin() + i * kDimension, values.begin() + (i + 1) * kDimension);
  QueryParams params;
  params.top_k = ranks_by_distance ? 3 : count;
  params.n_probes = 2;
  const QueryResults results = index.Query(Array2D<float>(row, kDimension), params);
  ASSERT_EQ(results.ids.size(), 1u);
  ASSERT_FALSE(results.ids[0].empty()) << Id(i);
  if (ranks_by_distance) {
    EXPECT_EQ(results.ids[0][0], Id(i));
  } else {
    EXPECT_NE(std::find(results.ids[0].begin(), results.ids[0].end(), Id(i)), results.ids[0].end()) << Id(i);
  }
}

// Every item's contents and metadata come back, and sampled items find themselves first.
void ExpectIntact(EncryptedIndex& index, const std::vector<float>& values, size_t count) {
  EXPECT_EQ(SortedIds(index), ExpectedIds(count));
  std::vector<std::string> ids;
  for (size_t i = 0; i < count; ++i) ids.push_back(Id(i));
  const std::vector<ItemResult> items = index.Get(ids, {ItemFields::Metadata, ItemFields::Contents});
  ASSERT_EQ(items.size(), count);
  std::vector<std::string> wrong;
  for (const ItemResult& item : items) {
    const size_t i = std::stoul(item.id.substr(4));
    if (item.contents != Contents(i) || item.metadata != Metadata(i)) wrong.push_back(item.id);
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " items changed, first " << wrong.front();
  for (size_t i = 0; i < count; i += count / 20) ExpectFindsItself(index, values, i, count);
}

TrainingConfig Training(size_t n_lists = 16) {
  TrainingConfig config;
  config.max_iters = 20;
  config.tolerance = 1e-6;
  config.n_lists = n_lists;
  return config;
}

struct TypeCase {
  const char* label;
  std::shared_ptr<IndexConfig> config;
  bool retrainable;
  size_t payload_after;
};

std::vector<TypeCase> TypeCases() {
  return {{"IVF", std::make_shared<IndexIVF>(kDimension), false, 0},
          {"IVFFLAT", std::make_shared<IndexIVFFlat>(kDimension), true, kDimension * 4},
          {"IVFPQ", std::make_shared<IndexIVFPQ>(kDimension, kDimension, 8), false, kDimension * 4},
          {"IVFSQ8", std::make_shared<IndexIVFSQ>(kDimension, 8), true, kDimension},
          {"IVFSQ16", std::make_shared<IndexIVFSQ>(kDimension, 16), true, kDimension * 2}};
}

class TrainEveryTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(TrainEveryTypeTest, KeepsEveryItemAndRetrainsWhereAllowed) {
  const TypeCase& c = GetParam();
  const std::vector<float> values = RandomValues(kItems, 7);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  auto index = client->CreateIndex(UniqueIndexName(c.label), TestKey(), c.config.get(), std::nullopt, nullptr);
  UpsertItems(*index, values, 0, kItems);
  index->TrainIndex(Training());
  ASSERT_TRUE(index->IsTrained());
  EXPECT_EQ(index->GetIndexConfig()->n_lists(), 16u);
  EXPECT_EQ(Peer::EncryptedClient(*index)->vocab_size(), 16);
  EXPECT_EQ(Peer::EncryptedClient(*index)->payload_size(), c.payload_after);
  ExpectIntact(*index, values, kItems);

  const testing::Failure again = FailureOf([&] { index->TrainIndex(Training(32)); });
  if (c.retrainable) {
    EXPECT_EQ(again.kind, "none") << again.text;
    EXPECT_EQ(index->GetIndexConfig()->n_lists(), 32u);
    ExpectIntact(*index, values, kItems);
  } else {
    EXPECT_EQ(again, (testing::Failure{"runtime_error",
                                       "IVF and IVFPQ indexes can only be trained once. Retraining is not "
                                       "supported."}));
    EXPECT_EQ(index->GetIndexConfig()->n_lists(), 16u);
  }
  index->DeleteIndex();
}

INSTANTIATE_TEST_SUITE_P(Types, TrainEveryTypeTest, ::testing::ValuesIn(TypeCases()),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.label); });

TEST(TrainIndexTest, RefusalsAndThresholds) {
  const std::vector<float> values = RandomValues(kItems, 11);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  CapturedLog log;
  IndexIVFFlat flat(kDimension);
  auto index = client->CreateIndex(UniqueIndexName("few"), TestKey(), &flat, std::nullopt, &log.logger());
  UpsertItems(*index, values, 0, kItems - 1);
  index->TrainIndex(Training());
  EXPECT_FALSE(index->IsTrained());
  EXPECT_EQ(log.Count("[WARNING] Not enough vectors to train. At least 10000 vectors are required."), 1u);

  UpsertItems(*index, values, kItems - 1, 1);
  // 5001 is the smallest count refused for 10,000 items; 2 x 2^63 wraps to 0 and 2 x
  // (2^63 + 4999) to 9998 in 64 bits.
  const size_t top = size_t{1} << 63;
  for (const size_t n_lists : {size_t{6000}, size_t{5001}, top, top + 4999, SIZE_MAX}) {
    SCOPED_TRACE(n_lists);
    EXPECT_EQ(FailureOf([&] { index->TrainIndex(Training(n_lists)); }),
              (testing::Failure{"invalid_argument",
                                "Number of embeddings is less than the 2 * n_lists. Please ingest more data before "
                                "training."}));
    EXPECT_EQ(log.Count("Using provided n_lists: " + std::to_string(n_lists)), 1u);
    EXPECT_EQ(index->GetIndexConfig()->n_lists(), 1u) << "n_lists is set only once the check passes";
    EXPECT_FALSE(index->IsTrained());
  }

  // Deleted items stay counted as positions but not as items to train on.
  index->Delete({Id(0)});
  index->TrainIndex(Training());
  EXPECT_FALSE(index->IsTrained());
  EXPECT_EQ(log.Count("[WARNING] Not enough vectors to train."), 2u);

  IndexIVFFlat half(kDimension);
  auto halved = client->CreateIndex(UniqueIndexName("half"), TestKey(), &half, std::nullopt, nullptr);
  UpsertItems(*halved, values, 0, kItems);
  TrainingConfig one_pass = Training(kItems / 2);
  one_pass.max_iters = 1;
  halved->TrainIndex(one_pass);
  EXPECT_TRUE(halved->IsTrained()) << "exactly 2 x n_lists items are enough";

  IndexIVFPQ wide_codes(kDimension, kDimension, 17);
  auto pq = client->CreateIndex(UniqueIndexName("pqbits"), TestKey(), &wide_codes, std::nullopt, nullptr);
  UpsertItems(*pq, values, 0, kItems);
  EXPECT_EQ(FailureOf([&] { pq->TrainIndex(Training()); }).kind, "invalid_argument");
  EXPECT_FALSE(pq->IsTrained());

  IndexIVFSQ odd_bits(kDimension, 12);
  auto sq = client->CreateIndex(UniqueIndexName("sqbits"), TestKey(), &odd_bits, std::nullopt, nullptr);
  UpsertItems(*sq, values, 0, kItems);
  EXPECT_EQ(FailureOf([&] { sq->TrainIndex(Training()); }),
            (testing::Failure{"invalid_argument",
                              "Invalid sq_bits value: 12. Only 8 or 16 bits are supported for scalar quantization."}));
  EXPECT_FALSE(sq->IsTrained());
}

// Training raises the stored version by one whatever number the stored state holds; the largest
// 32-bit one goes round to the smallest, which every other object still sees as a change.
TEST(TrainIndexTest, RetrainingFromTheLargestStoredVersionGoesRound) {
  const std::vector<float> values = RandomValues(kItems, 17);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  IndexIVFFlat flat(kDimension);
  auto index = client->CreateIndex(UniqueIndexName("version"), TestKey(), &flat, std::nullopt, &QuietLogger());
  UpsertItems(*index, values, 0, kItems);
  Peer::SetTrained(*index, false, std::numeric_limits<int32_t>::max());
  Peer::Store(*index);
  index->TrainIndex(Training());
  ASSERT_TRUE(index->IsTrained());
  const StoredIndexState stored = ReadIndexState(Peer::EncryptedClient(*index)->LoadIndexConfig());
  EXPECT_EQ(stored.quantizer_version, std::numeric_limits<int32_t>::min());
  ExpectIntact(*index, values, kItems);
  index->DeleteIndex();
}

TEST(TrainIndexTest, GpuTrainBitRoutesOnlyCreatedIndexes) {
  const std::vector<float> values = RandomValues(kItems, 13);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation(), 0, GPUConfig{GPUConfig::kTrain});
  const std::string name = UniqueIndexName("gpu");
  IndexIVFFlat flat(kDimension);
  auto created = client->CreateIndex(name, TestKey(), &flat, std::nullopt, nullptr);
  UpsertItems(*created, values, 0, kItems);
  EXPECT_EQ(FailureOf([&] { created->TrainIndex(Training()); }),
            (testing::Failure{"runtime_error", kNoCudaMessage}));
  EXPECT_FALSE(created->IsTrained());
  auto loaded = client->LoadIndex(name, TestKey(), nullptr);
  loaded->TrainIndex(Training());
  EXPECT_TRUE(loaded->IsTrained());
}

TEST(TrainIndexConcurrentTest, UpsertsThroughAnotherObjectDuringTrainingAreKept) {
  const size_t extra = 2000;
  const std::vector<float> values = RandomValues(kItems + extra, 17);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  const std::string name = UniqueIndexName("concurrent");
  IndexIVFSQ sq(kDimension, 8);
  auto trainer = client->CreateIndex(name, TestKey(), &sq, std::nullopt, nullptr);
  UpsertItems(*trainer, values, 0, kItems);
  auto writer = client->LoadIndex(name, TestKey(), nullptr);

  std::atomic<bool> started{false};
  std::string upsert_failure;
  std::thread upserts([&] {
    try {
      for (size_t first = kItems; first < kItems + extra; first += 100) {
        UpsertItems(*writer, values, first, 100);
        started = true;
      }
    } catch (const std::exception& e) {
      upsert_failure = e.what();
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  trainer->TrainIndex(Training());
  upserts.join();
  EXPECT_EQ(upsert_failure, "");
  ExpectIntact(*writer, values, kItems + extra);
  const std::vector<std::string> listed = writer->ListIDs();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "duplicates";
}

// Opened while a writer waits for an index's writer lock; the writer then locks it as usual.
std::atomic<Gate*> writer_waiting{nullptr};

void SignalThenWait(std::mutex& writers) {
  writer_waiting.load()->Open();
  writers.lock();
}

// An IVFSQ index of kItems items, a training through one object of it that is held at its
// re-ingest (every item read, none written back yet), and a writer through another object of
// the same index (both see the same stores, so both take the same writer lock).
class TrainIndexConcurrentWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client = MakeClient(testing::RocksDBLocation(directory.str()));
    IndexIVFSQ sq(kDimension, 8);
    UpsertItems(*client->CreateIndex(name, TestKey(), &sq, std::nullopt, nullptr), values, 0, kItems);
    held_index_store = std::make_unique<FaultInjectingKeystore>(ClientTestPeer::Store(*client, 0));
    trainer = Open(*held_index_store);
    writer = Open(ClientTestPeer::Store(*client, 0));
  }

  void TearDown() override { SetWriterLockWait(nullptr); }

  std::unique_ptr<EncryptedIndex> Open(zelvor_encrypted_index::internal::backing_store::Keystore& index_store) {
    ExistingIndexConfig stores = ExistingIndexOn(*client, index_store, name);
    return std::make_unique<EncryptedIndex>(name, TestKey(), stores, &QuietLogger(), nullptr);
  }

  // Runs `write` through `writer` while the training is held; the training goes on once
  // `write` has returned or waits for the index's writer lock. Both must succeed.
  void WriteDuringTraining(const std::function<void()>& write) {
    Gate training_held, resume_training, write_done_or_waiting;
    // Re-ingesting starts by listing the index's tokens to drop them.
    held_index_store->PauseNthCall(KeystoreOperation::GetAllKeys, 1, training_held, resume_training);
    writer_waiting = &write_done_or_waiting;
    SetWriterLockWait(&SignalThenWait);
    testing::Failure training_failure, write_failure;
    std::thread training([&] { training_failure = FailureOf([&] { trainer->TrainIndex(Training()); }); });
    training_held.Wait();
    std::thread writing([&] {
      write_failure = FailureOf(write);
      write_done_or_waiting.Open();
    });
    write_done_or_waiting.Wait();
    resume_training.Open();
    training.join();
    writing.join();
    EXPECT_EQ(training_failure.kind, "none") << training_failure.text;
    EXPECT_EQ(write_failure.kind, "none") << write_failure.text;
    EXPECT_TRUE(trainer->IsTrained());
  }

  testing::ScratchDirectory directory;
  std::unique_ptr<Client> client;
  const std::string name = UniqueIndexName("held");
  const std::vector<float> values = RandomValues(kItems, 29);
  std::unique_ptr<FaultInjectingKeystore> held_index_store;  // the trainer's index store
  std::unique_ptr<EncryptedIndex> trainer;
  std::unique_ptr<EncryptedIndex> writer;
};

TEST_F(TrainIndexConcurrentWriterTest, ItemsDeletedThroughAnotherObjectStayDeleted) {
  std::vector<std::string> victims(ExpectedIds(100));
  WriteDuringTraining([&] { writer->Delete(victims); });

  std::vector<std::string> survivors;
  for (size_t i = 100; i < kItems; ++i) survivors.push_back(Id(i));
  std::sort(survivors.begin(), survivors.end());
  auto fresh = client->LoadIndex(name, TestKey(), nullptr);
  for (EncryptedIndex* index : {trainer.get(), writer.get(), fresh.get()}) {
    EXPECT_EQ(SortedIds(*index), survivors);
    EXPECT_TRUE(index->Get(victims, {}).empty());
  }
  ExpectFindsItself(*fresh, values, 100, kItems);
}

TEST_F(TrainIndexConcurrentWriterTest, IndexDeletedThroughAnotherObjectIsGoneAndItsNameFree) {
  WriteDuringTraining([&] { writer->DeleteIndex(); });

  EXPECT_TRUE(client->ListIndexes().empty());
  EXPECT_EQ(FailureOf([&] { (void)client->LoadIndex(name, TestKey(), nullptr); }).kind, "runtime_error");
  IndexIVFSQ sq(kDimension, 8);
  auto again = client->CreateIndex(name, TestKey(), &sq, std::nullopt, nullptr);
  EXPECT_EQ(again->GetNumVectors(), 0u);
  EXPECT_TRUE(again->ListIDs().empty());
}

TEST(TrainIndexTest, AnotherObjectListsUpsertsQueriesAndDeletesAfterTraining) {
  const size_t later = 50;
  const std::vector<float> values = RandomValues(kItems + later, 23);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  const std::string name = UniqueIndexName("lister");
  IndexIVFSQ sq(kDimension, 8);
  auto trainer = client->CreateIndex(name, TestKey(), &sq, std::nullopt, nullptr);
  UpsertItems(*trainer, values, 0, kItems);
  auto other = client->LoadIndex(name, TestKey(), nullptr);  // still at the untrained row width
  trainer->TrainIndex(Training());
  EXPECT_EQ(SortedIds(*other), ExpectedIds(kItems));

  // The object that missed the training writes in the trained form, and both objects read
  // what either wrote.
  UpsertItems(*other, values, kItems, later);
  EXPECT_TRUE(other->IsTrained());
  for (EncryptedIndex* index : {trainer.get(), other.get()}) {
    ExpectIntact(*index, values, kItems + later);
    for (size_t i = kItems; i < kItems + later; i += 7) ExpectFindsItself(*index, values, i, kItems + later);
    EXPECT_EQ(index->GetNumVectors(), kItems + later);
  }

  other->Delete({Id(0)});
  EXPECT_EQ(SortedIds(*trainer).size(), kItems + later - 1);
}

// An IVFPQ index created with its dimension but no PQ dimension takes the one that another
// object's first upsert fixed and stored, so the object that created it can train it.
TEST(TrainIndexTest, AnObjectThatNeverUpsertedTrainsWithThePQDimensionAnotherObjectFixed) {
  const std::vector<float> values = RandomValues(kItems, 29);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  const std::string name = UniqueIndexName("pqdim");
  IndexIVFPQ pq(kDimension);
  auto creator = client->CreateIndex(name, TestKey(), &pq, std::nullopt, nullptr);
  auto writer = client->LoadIndex(name, TestKey(), nullptr);
  UpsertItems(*writer, values, 0, kItems);
  creator->TrainIndex(Training());
  EXPECT_TRUE(creator->IsTrained());
  EXPECT_EQ(creator->GetIndexConfig()->pq_dim(), kDimension);
  ExpectIntact(*creator, values, kItems);
}

TEST(TrainIndexTest, ItemsAddedAfterTheFirstSnapshotAreFoundOnceAndReplaceTheirOlderCopies) {
  // What another process's writes look like to a running training: positions above the
  // counts training first read, including a new copy of an item it has already read.
  const size_t late = 300;
  const std::vector<float> values = RandomValues(kItems + late + 1, 19);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  IndexIVFFlat flat(kDimension);
  auto index = client->CreateIndex(UniqueIndexName("late"), TestKey(), &flat, std::nullopt, nullptr);
  UpsertItems(*index, values, 0, kItems);
  auto other = client->LoadIndex(index->GetIndexName(), TestKey(), nullptr);

  zelvor_encrypted_index::Client& encrypted = *Peer::EncryptedClient(*index);
  encrypted.LoadMap();
  const std::vector<uint32_t> first = encrypted.get_counter_map();
  const auto known = Peer::ReadAllItems(*index);
  UpsertItems(*other, values, kItems, late);
  const size_t renewed = 5;  // upserted again with the values, metadata and contents of item kItems + late
  Array2D<float> renewed_vector(std::vector<float>(values.end() - kDimension, values.end()), kDimension);
  other->Upsert({Id(renewed)}, renewed_vector, {Contents(kItems + late)}, {Metadata(kItems + late)});
  encrypted.LoadMap();
  const auto found = Peer::ReadLateItems(*index, first, encrypted.get_counter_map());

  // Row i of `items` holds the values of item `source`.
  auto expect_row = [&](const auto& items, size_t i, size_t source) {
    EXPECT_EQ(items.metadata[i], Metadata(source)) << items.ids[i];
    EXPECT_EQ(items.contents[i], Contents(source)) << items.ids[i];
    EXPECT_TRUE(std::equal(items.vectors.row(i), items.vectors.row(i) + kDimension, values.begin() + source * kDimension))
        << items.ids[i];
  };
  ASSERT_EQ(found.ids.size(), late + 1);
  ASSERT_EQ(found.vectors.rows, late + 1);
  for (size_t r = 0; r < found.ids.size(); ++r) {
    const size_t i = std::stoul(found.ids[r].substr(4));
    expect_row(found, r, i == renewed ? kItems + late : i);
  }

  const auto all = Peer::WithLateItems(known, found);
  ASSERT_EQ(all.ids.size(), kItems + late);
  ASSERT_EQ(all.vectors.rows, kItems + late);
  EXPECT_EQ(std::set<std::string>(all.ids.begin(), all.ids.end()).size(), kItems + late);
  for (size_t r = 0; r < all.ids.size(); ++r) {
    const size_t i = std::stoul(all.ids[r].substr(4));
    expect_row(all, r, i == renewed ? kItems + late : i);
  }
}

// A store set of the index's RocksDB folder with its RAM caches detached: another process's
// view, whose writes the caches of this process never see.
class OtherProcessClient {
 public:
  OtherProcessClient(const std::string& directory, const std::string& name)
      : stores_(Location::RocksDB, directory), config_(ConfigOf(name, stores_)), client_(config_, QuietLogger()) {
    stores_.DetachCaches();
  }
  zelvor_encrypted_index::Client& client() { return client_; }

 private:
  static ExistingIndexConfig ConfigOf(const std::string& name, const test_support::StoreSet& stores) {
    ExistingIndexConfig config;
    config.index_name = name;
    config.index_key = TestKey();
    config.index_store = &stores.index();
    config.config_store = &stores.config();
    config.contents_store = &stores.contents();
    config.vectors_store = &stores.vectors();
    config.metadata_store = &stores.metadata();
    config.id_store = &stores.id();
    return config;
  }
  test_support::StoreSet stores_;
  ExistingIndexConfig config_;
  zelvor_encrypted_index::Client client_;
};

TEST(TrainIndexTest, WritesOfAnotherProcessAfterTrainingReadTheItemsAreKept) {
  testing::ScratchDirectory directory;
  const std::vector<float> values = RandomValues(kItems + 2, 31);
  auto client = MakeClient(testing::RocksDBLocation(directory.str()));
  const std::string name = UniqueIndexName("elsewhere");
  IndexIVFFlat flat(kDimension);
  UpsertItems(*client->CreateIndex(name, TestKey(), &flat, std::nullopt, nullptr), values, 0, kItems);
  // The trainer's contents store holds its first read: every other record is read by then.
  FaultInjectingKeystore held_contents(ClientTestPeer::Store(*client, 2));
  ExistingIndexConfig stores = ExistingIndexOn(*client, ClientTestPeer::Store(*client, 0), name);
  stores.contents_store = &held_contents;
  EncryptedIndex trainer(name, TestKey(), stores, &QuietLogger(), nullptr);
  OtherProcessClient other(directory.str(), name);

  Gate read, resume;
  held_contents.PauseNthCall(KeystoreOperation::BatchGetVariable, 1, read, resume);
  testing::Failure failure;
  std::thread training([&] { failure = FailureOf([&] { trainer.TrainIndex(Training()); }); });
  read.Wait();
  // Item 5 again with the values of item kItems + 1, and the new item kItems.
  zelvor_encrypted_index::ItemBatch batch;
  batch.ids = {Id(5), Id(kItems)};
  batch.metadata = {Metadata(kItems + 1), Metadata(kItems)};
  batch.contents = {Contents(kItems + 1), Contents(kItems)};
  std::vector<float> rows(values.begin() + kItems * kDimension, values.end());
  std::rotate(rows.begin(), rows.begin() + kDimension, rows.end());
  batch.payload = Array2D<float>(rows, kDimension);
  other.client().AddItems(batch, {0, 0});
  resume.Open();
  training.join();
  ASSERT_EQ(failure.kind, "none") << failure.text;

  auto fresh = client->LoadIndex(name, TestKey(), nullptr);
  EXPECT_EQ(SortedIds(*fresh), ExpectedIds(kItems + 1));
  const std::vector<ItemResult> items = fresh->Get({Id(5), Id(kItems)}, {ItemFields::Metadata, ItemFields::Contents});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].metadata, Metadata(kItems + 1));
  EXPECT_EQ(items[0].contents, Contents(kItems + 1));
  EXPECT_EQ(items[1].metadata, Metadata(kItems));
  ExpectFindsItself(*fresh, values, kItems, kItems + 2);
  std::vector<float> renewed = values;  // item 5 lies where item kItems + 1 was drawn
  std::copy(values.end() - kDimension, values.end(), renewed.begin() + 5 * kDimension);
  ExpectFindsItself(*fresh, renewed, 5, kItems + 2);
}

TEST(TrainIndexTest, FailedReingestLeavesAnUntrainedUsableIndex) {
  const std::vector<float> values = RandomValues(kItems, 23);
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  FaultInjectingKeystore faulty_index_store(ClientTestPeer::Store(*client, 0));
  NewIndexConfig new_config = NewIndexOn(*client, faulty_index_store, UniqueIndexName("fault"));
  new_config.cpu_threads = 0;
  new_config.payload_size = kDimension * 4;
  IndexIVFSQ sq(kDimension, 8);
  EncryptedIndex index(new_config.index_name, new_config.index_key, &sq, new_config, &QuietLogger(), nullptr);
  UpsertItems(index, values, 0, kItems);

  faulty_index_store.FailNthCall(KeystoreOperation::BatchPushItems, 1, std::runtime_error("disk gone"));
  const testing::Failure failure = FailureOf([&] { index.TrainIndex(Training()); });
  EXPECT_EQ(failure.kind, "runtime_error");
  EXPECT_NE(failure.text.find("disk gone"), std::string::npos) << failure.text;
  EXPECT_FALSE(index.IsTrained());
  ExpectIntact(index, values, kItems);

  index.TrainIndex(Training());
  EXPECT_TRUE(index.IsTrained());
  ExpectIntact(index, values, kItems);
}

// The last read of the counter map in a training fills the RAM caches, after the trained index
// was stored. A store failure there failed the training of an index that was trained, and
// plain IVF, which trains only once, then refused every retry.
TEST(TrainIndexTest, AFailureWhileFillingTheCachesAfterTheTrainingDoesNotFailIt) {
  const std::vector<float> values = RandomValues(kItems, 37);
  std::vector<std::string> ids;
  for (size_t i = 0; i < kItems; ++i) ids.push_back(Id(i));
  testing::ScratchDirectory directory;
  auto client = MakeClient(testing::RocksDBLocation(directory.str()));
  // Trains a new IVF index of the items through an index store that fails its `failing`th
  // counter map read of the training (0: none); returns how many the training made.
  auto train = [&](size_t failing) {
    const std::string name = UniqueIndexName("map-read");
    IndexIVF ivf(kDimension);
    // Without metadata and contents, which training only reads and writes back.
    Array2D<float> vectors(values, kDimension);
    client->CreateIndex(name, TestKey(), &ivf, std::nullopt, nullptr)->Upsert(ids, vectors, {}, {});
    FaultInjectingKeystore index_store(ClientTestPeer::Store(*client, 0));
    ExistingIndexConfig stores = ExistingIndexOn(*client, index_store, name);
    EncryptedIndex index(name, TestKey(), stores, &QuietLogger(), nullptr);
    const size_t reads_before = index_store.Calls(KeystoreOperation::GetMap);
    if (failing > 0) index_store.FailNthCall(KeystoreOperation::GetMap, failing, std::runtime_error("store gone"));
    EXPECT_EQ(FailureOf([&] { index.TrainIndex(Training()); }).text, "");
    EXPECT_TRUE(index.IsTrained());
    EXPECT_EQ(SortedIds(index), ExpectedIds(kItems));
    ExpectFindsItself(index, values, 0, kItems);
    return index_store.Calls(KeystoreOperation::GetMap) - reads_before;
  };
  const size_t reads = train(0);
  ASSERT_GT(reads, 0u);
  EXPECT_EQ(train(reads), reads);
}

}  // namespace
}  // namespace zelvor
