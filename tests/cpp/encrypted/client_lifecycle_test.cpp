// Creating, reopening and deleting an encrypted index: parameters survive a reopen from
// disk, a wrong key or a reused name fails cleanly, and a deleted index leaves nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "encrypted/client_test_support.h"
#include "storage/fault_injecting_keystore.h"
#include "storage/memory_keystore.h"
#include "storage/store_kinds.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing {
namespace {

using testing_support::FaultInjectingKeystore;
using testing_support::KeystoreOperation;
using zelvor::Location;

constexpr BackingStoreType kAllRoles[] = {BackingStoreType::Index,   BackingStoreType::Config,
                                          BackingStoreType::Contents, BackingStoreType::Vectors,
                                          BackingStoreType::Metadata, BackingStoreType::Id};

// The two persistent-enough locations a name test and a reopen apply to.
class ClientLifecycleTest : public ::testing::TestWithParam<Location> {
 protected:
  std::unique_ptr<StoreSet> OpenStores() const {
    return std::make_unique<StoreSet>(GetParam(), GetParam() == Location::RocksDB ? directory_.str() : "");
  }

  ScratchDirectory directory_;
  const std::string name_ = UniqueIndexName("lifecycle");
  const Bytes32 key_ = CountingKey(7);
};

// A process that reopens an index starts with empty RAM caches: drop this process's copies
// so the reopen below reads the stores themselves.
void DropCachedCopies(StoreSet& stores, uint64_t index_id) {
  for (BackingStoreType role : kAllRoles) {
    stores[role].EnableCache();
    stores[role].ClearCacheForIndex(index_id);
  }
}

TEST_P(ClientLifecycleTest, ReopenWithTheSameKeyRestoresTheParameters) {
  const OracleIndex oracle(name_, key_);
  {
    auto stores = OpenStores();
    NewIndexConfig config = NewConfig(name_, key_, *stores, 7, 12);
    Client client(config, QuietLogger());
    std::vector<uint32_t> ids = {3, 3, 6};
    (void)client.UpdateMap(ids);
  }
  auto stores = OpenStores();
  DropCachedCopies(*stores, oracle.index_id);
  ExistingIndexConfig config = ExistingConfig(name_, key_, *stores);
  Client client(config, QuietLogger());
  EXPECT_EQ(client.tree_depth(), 32);
  EXPECT_EQ(client.vocab_size(), 7);
  EXPECT_EQ(client.payload_size(), 12u);
  EXPECT_EQ(client.index_value_size(), 8u);
  EXPECT_EQ(client.version(), "0.16.0");
  EXPECT_EQ(stores->vectors().GetValueSizeImpl(oracle.index_id), 40u);
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{0, 0, 0, 2, 0, 0, 1}));
}

TEST_P(ClientLifecycleTest, AWrongKeyFailsWithTheDecryptionTextAndChangesNothing) {
  auto stores = OpenStores();
  {
    NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 8);
    Client client(config, QuietLogger());
  }
  const zelvor::Array2D<uint8_t> before = stores->config().LoadConfigItem(name_ + ".zei");
  ExistingIndexConfig wrong = ExistingConfig(name_, CountingKey(8), *stores);
  try {
    Client client(wrong, QuietLogger());
    FAIL() << "a wrong key opened the index";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Decryption failed for 1 items");
  }
  const zelvor::Array2D<uint8_t> after = stores->config().LoadConfigItem(name_ + ".zei");
  ASSERT_EQ(after.cols, before.cols);
  EXPECT_EQ(0, std::memcmp(after.data, before.data, before.cols));
  ExistingIndexConfig right = ExistingConfig(name_, key_, *stores);
  EXPECT_NO_THROW(Client(right, QuietLogger()));
}

TEST_P(ClientLifecycleTest, ASecondCreateOfOneNameIsRefusedAndWritesNothing) {
  auto stores = OpenStores();
  NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 8);
  Client first(config, QuietLogger());
  const zelvor::Array2D<uint8_t> before = stores->config().LoadConfigItem(name_ + ".zei");
  NewIndexConfig again = NewConfig(name_, key_, *stores, 5, 16);
  try {
    Client second(again, QuietLogger());
    FAIL() << "the name was created twice";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Index name " + name_ + " already exists");
  }
  const zelvor::Array2D<uint8_t> after = stores->config().LoadConfigItem(name_ + ".zei");
  ASSERT_EQ(after.cols, before.cols);
  EXPECT_EQ(0, std::memcmp(after.data, before.data, before.cols));
}

