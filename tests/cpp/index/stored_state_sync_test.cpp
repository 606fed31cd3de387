// The stored index state as other objects of the same index see it, and the quantizers an
// operation gets after a cache miss.
#include <gtest/gtest.h>

#include <string>

#include "index/client.h"
#include "index/encrypted_index.h"
#include "index/quantizer_test_sets.h"
#include "index_test_support.h"

namespace zelvor {
namespace {

using Peer = EncryptedIndexTestPeer;
using testing::CapturedLog;
using testing::CountingCodebook;
using testing::FailureOf;
using testing::MakeClient;
using testing::QuietLogger;
using testing::SameSet;
using testing::TestKey;
using testing::UniqueIndexName;

constexpr size_t kDimension = 4;

QuantizerSet TrainedSet(size_t n_lists, float seed) {
  QuantizerSet set;
  set.coarse.push_back(CountingCodebook(static_cast<int32_t>(n_lists), kDimension, seed));
  return set;
}

// What training leaves behind, without training: new quantizers, the flag, the version and
// the number of lists, stored and cached.
void FakeTraining(EncryptedIndex& index, size_t n_lists, float seed, int32_t version) {
  Peer::SetQuantizers(index, std::make_unique<QuantizerSet>(TrainedSet(n_lists, seed)));
  Peer::SetTrained(index, true, version);
  Peer::Config(index).set_n_lists(n_lists);
  Peer::EncryptedClient(index)->ResizeVocabulary(n_lists);
  Peer::Store(index);
  Peer::CacheQuantizers(index);
}

std::unique_ptr<EncryptedIndex> CreateFlat(Client& client, const std::string& name) {
  IndexIVFFlat config(kDimension);
  return client.CreateIndex(name, TestKey(), &config, std::nullopt, &QuietLogger());
}

bool AllZero(const QuantizerSet& set) {
  for (const auto& codebook : set.coarse) {
    for (uint64_t i = 0; i < codebook.centroids.size(); ++i) {
      if (codebook.centroids.data[i] != 0.0f) return false;
    }
  }
  return true;
}

class StoredStateSyncTest : public ::testing::Test {
 protected:
  testing::ScratchDirectory dir_;
  std::unique_ptr<Client> client_ = MakeClient(testing::RocksDBLocation(dir_.str()));
  std::string name_ = UniqueIndexName("sync");
  std::unique_ptr<EncryptedIndex> writer_ = CreateFlat(*client_, name_);
  CapturedLog log_;
  // A second object of the same index, through a second client of the same folder.
  std::unique_ptr<Client> other_client_ = MakeClient(testing::RocksDBLocation(dir_.str()));
  std::unique_ptr<EncryptedIndex> reader_ = other_client_->LoadIndex(name_, TestKey(), &log_.logger());

