#include "index/encrypted_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/telemetry_test_support.h"
#include "encrypted/item_batch.h"
#include "index/client.h"
#include "index/index_write_lock.h"
#include "index_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/gate.h"

namespace zelvor {
namespace {

using testing::CapturedLog;
using testing::ExistingIndexOn;
using testing::FailureOf;
using testing::MakeClient;
using testing::NewIndexOn;
using testing::QuietLogger;
using testing::RawKeys;
using testing::TestKey;
using testing::UniqueIndexName;
using zelvor_encrypted_index::ItemBatch;
using zelvor_encrypted_index::testing_support::FaultInjectingKeystore;
using zelvor_encrypted_index::testing_support::KeystoreOperation;
using zelvor_encrypted_index::testing_support::ThreadSafeMemoryKeystore;

constexpr size_t kDimension = 4;

// Items "<prefix>0".. with vectors, contents and metadata, all under list 0, added through the
// encrypted client (the index's own upsert is not needed to test what this file tests).
void AddItems(EncryptedIndex& index, const std::string& prefix, size_t count) {
  ItemBatch batch;
  std::vector<float> values;
  for (size_t i = 0; i < count; ++i) {
    batch.ids.push_back(prefix + std::to_string(i));
    batch.contents.push_back({static_cast<uint8_t>(i), 7});
    batch.metadata.push_back("{\"i\":" + std::to_string(i) + "}");
    for (size_t d = 0; d < kDimension; ++d) values.push_back(static_cast<float>(i * 10 + d));
  }
  batch.payload = Array2D<float>(values, kDimension);
  EncryptedIndexTestPeer::EncryptedClient(index)->AddItems(batch, std::vector<uint32_t>(count, 0));
}

std::unique_ptr<EncryptedIndex> CreateFlat(Client& client, const std::string& name, Logger* logger = nullptr) {
  IndexIVFFlat config(kDimension);
  return client.CreateIndex(name, TestKey(), &config, std::nullopt, logger ? logger : &QuietLogger());
}

TEST(EncryptedIndexTest, CountsListingAndDeletingItems) {
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  auto index = CreateFlat(*client, UniqueIndexName("items"));
  EXPECT_EQ(index->GetNumVectors(), 0u);
  EXPECT_TRUE(index->ListIDs().empty());
  AddItems(*index, "a", 3);
  EXPECT_EQ(index->GetNumVectors(), 3u);
  std::vector<std::string> ids = index->ListIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "a2"}));

  index->Delete({"a1"});
  index->Delete({});
  EXPECT_EQ(index->GetNumVectors(), 3u) << "positions handed out stay counted";
  ids = index->ListIDs();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a2"}));
  AddItems(*index, "a", 1);  // "a0" again takes a new position
  EXPECT_EQ(index->GetNumVectors(), 4u);
  index->DeleteIndex();
}

TEST(EncryptedIndexTest, EveryOperationAfterDeleteIndexIsNotConnected) {
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  CapturedLog log;
  auto index = CreateFlat(*client, UniqueIndexName("gone"), &log.logger());
  index->DeleteIndex();
  EXPECT_EQ(index->GetIndexName(), "");
  EXPECT_EQ(index->GetIndexConfig(), nullptr);
  EXPECT_FALSE(index->IsTrained());

  const testing::Failure not_connected{"runtime_error", kNotConnectedMessage};
  const size_t lines_before = log.Count("[CRITICAL] " + std::string(kNotConnectedMessage));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FailureOf([&] { (void)index->GetNumVectors(); }), not_connected);
  EXPECT_EQ(FailureOf([&] { (void)index->ListIDs(); }), not_connected);
  EXPECT_EQ(FailureOf([&] { index->Delete({"x"}); }), not_connected);
  EXPECT_EQ(FailureOf([&] { index->DeleteIndex(); }), not_connected);
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.Count("[CRITICAL] " + std::string(kNotConnectedMessage)), lines_before + 4);
  for (const char* frame : {"ListIDs", "Delete", "DeleteIndex"}) {
    EXPECT_NE(stderr_text.find(std::string("[ERROR] Exception in ") + frame + ": " + kNotConnectedMessage),
              std::string::npos)
        << frame;
  }
  EXPECT_EQ(stderr_text.find("Exception in GetNumVectors"), std::string::npos) << "GetNumVectors has no frame";
}