TEST_P(ClientLifecycleTest, DeletingWithConfigLeavesNoKeyInAnyStore) {
  const OracleIndex oracle(name_, key_);
  auto stores = OpenStores();
  {
    NewIndexConfig config = NewConfig(name_, key_, *stores, 3, 4);
    Client client(config, QuietLogger());
    ItemBatch batch = MakeBatch("d", 5, 1);
    batch.contents.assign(5, std::vector<uint8_t>{1, 2});
    batch.metadata.assign(5, "{}");
    client.AddItems(batch, {0, 1, 2, 0, 1});
    client.AddCentroidMetadata({"field"}, {{9, 9}});
    client.StoreIndexConfig({1, 2, 3});
    client.DeleteIndex(true);
    EXPECT_THROW(client.LoadMap(), std::runtime_error);  // the keys are gone
    // Nor do the writers handed ready-made keys and tokens write anything: the records would
    // be sealed under the wiped, all-zero keys, into an index that no longer exists.
    std::vector<uint64_t> hashes = {oracle.ItemHash("late")};
    std::vector<uint64_t> metadata_keys = {oracle.MetadataKey("late")};
    std::vector<uint64_t> id_keys = {oracle.IdKey("late")};
    const auto [token_key, pad] = oracle.Token(0, 0);
    const Client::EncryptedTokens tokens{{token_key}, {hashes[0] ^ pad}};
    ItemBatch late = MakeBatch("late", 1, 1);
    late.contents.assign(1, std::vector<uint8_t>{3});
    EXPECT_THROW(client.HandleContents({oracle.ContentsKey("late")}, late), std::runtime_error);
    EXPECT_THROW(client.UpdateIndexes(hashes, metadata_keys, id_keys, late, tokens), std::runtime_error);
    EXPECT_THROW(client.UpdateIndexBackingStore(tokens), std::runtime_error);
  }
  for (BackingStoreType role : kAllRoles) {
    EXPECT_TRUE(stores->Pointer(role)->GetAllKeys(oracle.index_id).empty()) << static_cast<int>(role);
    if (stores->Pointer(role)->cache_ != nullptr) {
      EXPECT_TRUE(stores->Pointer(role)->cache_->GetAllKeys(oracle.index_id).empty()) << static_cast<int>(role);
    }
  }
  EXPECT_FALSE(stores->config().ConfigItemExists(name_ + ".zei"));
  EXPECT_FALSE(stores->config().ConfigItemExists(name_ + ".zvs"));
}

// The counter map stays, zeroed, at a higher version: a cache of another process that holds
// the old map at its version (caches only ever take newer ones) must take the zeroed map.
TEST_P(ClientLifecycleTest, DeletingWithoutConfigKeepsTheConfigurationAndRestartsPositions) {
  const OracleIndex oracle(name_, key_);
  auto stores = OpenStores();
  NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 4);
  Client client(config, QuietLogger());
  client.StoreIndexConfig({4, 5, 6});
  std::vector<uint32_t> ids = {1, 1};
  EXPECT_EQ(client.UpdateMap(ids), (std::vector<uint32_t>{0, 1}));
  client.AddCentroidMetadata({"field"}, {{9, 9}});
  auto stored_map = [&] {
    return stores->index().GetMapImpl(oracle.index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey);
  };
  const uint64_t version_before = stored_map().version;
  client.DeleteIndex(false);
  EXPECT_EQ(client.LoadIndexConfig(), (std::vector<uint8_t>{4, 5, 6}));
  EXPECT_GT(stored_map().version, version_before);
  EXPECT_EQ(stores->index().GetTotalSize(oracle.index_id), 2u);  // the map and its version
  ExistingIndexConfig existing = ExistingConfig(name_, key_, *stores);
  Client reopened(existing, QuietLogger());
  EXPECT_EQ(reopened.payload_size(), 4u);
  EXPECT_EQ(reopened.get_counter_map(), (std::vector<uint32_t>{0, 0}));
  std::vector<uint32_t> again = {1};
  EXPECT_EQ(reopened.UpdateMap(again), (std::vector<uint32_t>{0}));
}

