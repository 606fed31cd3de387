// Bringing a loaded RAM cache up to date with what another client stored past it, and
// dropping the cached payloads.
#include <gtest/gtest.h>

#include "encrypted/allocation_counter.h"
#include "encrypted/client_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing {
namespace {

using testing_support::FaultInjectingKeystore;
using testing_support::KeystoreOperation;
using zelvor::Location;

// Reads the version from the attached cache, not from the store behind it, so the store must have
// a cache when this is called.
uint64_t CachedVersion(Keystore& store, uint64_t index_id) {
  return store.cache_->GetMapImpl(index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey).version;
}

// Ours reads through loaded caches; theirs (another process, in effect) writes to the
// RocksDB stores alone.
class CacheRefreshTest : public ::testing::Test {
 protected:
  // The order matters: the first client creates the index that the second one then opens as
  // existing. Detaching the caches of `theirs_` before any test body runs makes the second
  // client's writes go past the cache under test.
  CacheRefreshTest() {
    NewIndexConfig config = NewConfig(name_, key_, ours_, 2, 4);
    client_ = std::make_unique<Client>(config, QuietLogger());
    ExistingIndexConfig existing = ExistingConfig(name_, key_, theirs_);
    other_ = std::make_unique<Client>(existing, QuietLogger());
    theirs_.DetachCaches();
  }

  // Keeps the order of `ids`, so comparisons with it check the order of results as well as their
  // content.
  std::vector<uint64_t> Hashes(const std::vector<std::string>& ids) const {
    std::vector<uint64_t> hashes;
    for (const std::string& id : ids) hashes.push_back(oracle_.ItemHash(id));
    return hashes;
  }

  // Members are built in this order and destroyed in reverse: the directory exists before the
  // stores open in it, the oracle comes after the name and key it uses, and the clients go before
  // their stores.
  ScratchDirectory directory_;
  const std::string name_ = UniqueIndexName("refresh");
  const Bytes32 key_ = CountingKey(31);
  const OracleIndex oracle_{name_, key_};
  StoreSet ours_{Location::RocksDB, directory_.str()};
  StoreSet theirs_{Location::RocksDB, directory_.str()};
  std::unique_ptr<Client> client_;
  std::unique_ptr<Client> other_;
};

TEST_F(CacheRefreshTest, NewPositionsAreFetchedCentroidByCentroidInPositionOrder) {
  ItemBatch ours = MakeBatch("o", 2, 1);
  client_->AddItems(ours, {0, 0});
  ItemBatch theirs = MakeBatch("t", 3, 1);
  // t1 lands in centroid 0 behind o0 and o1, at position 2, while t0 and t2 become positions 0 and
  // 1 of centroid 1. That is why t1 leads the result although it was second in the batch.
  other_->AddItems(theirs, {1, 0, 1});
  // Cached counts [2, 0], stored [3, 2]: position 2 of centroid 0, then 0 and 1 of centroid 1.
  EXPECT_EQ(client_->RefreshIndexCacheIncremental({2, 0}, {3, 2}), Hashes({"t1", "t0", "t2"}));
  // A stored list shorter than the cached one is allowed: centroid 0 has equal counts and centroid
  // 1 has no stored count, so nothing is fetched.
  EXPECT_TRUE(client_->RefreshIndexCacheIncremental({3, 2}, {3}).empty());
}

TEST_F(CacheRefreshTest, RefreshingMakesTheOtherClientsItemsVisibleAndTheCacheCurrent) {
  ItemBatch ours = MakeBatch("o", 2, 1);
  client_->AddItems(ours, {0, 0});
  for (int round = 0; round < 2; ++round) {  // the cache falls two versions behind
    const std::string prefix = round == 0 ? "t0" : "t1";
    ItemBatch theirs = MakeBatch(prefix, 1, 1, 7.0f);
    other_->AddItems(theirs, {static_cast<uint32_t>(round)});
  }
  RetrieveNeighborsResult before;
  std::vector<uint32_t> probe = {0, 1};
  client_->RetrieveNeighbors(probe, before);
  EXPECT_EQ(before.matching_ids.size(), 2u);  // the loaded cache never asks the store

  EXPECT_TRUE(client_->RefreshCaches());
  // One add by this client and two by the other make version 3.
  EXPECT_EQ(CachedVersion(ours_.index(), oracle_.index_id), 3u);
  RetrieveNeighborsResult after;
  client_->RetrieveNeighbors(probe, after);
  // Centroid 0 is probed first and holds o0, o1 and t00 from round 0; centroid 1 holds t10 from
  // round 1.
  EXPECT_EQ(after.matching_ids, Hashes({"o0", "o1", "t00", "t10"}));
  EXPECT_EQ(after.present, (std::vector<uint8_t>{1, 1, 1, 1}));
  std::vector<std::string> ids;
  client_->RetrieveItemIDs(after.matching_ids, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"o0", "o1", "t00", "t10"}));
  EXPECT_FALSE(client_->RefreshCaches());  // equal versions now
}