TEST(EncryptedIndexTest, DeleteIndexLeavesNothingOfTheIndexInAnyStore) {
  testing::ScratchDirectory dir;
  const DBConfig location = testing::RocksDBLocation(dir.str());
  {
    auto client = MakeClient(location);
    auto kept = CreateFlat(*client, "kept");
    AddItems(*kept, "k", 5);
  }
  const auto keys_of_kept = RawKeys(dir.str());
  ASSERT_FALSE(keys_of_kept.at("config").empty());

  QuantizerCacheKey cache_key;
  {
    auto client = MakeClient(location);
    auto doomed = CreateFlat(*client, "doomed");
    AddItems(*doomed, "d", 7);
    doomed->Delete({"d3"});
    auto loaded = client->LoadIndex("doomed", TestKey(), &QuietLogger());  // caches its quantizers
    cache_key = EncryptedIndexTestPeer::CacheKey(*loaded);
    ASSERT_TRUE(QuantizerCache::Instance().Contains(cache_key));
    EXPECT_EQ(client->ListIndexes(), (std::vector<std::string>{"doomed", "kept"}));

    doomed->DeleteIndex();
    EXPECT_FALSE(QuantizerCache::Instance().Contains(cache_key));
    EXPECT_EQ(EncryptedIndexTestPeer::Key(*doomed), (std::array<uint8_t, 32>{}));
    EXPECT_TRUE(EncryptedIndexTestPeer::Quantizers(*doomed)->empty());
    EXPECT_EQ(client->ListIndexes(), (std::vector<std::string>{"kept"}));
    EXPECT_EQ(FailureOf([&] { (void)client->LoadIndex("doomed", TestKey(), &QuietLogger()); }).kind,
              "runtime_error");
  }
  EXPECT_EQ(RawKeys(dir.str()), keys_of_kept);

  auto client = MakeClient(location);
  auto kept = client->LoadIndex("kept", TestKey(), &QuietLogger());
  EXPECT_EQ(kept->GetNumVectors(), 5u);
  EXPECT_EQ(kept->ListIDs().size(), 5u);
}

// The encrypted client writes its own configuration item before the index state; when the
// state cannot be stored, nothing of the index may stay behind to hold its name.
TEST(EncryptedIndexTest, CreationThatCannotStoreItsStateLeavesTheNameFree) {
  testing::ScratchDirectory dir;
  auto client = MakeClient(testing::RocksDBLocation(dir.str()));
  FaultInjectingKeystore faulty_config(ClientTestPeer::Store(*client, 1));
  NewIndexConfig new_config = NewIndexOn(*client, ClientTestPeer::Store(*client, 0), "half");
  new_config.config_store = &faulty_config;
  new_config.payload_size = kDimension * 4;
  faulty_config.FailNthCall(KeystoreOperation::PushConfigItem, 2, std::runtime_error("network gone"));
  IndexIVFFlat config(kDimension);
  const testing::Failure failure = FailureOf([&] {
    EncryptedIndex index("half", TestKey(), &config, new_config, &QuietLogger(), nullptr);
  });
  EXPECT_EQ(failure, (testing::Failure{"runtime_error", "network gone"}));

  auto made = CreateFlat(*client, "half");
  AddItems(*made, "h", 3);
  EXPECT_EQ(made->ListIDs().size(), 3u);
  EXPECT_EQ(client->ListIndexes(), std::vector<std::string>{"half"});
}