TEST_P(ClientLifecycleTest, APayloadChangeRewritesTheConfigurationOnlyWhenItChanges) {
  const OracleIndex oracle(name_, key_);
  auto stores = OpenStores();
  NewIndexConfig config = NewConfig(name_, key_, *stores, 1, 0);
  Client client(config, QuietLogger());
  EXPECT_EQ(stores->vectors().GetValueSizeImpl(oracle.index_id), 28u);
  const zelvor::Array2D<uint8_t> before = stores->config().LoadConfigItem(name_ + ".zei");
  client.payload_size(0);  // unchanged: a rewrite would draw a new IV
  const zelvor::Array2D<uint8_t> same = stores->config().LoadConfigItem(name_ + ".zei");
  EXPECT_EQ(0, std::memcmp(same.data, before.data, before.cols));
  client.payload_size(20);
  EXPECT_EQ(stores->vectors().GetValueSizeImpl(oracle.index_id), 48u);
  ExistingIndexConfig existing = ExistingConfig(name_, key_, *stores);
  EXPECT_EQ(Client(existing, QuietLogger()).payload_size(), 20u);
}

TEST_P(ClientLifecycleTest, ALoadedButUnchangedMapIsNotStoredAgainOnClose) {
  const OracleIndex oracle(name_, key_);
  auto stores = OpenStores();
  NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 4);
  {
    Client client(config, QuietLogger());
    std::vector<uint32_t> ids = {0};
    (void)client.UpdateMap(ids);
    client.LoadMap();
  }
  ExistingIndexConfig existing = ExistingConfig(name_, key_, *stores);
  { Client reader(existing, QuietLogger()); }
  EXPECT_EQ(stores->index().GetMapImpl(oracle.index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey).version,
            1u);
}

// A creation that fails after the configuration was written must not keep the name taken:
// nobody could open that index to delete it.
TEST_P(ClientLifecycleTest, ACreationThatFailsLeavesTheNameFree) {
  auto stores = OpenStores();
  FaultInjectingKeystore faulty_vectors(stores->vectors());
  stores->Lend(BackingStoreType::Vectors, faulty_vectors);
  faulty_vectors.FailNthCall(KeystoreOperation::SetValueSize, 1, std::runtime_error("disk gone"));
  NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 8);
  try {
    Client failed(config, QuietLogger());
    FAIL() << "the creation did not fail";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "disk gone");
  }
  EXPECT_FALSE(stores->config().ConfigItemExists(name_ + ".zei"));
  Client created(config, QuietLogger());
  std::vector<uint32_t> ids = {1};
  EXPECT_EQ(created.UpdateMap(ids), (std::vector<uint32_t>{0}));
}

// A deletion that stops between its two configuration items (a process killed there, or a
// store that fails the second removal) must not leave the state item alone: listings go by
// it, so the name stayed listed while opening it failed, and an index nobody can open cannot
// be deleted. The client's item alone is a name the next creation takes over.
TEST_P(ClientLifecycleTest, ADeletionCutShortBetweenTheConfigurationItemsLeavesNoListedName) {
  auto stores = OpenStores();
  FaultInjectingKeystore faulty_config(stores->config());
  stores->Lend(BackingStoreType::Config, faulty_config);
  {
    NewIndexConfig config = NewConfig(name_, key_, *stores, 2, 8);
    Client client(config, QuietLogger());
    client.StoreIndexConfig({1, 2, 3});
    faulty_config.FailNthCall(KeystoreOperation::DeleteConfigItem, 2, std::runtime_error("connection lost"));
    EXPECT_THROW(client.DeleteIndex(true), std::runtime_error);
  }
  EXPECT_FALSE(faulty_config.ConfigItemExists(name_ + ".zvs"));
  const std::vector<std::string> listed =
      ListIndexesOfKind(GetParam(), zelvor::DBConfig(GetParam(), std::nullopt, directory_.str()));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), name_), 0);
}