  // Lines a synchronisation writes (the stores log their own reads to the same logger).
  size_t SyncLines() const {
    size_t lines = 0;
    for (const char* text : {"Training status", "mismatch detected", "Reloading", "Resized", "Successfully", "Failed"}) {
      lines += log_.Count(text);
    }
    return lines;
  }
};

TEST_F(StoredStateSyncTest, UntrainedToTrainedThenVersionThenVocabulary) {
  EXPECT_FALSE(Peer::Sync(*reader_));
  EXPECT_EQ(SyncLines(), 0u);

  FakeTraining(*writer_, 4, 1.0f, 1);
  EXPECT_TRUE(Peer::Sync(*reader_));
  EXPECT_EQ(log_.Count("Training status changed. Local: untrained, Stored: trained. Reloading config..."), 1u);
  EXPECT_EQ(log_.Count("Resized vocabulary to match n_lists: 4"), 1u);
  EXPECT_EQ(log_.Count("Successfully synced training status and quantizers"), 1u);
  EXPECT_TRUE(reader_->IsTrained());
  EXPECT_EQ(reader_->GetIndexConfig()->n_lists(), 4u);
  EXPECT_EQ(Peer::EncryptedClient(*reader_)->vocab_size(), 4);
  EXPECT_TRUE(SameSet(*Peer::Quantizers(*reader_), TrainedSet(4, 1.0f)));

  // Nothing changed: no reload, no line of its own (the store still logs its read), the same
  // set object.
  const QuantizerSet* before = Peer::Quantizers(*reader_);
  const size_t lines_before = SyncLines();
  EXPECT_FALSE(Peer::Sync(*reader_));
  EXPECT_EQ(Peer::Quantizers(*reader_), before);
  EXPECT_EQ(SyncLines(), lines_before);

  FakeTraining(*writer_, 4, 2.0f, 2);
  EXPECT_TRUE(Peer::Sync(*reader_));
  EXPECT_EQ(log_.Count("Quantizer version mismatch detected. Current: 1, Stored: 2"), 1u);
  EXPECT_EQ(log_.Count("Reloading quantizers due to version change..."), 1u);
  EXPECT_EQ(log_.Count("Successfully reloaded quantizers with version 2"), 1u);
  EXPECT_TRUE(SameSet(*Peer::Quantizers(*reader_), TrainedSet(4, 2.0f)));

  Peer::EncryptedClient(*reader_)->ResizeVocabulary(2);
  EXPECT_TRUE(Peer::Sync(*reader_));
  EXPECT_EQ(log_.Count("Vocabulary size mismatch detected. Current: 2, Expected: 4"), 1u);
  EXPECT_EQ(Peer::EncryptedClient(*reader_)->vocab_size(), 4);
  EXPECT_EQ(log_.Count("Reloading quantizers due to version change..."), 1u) << "the version did not change";
}

// An object left over from an index that was deleted and made again under its name and key:
// the new index is trained to the same version as the old one was, with other lists. Syncing
// the old object must take the stored lists, not write its own list count over the new
// index's counter map.
TEST_F(StoredStateSyncTest, SameVersionWithOtherListsTakesTheStoredLists) {
  FakeTraining(*writer_, 4, 1.0f, 1);
  ASSERT_TRUE(Peer::Sync(*reader_));
  writer_->DeleteIndex();

  auto remade = CreateFlat(*client_, name_);
  FakeTraining(*remade, 8, 2.0f, 1);
  std::vector<std::string> ids;
  std::vector<float> values;
  for (size_t i = 0; i < 8; ++i) {
    ids.push_back("item" + std::to_string(i));
    for (size_t d = 0; d < kDimension; ++d) values.push_back(2.0f + static_cast<float>(i * kDimension + d));
  }
  Array2D<float> vectors(values, kDimension);
  remade->Upsert(ids, vectors, {}, {});
  ASSERT_EQ(remade->GetNumVectors(), 8u);

  EXPECT_TRUE(Peer::Sync(*reader_));
  EXPECT_EQ(reader_->GetIndexConfig()->n_lists(), 8u);
  EXPECT_EQ(Peer::EncryptedClient(*reader_)->vocab_size(), 8);
  EXPECT_EQ(remade->GetNumVectors(), 8u) << "the counter map of the index survives";
  EXPECT_EQ(remade->ListIDs().size(), 8u);
}

// As above, with the index made again by another process: this process's quantizer cache
// still holds the old index's set at the same version and trained flag. The reloaded object
// must use the quantizers it reloaded, not that set.
TEST_F(StoredStateSyncTest, ReloadAtTheSameVersionIsNotUndoneByTheOldIndexsCachedSet) {
  FakeTraining(*writer_, 4, 1.0f, 1);
  ASSERT_TRUE(Peer::Sync(*reader_));
  writer_->DeleteIndex();
  auto remade = CreateFlat(*client_, name_);
  FakeTraining(*remade, 8, 2.0f, 1);
  // What another process's deletion and training leave in this process's cache.
  QuantizerCache::Instance().Put(Peer::CacheKey(*reader_), TestKey(), TrainedSet(4, 1.0f), {1, true});

  EXPECT_TRUE(Peer::Sync(*reader_));
  {
    QuantizerScope scope = Peer::Acquire(*reader_);
    EXPECT_TRUE(SameSet(*Peer::Quantizers(*reader_), TrainedSet(8, 2.0f)));
  }
  CachedQuantizers cached = QuantizerCache::Instance().Get(Peer::CacheKey(*reader_), TestKey());
  ASSERT_TRUE(cached.set);
  EXPECT_TRUE(SameSet(*cached.set, TrainedSet(8, 2.0f))) << "the cache holds the stored index's set";
}

// The same with a configuration of another shape at the same version: an untrained object
// whose index was made again with another dimension must not write vectors of its old width
// (nor the payload size of that width) into the index that is stored now.
TEST_F(StoredStateSyncTest, SameVersionWithAnotherDimensionTakesTheStoredConfiguration) {
  writer_->DeleteIndex();
  IndexIVFFlat wider(2 * kDimension);
  auto remade = client_->CreateIndex(name_, TestKey(), &wider, std::nullopt, &QuietLogger());
  Array2D<float> wide_vectors(std::vector<float>(2 * 2 * kDimension, 3.0f), 2 * kDimension);
  remade->Upsert({"w1", "w2"}, wide_vectors, {}, {});

  Array2D<float> old_width(std::vector<float>(kDimension, 1.0f), kDimension);
  const testing::Failure refused = FailureOf([&] { reader_->Upsert({"narrow"}, old_width, {}, {}); });
  EXPECT_EQ(refused, (testing::Failure{"invalid_argument",
                                        "The dimension of the vectors provided (4) doesn't match the index "
                                        "configuration (8)."}));

  auto fresh = other_client_->LoadIndex(name_, TestKey(), &QuietLogger());
  EXPECT_EQ(fresh->ListIDs().size(), 2u);
  const std::vector<ItemResult> items = fresh->Get({"w2"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].vector, std::vector<float>(2 * kDimension, 3.0f));
}

// A trained object whose index was made again with the same lists and version but another
// metric or type takes the stored configuration, not ranks with its own.
TEST_F(StoredStateSyncTest, SameVersionAndListsWithAnotherMetricOrTypeTakesTheStoredConfiguration) {
  FakeTraining(*writer_, 4, 1.0f, 1);
  ASSERT_TRUE(Peer::Sync(*reader_));
  std::unique_ptr<EncryptedIndex> previous = std::move(writer_);
  const std::vector<std::shared_ptr<IndexConfig>> remakes = {
      std::make_shared<IndexIVFFlat>(kDimension, DistanceMetric::Cosine),
      std::make_shared<IndexIVFSQ>(kDimension, 8, DistanceMetric::Cosine)};
  for (const auto& config : remakes) {
    SCOPED_TRACE(static_cast<int>(config->index_type));
    previous->DeleteIndex();
    auto remade = client_->CreateIndex(name_, TestKey(), config.get(), std::nullopt, &QuietLogger());
    FakeTraining(*remade, 4, 2.0f, 1);
    EXPECT_TRUE(Peer::Sync(*reader_));
    EXPECT_EQ(reader_->GetIndexConfig()->index_type, config->index_type);
    EXPECT_EQ(reader_->GetIndexConfig()->metric, DistanceMetric::Cosine);
    EXPECT_FALSE(Peer::Sync(*reader_)) << "nothing changed since";
    previous = std::move(remade);
  }
}

TEST_F(StoredStateSyncTest, UnreadableStoredStateIsLoggedAndIgnored) {
  Peer::EncryptedClient(*writer_)->StoreIndexConfig({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
  EXPECT_FALSE(Peer::Sync(*reader_));
  EXPECT_EQ(log_.Count("[ERROR] Invalid stored config buffer"), 1u);
}

TEST_F(StoredStateSyncTest, MissAfterWipeRestoresTheStoredQuantizers) {
  FakeTraining(*writer_, 4, 3.0f, 1);
  auto loaded = other_client_->LoadIndex(name_, TestKey(), &QuietLogger());
  ASSERT_TRUE(loaded->IsTrained());
  EXPECT_TRUE(AllZero(*Peer::Quantizers(*loaded))) << "a loaded index keeps no clear quantizers";

  QuantizerCache::Instance().Remove(Peer::CacheKey(*loaded));
  {
    QuantizerScope scope = Peer::Acquire(*loaded);
    EXPECT_TRUE(SameSet(*Peer::Quantizers(*loaded), TrainedSet(4, 3.0f)));
  }
  EXPECT_TRUE(AllZero(*Peer::Quantizers(*loaded))) << "the scope wipes what it acquired";
  CachedQuantizers cached = QuantizerCache::Instance().Get(Peer::CacheKey(*loaded), TestKey());
  ASSERT_TRUE(cached.set);
  EXPECT_TRUE(SameSet(*cached.set, TrainedSet(4, 3.0f))) << "the cache got the restored values, not zeros";
}

TEST_F(StoredStateSyncTest, CacheEntryOfAnotherVersionLeadsToAFullReload) {
  FakeTraining(*writer_, 4, 1.0f, 1);
  auto loaded = other_client_->LoadIndex(name_, TestKey(), &QuietLogger());
  FakeTraining(*writer_, 8, 5.0f, 2);  // caches version 2 under the shared entry
  {
    QuantizerScope scope = Peer::Acquire(*loaded);
    EXPECT_TRUE(SameSet(*Peer::Quantizers(*loaded), TrainedSet(8, 5.0f)));
  }
  EXPECT_EQ(loaded->GetIndexConfig()->n_lists(), 8u);
  EXPECT_EQ(Peer::EncryptedClient(*loaded)->vocab_size(), 8);
}

// An object opened before the first upsert, through another object or process, reads the
// items that upsert stored: the dimension it fixed comes with the stored state.
TEST(UnfixedDimensionSyncTest, ObjectOpenedBeforeTheFirstUpsertReadsTheItems) {
  const std::vector<std::shared_ptr<IndexConfig>> configs = {
      std::make_shared<IndexIVFFlat>(), std::make_shared<IndexIVFPQ>(), std::make_shared<IndexIVFSQ>(0, 8)};
  for (const auto& config : configs) {
    SCOPED_TRACE(static_cast<int>(config->index_type));
    testing::ScratchDirectory dir;
    auto writer_client = MakeClient(testing::RocksDBLocation(dir.str()));
    auto reader_client = MakeClient(testing::RocksDBLocation(dir.str()));
    const std::string name = UniqueIndexName("unfixed");
    auto writer = writer_client->CreateIndex(name, TestKey(), config.get(), std::nullopt, &QuietLogger());
    auto reader = reader_client->LoadIndex(name, TestKey(), &QuietLogger());

    const std::vector<float> values = {1, 2, 3, 4, 50, 60, 70, 80, -9, -9, -9, -9};
    Array2D<float> vectors(values, kDimension);
    writer->Upsert({"a", "b", "c"}, vectors, {}, {});

    QueryParams params;
    params.top_k = 1;
    const std::vector<float> near_b = {49, 61, 70, 80};
    const QueryResults found = reader->Query(Array2D<float>(near_b, kDimension), params);
    ASSERT_EQ(found.ids.size(), 1u);
    EXPECT_EQ(found.ids[0], std::vector<std::string>{"b"});
    const std::vector<ItemResult> items = reader->Get({"c"}, {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].vector, std::vector<float>(4, -9.0f));
    EXPECT_EQ(reader->ListIDs().size(), 3u);
    EXPECT_EQ(reader->GetIndexConfig()->dimension, kDimension);
  }
}

TEST(QuantizerRestoreTest, SameNameInTwoRocksDBFoldersKeepsItsOwnCentroids) {
  testing::ScratchDirectory first_dir;
  testing::ScratchDirectory second_dir;
  auto first_client = MakeClient(testing::RocksDBLocation(first_dir.str()));
  auto second_client = MakeClient(testing::RocksDBLocation(second_dir.str()));
  auto first = CreateFlat(*first_client, "same");
  auto second = CreateFlat(*second_client, "same");
  FakeTraining(*first, 4, 1.0f, 1);
  FakeTraining(*second, 4, 9.0f, 1);
  EXPECT_NE(Peer::CacheKey(*first), Peer::CacheKey(*second));
  for (auto [index, seed] : {std::pair{first.get(), 1.0f}, std::pair{second.get(), 9.0f}}) {
    QuantizerScope scope = Peer::Acquire(*index);
    EXPECT_TRUE(SameSet(*Peer::Quantizers(*index), TrainedSet(4, seed)));
  }
}

TEST(QuantizerRestoreTest, MemoryStoreIsSilentAndRestoresFromTheObjectsOwnCopy) {
  CapturedLog log;
  auto client = MakeClient(testing::MemoryLocation());
  IndexIVFFlat config(kDimension);
  auto index = client->CreateIndex(UniqueIndexName("memory"), TestKey(), &config, std::nullopt, &log.logger());
  EXPECT_FALSE(Peer::Sync(*index));
  EXPECT_EQ(log.Count("Failed to check/reload quantizers"), 0u);

  FakeTraining(*index, 4, 6.0f, 1);  // the memory store keeps no state: only the object's copy
  Peer::Quantizers(*index)->Wipe();
  QuantizerCache::Instance().Remove(Peer::CacheKey(*index));
  {
    QuantizerScope scope = Peer::Acquire(*index);
    EXPECT_TRUE(SameSet(*Peer::Quantizers(*index), TrainedSet(4, 6.0f)));
  }
  EXPECT_EQ(log.Count("Failed to check/reload quantizers"), 0u);
}

TEST(QuantizerRestoreTest, TrainedSetThatCannotBeRestoredFailsInsteadOfUsingZeros) {
  auto client = MakeClient(testing::MemoryLocation());
  auto index = CreateFlat(*client, UniqueIndexName("lost"));
  Peer::SetQuantizers(*index, std::make_unique<QuantizerSet>(TrainedSet(4, 1.0f)));
  Peer::SetTrained(*index, true, 1);  // trained, but never sealed anywhere
  Peer::Quantizers(*index)->Wipe();
  const testing::Failure failure = FailureOf([&] { QuantizerScope scope = Peer::Acquire(*index); });
  EXPECT_EQ(failure.kind, "runtime_error");
  EXPECT_FALSE(QuantizerCache::Instance().Contains(Peer::CacheKey(*index))) << "zeros were cached";
}

}  // namespace
}  // namespace zelvor