// What a process killed between the two configuration items leaves: the encrypted client's
// item alone (here under another key), which no load, listing or deletion reaches.
TEST(EncryptedIndexTest, CreationKilledBeforeItsStateLeavesTheNameToTheNextCreation) {
  testing::ScratchDirectory dir;
  {
    auto client = MakeClient(testing::RocksDBLocation(dir.str()));
    NewIndexConfig new_config = NewIndexOn(*client, ClientTestPeer::Store(*client, 0), "killed", TestKey(2));
    new_config.payload_size = kDimension * 4;
    zelvor_encrypted_index::Client unfinished(new_config, QuietLogger());
  }
  auto client = MakeClient(testing::RocksDBLocation(dir.str()));
  EXPECT_EQ(FailureOf([&] { (void)client->LoadIndex("killed", TestKey(2), &QuietLogger()); }).kind,
            "runtime_error");
  EXPECT_TRUE(client->ListIndexes().empty());

  auto made = CreateFlat(*client, "killed");
  AddItems(*made, "k", 3);
  EXPECT_EQ(client->ListIndexes(), std::vector<std::string>{"killed"});
  made.reset();
  auto loaded = client->LoadIndex("killed", TestKey(), &QuietLogger());
  EXPECT_EQ(loaded->ListIDs().size(), 3u);
  // A finished index keeps its name.
  EXPECT_EQ(FailureOf([&] { (void)CreateFlat(*client, "killed"); }),
            (testing::Failure{"runtime_error", "Index name killed already exists"}));
  EXPECT_EQ(loaded->ListIDs().size(), 3u);
}

// Opened by a writer that finds its index's writer lock taken, before it waits for it.
std::atomic<test_support::Gate*> writer_waiting{nullptr};

void OpenGateThenLock(std::mutex& writers) {
  writer_waiting.load()->Open();
  writers.lock();
}

// Opening an index copies its records into the process's RAM caches. An upsert through another
// object of the index that lands between the copy's read of a record and its write into the
// cache must not be undone there: every object of the process would read the older record
// from the cache until it is loaded again.
TEST(EncryptedIndexTest, OpeningAnIndexKeepsWhatAnotherObjectUpsertsMeanwhile) {
  testing::ScratchDirectory dir;
  auto client = MakeClient(testing::RocksDBLocation(dir.str()));
  // Both objects read and write metadata through one store, whose cache the loader below fills
  // as a copy would that read the store just before the upsert.
  zelvor_encrypted_index::internal::backing_store::Keystore& metadata = ClientTestPeer::Store(*client, 4);
  FaultInjectingKeystore loading_metadata(metadata);
  const std::string name = UniqueIndexName("opened");
  NewIndexConfig new_config = NewIndexOn(*client, ClientTestPeer::Store(*client, 0), name);
  new_config.metadata_store = &loading_metadata;
  new_config.payload_size = kDimension * 4;
  IndexIVFFlat config(kDimension);
  EncryptedIndex writer(name, TestKey(), &config, new_config, &QuietLogger(), nullptr);
  auto upsert = [&](const std::string& text) {
    Array2D<float> vector({1, 2, 3, 4}, kDimension);
    writer.Upsert({"x"}, vector, {}, {text});
  };
  upsert(R"({"v": 1})");

  test_support::Gate upserted_or_waiting;
  writer_waiting = &upserted_or_waiting;
  SetWriterLockWait(&OpenGateThenLock);
  std::thread upserting;
  testing::Failure upsert_failure;
  std::atomic<bool> armed{true};
  loading_metadata.SetWholeIndexLoader([&](const uint64_t& index_id, ThreadSafeMemoryKeystore& cache) {
    if (!armed.exchange(false)) return false;
    const std::vector<uint64_t> keys = metadata.GetAllKeys(index_id);
    const std::vector<std::vector<uint8_t>> values = metadata.BatchGetVariableImpl(index_id, keys);
    upserting = std::thread([&] {
      upsert_failure = FailureOf([&] { upsert(R"({"v": 2})"); });
      upserted_or_waiting.Open();
    });
    upserted_or_waiting.Wait();
    cache.BatchPushVariableImpl(index_id, keys, values);
    return true;
  });
  ExistingIndexConfig stores = ExistingIndexOn(*client, ClientTestPeer::Store(*client, 0), name);
  stores.metadata_store = &loading_metadata;
  EncryptedIndex opened(name, TestKey(), stores, &QuietLogger(), nullptr);
  upserting.join();
  SetWriterLockWait(nullptr);

  EXPECT_EQ(upsert_failure.kind, "none") << upsert_failure.text;
  for (EncryptedIndex* index : {&writer, &opened}) {
    const std::vector<ItemResult> items = index->Get({"x"}, {ItemFields::Metadata});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].metadata, R"({"v": 2})");
  }
}