TEST_F(CacheRefreshTest, ThePadsOfTheFetchedPositionsAreWipedBeforeTheirMemoryIsFreed) {
  ItemBatch ours = MakeBatch("o", 2, 1);
  client_->AddItems(ours, {0, 0});
  ItemBatch theirs = MakeBatch("t", 40, 1);
  std::vector<uint32_t> centroids(40);
  // Each centroid gets 20 items. Centroid 0 already had 2, so its positions run to 21 and those of
  // centroid 1 to 19.
  for (uint32_t i = 0; i < 40; ++i) centroids[i] = i % 2;
  other_->AddItems(theirs, centroids);
  // 42 pads in all, below the 64 that the watch can hold. They are computed before it starts,
  // because blocks freed while computing them could hold pads too, and this vector stays alive
  // until the watch has stopped.
  std::vector<uint64_t> pads;
  for (uint32_t position = 0; position < 22; ++position) pads.push_back(oracle_.Token(0, position).second);
  for (uint32_t position = 0; position < 20; ++position) pads.push_back(oracle_.Token(1, position).second);

  testing::WatchFreedBlocksFor(pads);
  const bool refreshed = client_->RefreshCaches();
  EXPECT_EQ(testing::StopWatchingFreedBlocks(), 0u);
  // Checked only after the watch has ended. Without it, a refresh that fetched nothing would also
  // free no pads and the test would pass for no reason.
  EXPECT_TRUE(refreshed);
}

TEST_F(CacheRefreshTest, ClearingTheVectorsCacheSendsPayloadReadsToTheStore) {
  ItemBatch ours = MakeBatch("v", 1, 1);
  client_->AddItems(ours, {0});
  ItemBatch replaced = MakeBatch("v", 1, 1, 9.0f);  // the other client rewrites v0's payload
  other_->AddItems(replaced, {1});
  // Returns -1 unless exactly one item came back, which cannot be mistaken for the 0 of the cached
  // payload or the 9 of the rewritten one.
  auto first_value = [&] {
    const std::vector<RetrievedItem> items = client_->RetrieveItems({"v0"}, {zelvor::ItemFields::Vector});
    float value = -1;
    if (items.size() == 1) std::memcpy(&value, items[0].vector.data(), 4);
    return value;
  };
  EXPECT_EQ(first_value(), 0.0f);  // the cached record
  client_->ClearVectorsCache();
  EXPECT_FALSE(ours_.vectors().cache_loaded_.load());
  EXPECT_EQ(first_value(), 9.0f);  // the store's record
}

// Each read of the other client's records fails once in turn: the refresh that failed leaves
// the cache stale, so the next one fetches the same items again and shows them.
TEST(CacheRefresh, ARefreshCutShortIsDoneAgainByTheNextOne) {
  const struct {
    BackingStoreType role;
    KeystoreOperation read;
  } cases[] = {{BackingStoreType::Vectors, KeystoreOperation::BatchGetItems},
               {BackingStoreType::Id, KeystoreOperation::BatchGetVariable},
               {BackingStoreType::Metadata, KeystoreOperation::BatchGetVariable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.role));
    ScratchDirectory directory;
    const std::string name = UniqueIndexName("refresh_cut");
    const Bytes32 key = CountingKey(32);
    const OracleIndex oracle(name, key);
    StoreSet ours(Location::RocksDB, directory.str());
    StoreSet theirs(Location::RocksDB, directory.str());
    FaultInjectingKeystore faulty(ours[c.role]);
    // The wrapper takes the store's place before the config is made, so the client's reads for
    // this role go through it. It is declared ahead of the client and so outlives it.
    ours.Lend(c.role, faulty);
    NewIndexConfig config = NewConfig(name, key, ours, 2, 4);
    Client client(config, QuietLogger());
    ExistingIndexConfig existing = ExistingConfig(name, key, theirs);
    Client other(existing, QuietLogger());
    theirs.DetachCaches();
    ItemBatch batch = MakeBatch("t", 2, 1, 7.0f);
    batch.metadata = {"m0", "m1"};
    other.AddItems(batch, {0, 1});

    // Set up only after both clients exist and the items are stored, so that the failure hits the
    // refresh and not the preparation.
    faulty.FailNthCall(c.read, 1, std::runtime_error("disk gone"));
    EXPECT_THROW((void)client.RefreshCaches(), std::runtime_error);
    // True here means the failed call did not advance the cached version. Had it done so before
    // all the reads succeeded, the versions would match, this call would return false and the
    // items would stay hidden.
    EXPECT_TRUE(client.RefreshCaches());
    RetrieveNeighborsResult found;
    std::vector<uint32_t> probe = {0, 1};
    client.RetrieveNeighbors(probe, found);
    EXPECT_EQ(found.matching_ids, (std::vector<uint64_t>{oracle.ItemHash("t0"), oracle.ItemHash("t1")}));
    EXPECT_EQ(found.present, (std::vector<uint8_t>{1, 1}));
    std::vector<std::string> texts;
    // Reads the metadata as well, so a retry that brought back the ids but lost the texts would be
    // noticed.
    client.RetrieveItemMetadata(found.matching_ids, texts);
    EXPECT_EQ(texts, (std::vector<std::string>{"m0", "m1"}));
  }
}

TEST(CacheRefresh, WithoutACacheThereIsNothingToRefresh) {
  StoreSet stores(Location::ThreadSafeMemory);
  NewIndexConfig config = NewConfig(UniqueIndexName("no_cache"), CountingKey(), stores, 1, 4);
  LogCapture log(LogCapture::Install::None);
  Client client(config, log.logger());
  // A missing cache is reported by a false result and a log line, not by an exception, so false
  // alone does not tell a caller that a cache is current.
  EXPECT_FALSE(client.RefreshCaches());
  EXPECT_EQ(log.Count("Cache not enabled - cannot refresh"), 1u);
  // Clearing needs no cache either: it completes and still logs the clearing.
  client.ClearVectorsCache();
  EXPECT_EQ(log.Count("Cleared vectors cache"), 1u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