// The configuration items are found by the name alone. A client left over from an index that
// another client deleted must not delete the items of an index made under that name with
// another key: that index would be gone from listings and unopenable, its records stranded.
// Under the same key the name holds an index the client's key opens, which it deletes.
TEST_P(ClientLifecycleTest, ADeletionDeletesOnlyAnIndexItsKeyOpens) {
  auto stores = OpenStores();
  for (const Bytes32& new_key : {CountingKey(8), key_}) {
    const bool other_key = new_key != key_;
    SCOPED_TRACE(other_key ? "another key" : "the same key");
    NewIndexConfig first = NewConfig(name_, key_, *stores, 2, 4);
    Client creator(first, QuietLogger());
    ExistingIndexConfig existing = ExistingConfig(name_, key_, *stores);
    Client stale(existing, QuietLogger());
    creator.DeleteIndex(true);
    NewIndexConfig again = NewConfig(name_, new_key, *stores, 3, 8);
    Client remade(again, QuietLogger());
    remade.StoreIndexConfig({1, 2, 3});
    std::vector<uint32_t> ids = {2};
    (void)remade.UpdateMap(ids);

    if (!other_key) {
      stale.DeleteIndex(true);
      EXPECT_FALSE(stores->config().ConfigItemExists(name_ + ".zei"));
      EXPECT_FALSE(stores->config().ConfigItemExists(name_ + ".zvs"));
      continue;
    }
    EXPECT_EQ(zelvor::test_support::ThrownMessage<std::runtime_error>([&] { stale.DeleteIndex(true); }),
              "The configuration of index " + name_ +
                  " does not open under this key (the name was given to another index, or the item is damaged); "
                  "nothing was deleted");
    ExistingIndexConfig reopen = ExistingConfig(name_, new_key, *stores);
    Client reopened(reopen, QuietLogger());
    EXPECT_EQ(reopened.LoadIndexConfig(), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(reopened.get_counter_map(), (std::vector<uint32_t>{0, 0, 1}));
    remade.DeleteIndex(true);
  }
}

INSTANTIATE_TEST_SUITE_P(Locations, ClientLifecycleTest, ::testing::Values(Location::ThreadSafeMemory, Location::RocksDB),
                         [](const auto& info) {
                           return info.param == Location::RocksDB ? std::string("RocksDB")
                                                                  : std::string("ThreadSafeMemory");
                         });

TEST(ClientLifecycle, AMemoryIndexStoreSkipsTheNameTest) {
  const std::string name = UniqueIndexName("memory");
  StoreSet stores(Location::Memory);
  NewIndexConfig config = NewConfig(name, CountingKey(), stores, 1, 4);
  Client first(config, QuietLogger());
  EXPECT_NO_THROW(Client(config, QuietLogger()));
  // Memory stores get no RAM cache, so nothing is loaded.
  EXPECT_EQ(stores.index().cache_, nullptr);
  EXPECT_FALSE(stores.index().cache_loaded_.load());
}

TEST(ClientLifecycle, AMemoryIndexStoreNeverWritesOverTheConfigurationOfALastingIndex) {
  const std::string name = UniqueIndexName("lasting");
  ScratchDirectory directory;
  StoreSet lasting(Location::RocksDB, directory.str());
  NewIndexConfig config = NewConfig(name, CountingKey(1), lasting, 2, 8);
  { Client client(config, QuietLogger()); }
  const zelvor::Array2D<uint8_t> before = lasting.config().LoadConfigItem(name + ".zei");

  // The same name again from memory stores sharing the lasting config store.
  StoreSet memory(Location::Memory);
  memory.Lend(BackingStoreType::Config, lasting.config());
  NewIndexConfig again = NewConfig(name, CountingKey(2), memory, 5, 16);
  try {
    Client second(again, QuietLogger());
    FAIL() << "another key's index wrote over the configuration";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Index name " + name + " already exists");
  }
  const zelvor::Array2D<uint8_t> after = lasting.config().LoadConfigItem(name + ".zei");
  ASSERT_EQ(after.cols, before.cols);
  EXPECT_EQ(0, std::memcmp(after.data, before.data, before.cols));
  ExistingIndexConfig reopen = ExistingConfig(name, CountingKey(1), lasting);
  EXPECT_NO_THROW(Client(reopen, QuietLogger()));
}

TEST(ClientLifecycle, OpeningANameThatWasNeverCreatedFails) {
  StoreSet stores(Location::ThreadSafeMemory);
  ExistingIndexConfig config = ExistingConfig(UniqueIndexName("never"), CountingKey(), stores);
  try {
    Client client(config, QuietLogger());
    FAIL() << "a missing index opened";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Encrypted payload size too small");
  }
}

TEST(ClientLifecycle, TheIndexIdIsTheBigEndianHeadOfTheNameKey) {
  const std::string name = UniqueIndexName("id");
  const OracleIndex oracle(name, CountingKey(3));
  StoreSet stores(Location::ThreadSafeMemory);
  NewIndexConfig config = NewConfig(name, CountingKey(3), stores, 4, 8);
  Client client(config, QuietLogger());
  std::vector<uint32_t> ids = {2};
  (void)client.UpdateMap(ids);
  // The map lands in the index role's key space of exactly that id.
  EXPECT_EQ(stores.index().GetMapImpl(oracle.index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey).version,
            1u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