// A deletion removes the index's cached quantizers first and its stored state last, so a query
// through another object in between caches them again. An object of the index opened before
// the deletion must still not write into the deleted index: a new index made under the name
// and key would find its items.
TEST(EncryptedIndexTest, AnUpsertAfterAnotherObjectDeletedTheIndexWritesNothing) {
  testing::ScratchDirectory dir;
  for (const DBConfig& location : {testing::RocksDBLocation(dir.str()), testing::ThreadSafeMemoryLocation()}) {
    auto client = MakeClient(location);
    const std::string name = UniqueIndexName("deleted");
    AddItems(*CreateFlat(*client, name), "a", 3);
    FaultInjectingKeystore deleting_index_store(ClientTestPeer::Store(*client, 0));
    ExistingIndexConfig stores = ExistingIndexOn(*client, deleting_index_store, name);
    EncryptedIndex deleter(name, TestKey(), stores, &QuietLogger(), nullptr);
    auto reader = client->LoadIndex(name, TestKey(), &QuietLogger());
    auto stale = client->LoadIndex(name, TestKey(), &QuietLogger());

    test_support::Gate deleting, resume;
    deleting_index_store.PauseNthCall(KeystoreOperation::DeleteIndex, 1, deleting, resume);
    std::thread deletion([&] { deleter.DeleteIndex(); });
    deleting.Wait();
    QueryParams params;
    params.top_k = 3;
    const testing::Failure query =
        FailureOf([&] { (void)reader->Query(Array2D<float>({0, 1, 2, 3}, kDimension), params); });
    resume.Open();
    deletion.join();
    EXPECT_EQ(query.kind, "none") << query.text;

    Array2D<float> vector({5, 6, 7, 8}, kDimension);
    EXPECT_EQ(FailureOf([&] { stale->Upsert({"ghost"}, vector, {}, {}); }).kind, "runtime_error");
    auto remade = CreateFlat(*client, name);
    EXPECT_TRUE(remade->ListIDs().empty());
    EXPECT_EQ(remade->GetNumVectors(), 0u);
  }
}

// An object left over from an index another object deleted, once the name holds an index made
// under another key: the two share nothing but the name, by which the configuration items are
// found. Nothing the old object does may change the new index, and its deletion, which would
// take the new index's name and strand its items, must fail rather than report success.
TEST(EncryptedIndexTest, AnObjectOfADeletedIndexLeavesAnIndexMadeUnderAnotherKeyAlone) {
  testing::ScratchDirectory dir;
  for (const DBConfig& location : {testing::RocksDBLocation(dir.str()), testing::ThreadSafeMemoryLocation()}) {
    auto client = MakeClient(location);
    const std::string name = UniqueIndexName("rekeyed");
    auto deleter = CreateFlat(*client, name);
    AddItems(*deleter, "a", 3);
    auto stale = client->LoadIndex(name, TestKey(), &QuietLogger());
    deleter->DeleteIndex();
    IndexIVFSQ wider(2 * kDimension, 8);
    auto remade = client->CreateIndex(name, TestKey(2), &wider, std::nullopt, &QuietLogger());
    Array2D<float> wide(std::vector<float>(2 * 2 * kDimension, 1.0f), 2 * kDimension);
    remade->Upsert({"b0", "b1"}, wide, {}, {});

    Array2D<float> vector({1, 2, 3, 4}, kDimension);
    const std::vector<std::function<void()>> calls = {
        [&] { stale->Upsert({"ghost"}, vector, {}, {}); },
        [&] { (void)stale->Query(vector, QueryParams{}); },
        [&] { stale->TrainIndex(TrainingConfig{}); },
        [&] { (void)stale->Get({"b0"}, {}); },
        [&] { (void)stale->ListIDs(); },
        [&] { (void)stale->GetNumVectors(); },
        [&] { stale->Delete({"b0"}); },
    };
    for (const auto& call : calls) (void)FailureOf(call);
    const testing::Failure deletion = FailureOf([&] { stale->DeleteIndex(); });
    EXPECT_EQ(deletion.kind, "runtime_error");
    EXPECT_NE(deletion.text.find("does not open under this key"), std::string::npos) << deletion.text;

    const std::vector<std::string> listed = client->ListIndexes();
    EXPECT_EQ(std::count(listed.begin(), listed.end(), name), 1);
    auto reopened = client->LoadIndex(name, TestKey(2), &QuietLogger());
    std::vector<std::string> ids = reopened->ListIDs();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"b0", "b1"}));
    EXPECT_EQ(reopened->GetNumVectors(), 2u);
    EXPECT_EQ(reopened->GetIndexConfig()->dimension, 2 * kDimension);
    reopened->DeleteIndex();
  }
}

