// Opening a RocksDB index that other processes created or changed. The RAM caches are
// process-wide and outlive every client, so "another process" is played here by a second
// set of stores whose caches are detached: its writes reach the disk and never this
// process's caches, exactly as a writer in another process would.
#include <gtest/gtest.h>

#include "encrypted/client_test_support.h"
#include "storage/ram_cache.h"

namespace zelvor_encrypted_index::testing {
namespace {

using internal::backing_store::CacheForRole;
using zelvor::ItemFields;
using zelvor::Location;

class ReopenTest : public ::testing::Test {
 protected:
  std::unique_ptr<Client> Create(StoreSet& stores, size_t payload_size) {
    NewIndexConfig config = NewConfig(name_, key_, stores, 2, payload_size);
    return std::make_unique<Client>(config, QuietLogger());
  }
  std::unique_ptr<Client> Open(StoreSet& stores) {
    ExistingIndexConfig config = ExistingConfig(name_, key_, stores);
    return std::make_unique<Client>(config, QuietLogger());
  }
  // A client whose writes reach the disk only, as another process's would.
  std::unique_ptr<Client> OpenElsewhere(StoreSet& stores) {
    auto client = Open(stores);
    stores.DetachCaches();
    return client;
  }
  // What a process that never opened the index holds in the caches of `stores`: nothing, and
  // the default value size.
  static void ForgetIndexInThisProcess(uint64_t index_id, const StoreSet& stores) {
    for (int role = 0; role < 6; ++role) {
      const auto as_role = static_cast<BackingStoreType>(role);
      auto& cache = CacheForRole(as_role, stores[as_role].CachePlace());
      cache.DeleteIndexImpl(index_id);
      cache.SetValueSizeImpl(index_id, 8);
    }
  }
  std::vector<std::string> FoundIds(Client& client, const std::vector<std::string>& ids) {
    std::vector<std::string> found;
    for (const RetrievedItem& item : client.RetrieveItems(ids, {})) found.push_back(item.id);
    return found;
  }

  ScratchDirectory directory_;
  const std::string name_ = UniqueIndexName("reopen");
  const Bytes32 key_ = CountingKey(41);
};

// An index whose vectors store holds no record: created and closed, emptied by removals, or
// left by a process killed during its first add.
TEST_F(ReopenTest, AnIndexWithoutPayloadRecordsCanBeUsedByAProcessThatNeverSawIt) {
  enum class Emptied { Created, Removed };
  for (Emptied how : {Emptied::Created, Emptied::Removed}) {
    SCOPED_TRACE(how == Emptied::Created ? "created and closed" : "emptied by removals");
    const std::string name = UniqueIndexName("no_payloads");
    {
      StoreSet stores(Location::RocksDB, directory_.str());
      NewIndexConfig config = NewConfig(name, key_, stores, 2, 8);
      Client creator(config, QuietLogger());
      if (how == Emptied::Removed) {
        ItemBatch batch = MakeBatch("gone", 2, 2);
        creator.AddItems(batch, {0, 0});
        creator.RemoveItems(batch.ids);
      }
    }
    StoreSet stores(Location::RocksDB, directory_.str());
    ForgetIndexInThisProcess(OracleIndex(name, key_).index_id, stores);
    ExistingIndexConfig existing = ExistingConfig(name, key_, stores);
    Client client(existing, QuietLogger());
    ItemBatch batch = MakeBatch("new", 2, 2);
    client.AddItems(batch, {1, 1});
    const std::vector<RetrievedItem> items = client.RetrieveItems({"new0", "new1"}, {ItemFields::Vector});
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].vector.size(), 8u);
    RetrieveNeighborsResult result;
    std::vector<uint32_t> probe = {1};
    client.RetrieveNeighbors(probe, result);
    EXPECT_EQ(result.embeddings.rows, 2u);
  }
}

TEST_F(ReopenTest, AReopenedIndexShowsWhatOtherProcessesAddedAndRemoved) {
  {
    StoreSet stores(Location::RocksDB, directory_.str());
    auto client = Create(stores, 8);
    ItemBatch batch = MakeBatch("a", 3, 2);  // a0 a1 a2
    client->AddItems(batch, {0, 0, 1});
  }
  {
    StoreSet stores(Location::RocksDB, directory_.str());
    auto elsewhere = OpenElsewhere(stores);
    elsewhere->RemoveItems({"a1"});  // a removal leaves the counter map's version alone
    ItemBatch again = MakeBatch("a", 1, 2, 500.0f);  // a0 with a new vector
    elsewhere->AddItems(again, {1});
    ItemBatch added = MakeBatch("b", 1, 2);
    elsewhere->AddItems(added, {0});
  }
  StoreSet stores(Location::RocksDB, directory_.str());
  auto client = Open(stores);
  ASSERT_TRUE(stores.vectors().IsCacheLoaded());
  EXPECT_EQ(FoundIds(*client, {"a0", "a1", "a2", "b0"}), (std::vector<std::string>{"a0", "a2", "b0"}));
  const std::vector<RetrievedItem> a0 = client->RetrieveItems({"a0"}, {ItemFields::Vector});
  ASSERT_EQ(a0.size(), 1u);
  float first = 0;
  std::memcpy(&first, a0[0].vector.data(), 4);
  EXPECT_EQ(first, 500.0f);

  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = {0, 1};
  client->RetrieveNeighbors(probe, result);
  EXPECT_EQ(result.centroid_to_matching_indices, (std::vector<uint64_t>{0, 3, 5}));
  // Centroid 0: a0 (old position), a1 (removed), b0; centroid 1: a2, a0 (new position).
  EXPECT_EQ(result.present, (std::vector<uint8_t>{1, 0, 1, 1, 1}));
}

TEST_F(ReopenTest, AnIndexDeletedAndCreatedAgainElsewhereIsNotServedFromTheOldCache) {
  {
    StoreSet stores(Location::RocksDB, directory_.str());
    auto client = Create(stores, 8);
    ItemBatch batch = MakeBatch("old", 4, 2);
    client->AddItems(batch, {0, 0, 0, 0});
  }
  {
    StoreSet stores(Location::RocksDB, directory_.str());
    auto elsewhere = OpenElsewhere(stores);
    elsewhere->DeleteIndex(true);
  }
  {
    StoreSet stores(Location::RocksDB, directory_.str());
    auto created = Create(stores, 8);
    stores.DetachCaches();
    ItemBatch batch = MakeBatch("new", 1, 2);
    created->AddItems(batch, {0});
  }
  StoreSet stores(Location::RocksDB, directory_.str());
  auto client = Open(stores);
  client->LoadMap();
  EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(FoundIds(*client, {"old0", "old3", "new0"}), std::vector<std::string>{"new0"});
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