// Both configuration items are sealed under the index key alone, so an index's state item
// replaced by another index's of the same key still decrypts. Neither opening the index nor an
// object already open may take that state: its name, dimension and quantizers are another
// index's, and the items would be written and ranked by them.
TEST(EncryptedIndexTest, AStateItemOfAnotherIndexIsRefused) {
  testing::ScratchDirectory dir;
  auto client = MakeClient(testing::RocksDBLocation(dir.str()));
  auto own = CreateFlat(*client, "own");
  IndexIVFFlat wider(2 * kDimension);
  auto other = client->CreateIndex("other", TestKey(), &wider, std::nullopt, &QuietLogger());
  zelvor_encrypted_index::Keystore& config_store = ClientTestPeer::Store(*client, 1);
  const Array2D<uint8_t> foreign = config_store.LoadConfigItem(zelvor_encrypted_index::Client::StateItemName("other"));
  config_store.PushConfigItem(zelvor_encrypted_index::Client::StateItemName("own"), foreign.data, foreign.cols);

  const testing::Failure failure = FailureOf([&] { (void)client->LoadIndex("own", TestKey(), &QuietLogger()); });
  EXPECT_EQ(failure, (testing::Failure{"runtime_error", "The stored state of index own belongs to index other"}));

  EXPECT_FALSE(EncryptedIndexTestPeer::Sync(*own));
  EXPECT_EQ(own->GetIndexName(), "own");
  EXPECT_EQ(own->GetIndexConfig()->dimension, kDimension);
  QuantizerCache::Instance().Remove(EncryptedIndexTestPeer::CacheKey(*own));
  EXPECT_EQ(FailureOf([&] { (void)EncryptedIndexTestPeer::Acquire(*own); }),
            (testing::Failure{"runtime_error", "The stored state of index own belongs to index other"}));
  EXPECT_EQ(own->GetIndexName(), "own");
}

// The counter events of every delivered request, summed per type.
std::map<std::string, int64_t> CountedEvents(testutil::TelemetryTestServer& server, size_t requests) {
  std::map<std::string, int64_t> counts;
  for (const nlohmann::json& event : testutil::DeliveredEvents(server.WaitForRequests(requests))) {
    if (event.at("type") != "error") counts[event.at("type").get<std::string>()] += event.at("count").get<int64_t>();
  }
  return counts;
}

TEST(EncryptedIndexTest, TelemetryCountsOfAScriptedSession) {
  testutil::LoopbackTelemetry loopback;
  auto client = MakeClient(testing::ThreadSafeMemoryLocation());
  ClientTestPeer::ReplaceTelemetry(*client, std::make_shared<TelemetryAggregator>("key", loopback.Settings()));

  IndexIVFFlat config(kDimension);
  EXPECT_EQ(FailureOf([&] { (void)client->CreateIndex("", TestKey(), &config, std::nullopt, nullptr); }).kind,
            "invalid_argument");
  auto index = CreateFlat(*client, UniqueIndexName("telemetry"));
  (void)client->ListIndexes();
  EXPECT_TRUE(index->ListIDs().empty());  // nothing listed, nothing counted
  AddItems(*index, "t", 3);
  EXPECT_EQ(index->ListIDs().size(), 3u);
  index->Delete({"t0", "t1"});
  index->Delete({});
  (void)index->GetNumVectors();
  index->DeleteIndex();  // counts, then flushes at once
  EXPECT_EQ(CountedEvents(loopback.server(), 1),
            (std::map<std::string, int64_t>{
                {"create_index", 2}, {"list_indexes", 1}, {"get", 3}, {"delete", 2}, {"delete_index", 1}}));

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(FailureOf([&] { index->DeleteIndex(); }).kind, "runtime_error");
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountedEvents(loopback.server(), 2)["delete_index"], 2) << "a refused DeleteIndex still counts and flushes";
}

}  // namespace
}  // namespace zelvor
