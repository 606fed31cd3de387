// The counter map: positions, the stored record and version, the store as the authority
// over a RAM cache, retries, and refused ids and sizes.
#include <gtest/gtest.h>

#include <stdexcept>

#include "encrypted/client_test_support.h"
#include "encrypted/counter_map_record.h"
#include "storage/fault_injecting_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing {
namespace {

using internal::backing_store::MapAndVersion;
using testing_support::FaultInjectingKeystore;
using testing_support::KeystoreOperation;
using zelvor::Location;

// Reads the record and its version straight from the given store, not through the client. Tests
// pass either an index store or that store's RAM cache, which lets them compare the two.
MapAndVersion StoredMap(Keystore& store, uint64_t index_id) {
  return store.GetMapImpl(index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey);
}

// The counts of a stored map record, opened with OpenSSL alone.
std::vector<uint32_t> OracleCounts(const MapAndVersion& map, const Bytes32& key) {
  // The record is one row, so its column count is its length in bytes. An authentication failure
  // gives no plaintext, and a length that is not a whole number of 4-byte counts is refused too.
  // Both throw, so a damaged record can't pass as a short list of counts.
  const std::optional<Bytes> plaintext = OracleGcmOpen(key, {map.map.data, static_cast<size_t>(map.map.cols)});
  if (!plaintext || plaintext->size() % 4 != 0) throw std::runtime_error("map record does not open");
  std::vector<uint32_t> counts(plaintext->size() / 4);
  for (size_t c = 0; c < counts.size(); ++c) {
    const uint8_t* bytes = plaintext->data() + 4 * c;
    // Counts are little-endian whatever the host's byte order: bytes 09 00 00 00 give 9. Each byte
    // is widened before its shift, so the top byte can't run into a sign bit.
    counts[c] = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  }
  return counts;
}

// Members are initialised in the order they are declared, so name_ and key_ must stay above
// oracle_, which is built from both. GoogleTest makes a new fixture for each test, so versions
// start from an empty store every time.
class CounterMapTest : public ::testing::Test {
 protected:
  const std::string name_ = UniqueIndexName("counter_map");
  const Bytes32 key_ = CountingKey(5);
  const OracleIndex oracle_{name_, key_};
  StoreSet stores_{Location::ThreadSafeMemory};
};

TEST_F(CounterMapTest, PositionsFollowTheCountsInListOrderAndAreStoredUnderTheNextVersion) {
  NewIndexConfig config = NewConfig(name_, key_, stores_, 4, 8);
  Client client(config, QuietLogger());
  // Leaves the counts at {0, 5, 0, 7} and the map at version 1. In the next call the two 3s take
  // positions 7 and 8 and the 1 takes 5, which makes the counts {0, 6, 0, 9}.
  std::vector<uint32_t> fill = {1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3};
  (void)client.UpdateMap(fill);
  std::vector<uint32_t> ids = {3, 3, 1};
  EXPECT_EQ(client.UpdateMap(ids), (std::vector<uint32_t>{7, 8, 5}));
  const MapAndVersion stored = StoredMap(stores_.index(), oracle_.index_id);
  EXPECT_EQ(stored.version, 2u);
  EXPECT_EQ(OracleCounts(stored, key_), (std::vector<uint32_t>{0, 6, 0, 9}));
  // The working copy is spent by the store until the next load.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{0, 0, 0, 0}));
  // 6 + 9 = 15, although the working copy has just been shown to hold zeros: the total must not be
  // summed from that copy.
  EXPECT_EQ(client.num_vectors(), 15u);
}

// A count at the last position a centroid can hold must not wrap to 0 or reuse a token path,
// which would hide the item already there.
TEST_F(CounterMapTest, ACentroidWithNoFreePositionRefusesTheAddAndStoresNothing) {
  struct Case {
    int tree_depth;
    uint32_t count;
  };
  // A tree of depth d has 2^d positions, so depth 2 is full at count 4 and depth 20 at 2^20. At
  // depth 32 the count itself is the limit: 2^32 does not fit in 32 bits, so the centroid is full
  // at 0xFFFFFFFF and its last position is 0xFFFFFFFE.
  for (const Case& c : {Case{32, 0xFFFFFFFFu}, Case{2, 4}, Case{20, 1u << 20}}) {
    SCOPED_TRACE("tree depth " + std::to_string(c.tree_depth));
    const std::string name = UniqueIndexName("exhausted");
    const OracleIndex oracle(name, key_);
    NewIndexConfig config = NewConfig(name, key_, stores_, 2, 4);
    config.tree_depth = c.tree_depth;
    Client client(config, QuietLogger());
    // Plants a map with one free position left in centroid 0, instead of making up to four billion
    // updates. The final 0 in the push is the version of an index with no map yet, so the planted
    // map becomes version 1.
    const zelvor::Array2D<uint8_t> record =
        internal::encrypted_index::EncryptCounterMap({c.count - 1, 0}, key_);
    ASSERT_TRUE(stores_.index().PushMapImpl(oracle.index_id, Client::kCounterMapKey, record.data, record.cols,
                                            Client::kCounterMapVersionKey, 0));
    std::vector<uint32_t> last = {0};
    EXPECT_EQ(client.UpdateMap(last), std::vector<uint32_t>{c.count - 1});
    // Centroid 1 has room and comes first, but the full centroid 0 refuses the whole list. The
    // stored counts below still show 0 for centroid 1: a list is taken completely or not at all.
    std::vector<uint32_t> one_more = {1, 0};
    EXPECT_THROW((void)client.UpdateMap(one_more), std::length_error);
    ItemBatch batch = MakeBatch("late", 1, 1);
    EXPECT_THROW(client.AddItems(batch, {0}), std::length_error);
    const MapAndVersion stored = StoredMap(stores_.index(), oracle.index_id);
    EXPECT_EQ(stored.version, 2u);
    EXPECT_EQ(OracleCounts(stored, key_), (std::vector<uint32_t>{c.count, 0}));
    // The refused AddItems must leave no identifier behind either, or the id store would hold an
    // item that has no position.
    EXPECT_EQ(stores_.id().GetTotalSize(oracle.index_id), 0u);
  }
}

TEST_F(CounterMapTest, TheFirstUpdateOfANewIndexStartsAtZeroAndAnEmptyListStillStores) {
  NewIndexConfig config = NewConfig(name_, key_, stores_, 3, 8);
  LogCapture log(LogCapture::Install::None);
  Client client(config, log.logger());
  std::vector<uint32_t> ids = {2, 0, 2};
  EXPECT_EQ(client.UpdateMap(ids), (std::vector<uint32_t>{0, 0, 1}));
  // Counted before the second update, so it belongs to the first one alone. The empty list below
  // then moves the version from 1 to 2 without handing out a position.
  EXPECT_EQ(log.Count("No map data found in the backing store. Creating a new map."), 1u);
  std::vector<uint32_t> none;
  EXPECT_TRUE(client.UpdateMap(none).empty());
  EXPECT_EQ(StoredMap(stores_.index(), oracle_.index_id).version, 2u);
}

TEST_F(CounterMapTest, AnIdOutsideTheMapIsRefusedWithoutStoring) {
  NewIndexConfig config = NewConfig(name_, key_, stores_, 3, 8);
  Client client(config, QuietLogger());
  // With 3 centroids the valid ids are 0 to 2. The valid 0 in front must not be stored on its own,
  // so the version stays 0, as before any map was pushed.
  std::vector<uint32_t> ids = {0, 3};
  EXPECT_THROW((void)client.UpdateMap(ids), std::out_of_range);
  EXPECT_EQ(StoredMap(stores_.index(), oracle_.index_id).version, 0u);
}

TEST_F(CounterMapTest, ResizingKeepsCountsOnlyAtTheSameSize) {
  NewIndexConfig config = NewConfig(name_, key_, stores_, 3, 8);
  Client client(config, QuietLogger());
  std::vector<uint32_t> ids = {0, 2, 2};
  (void)client.UpdateMap(ids);
  client.ResizeVocabulary(3);
  EXPECT_EQ(OracleCounts(StoredMap(stores_.index(), oracle_.index_id), key_), (std::vector<uint32_t>{1, 0, 2}));
  // A new length drops all counts, even those of centroids that exist in both sizes: {1, 0, 2}
  // becomes five zeros. Centroid 4 therefore starts at position 0 below.
  client.ResizeVocabulary(5);
  EXPECT_EQ(client.vocab_size(), 5);
  EXPECT_EQ(OracleCounts(StoredMap(stores_.index(), oracle_.index_id), key_), (std::vector<uint32_t>(5, 0)));
  std::vector<uint32_t> fifth = {4};
  EXPECT_EQ(client.UpdateMap(fifth), (std::vector<uint32_t>{0}));
  // An empty map cannot be stored; this fails at once, not after a hundred retries.
  try {
    client.ResizeVocabulary(0);
    FAIL() << "a vocabulary of 0 was stored";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Data size must be a multiple of the number of columns");
  }
  // The refused size is not taken: the client goes on with the vocabulary of the stored map.
  EXPECT_EQ(client.vocab_size(), 5);
  ItemBatch batch = MakeBatch("kept", 1, 2);
  client.AddItems(batch, {4});
  // Centroid 4 holds 2: one position from the update before the refused resize and one from this
  // item. A client that had taken the size 0 could not have placed the item there.
  EXPECT_EQ(OracleCounts(StoredMap(stores_.index(), oracle_.index_id), key_), (std::vector<uint32_t>{0, 0, 0, 0, 2}));
}

TEST_F(CounterMapTest, AFailedStoreIsRetriedAfterABackOff) {
  FaultInjectingKeystore faulty(stores_.index());
  // The wrapper is lent before the config and client are made from stores_, so that the client's
  // pushes pass through it.
  stores_.Lend(BackingStoreType::Index, faulty);
  NewIndexConfig config = NewConfig(name_, key_, stores_, 2, 8);
  LogCapture log(LogCapture::Install::None);
  Client client(config, log.logger());
  faulty.FailNthCall(KeystoreOperation::PushMap, 1, std::runtime_error("disk gone"));
  std::vector<uint32_t> ids = {1, 1};
  // The failed attempt uses up no positions: the retry gives 0 and 1 again, not 2 and 3, and only
  // the successful push raises the version.
  EXPECT_EQ(client.UpdateMap(ids), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(log.Count("Map update failed: disk gone. Retrying after "), 1u);
  EXPECT_EQ(StoredMap(stores_.index(), oracle_.index_id).version, 1u);
}

TEST_F(CounterMapTest, AZeroPrefixedMapRecordIsNotReadAsZeroCounts) {
  NewIndexConfig config = NewConfig(name_, key_, stores_, 2, 8);
  Client client(config, QuietLogger());
  std::vector<uint32_t> ids = {0, 0, 0};
  (void)client.UpdateMap(ids);
  MapAndVersion stored = StoredMap(stores_.index(), oracle_.index_id);
  std::fill(stored.map.data, stored.map.data + 16, 0);
  // Replaces the record under the map's key without passing a version. Read as zeros, it would
  // turn the count of 3 into 0 and positions 0 to 2 would be handed out a second time, so loading
  // has to throw.
  stores_.index().PushItem(oracle_.index_id, Client::kCounterMapKey, stored.map.data, stored.map.cols);
  try {
    client.LoadMap();
    FAIL() << "a zero-prefixed map was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Decryption failed for 1 items");
  }
}

// A reopened RocksDB index whose caches are loaded from a store at version 5: the cache
// holds the store's map and version, and the first compare-and-set succeeds.
TEST(CounterMapRocksDB, AReopenedIndexAtVersionFiveHandsOutPositionsOnTheFirstAttempt) {
  const std::string name = UniqueIndexName("reopen_v5");
  const OracleIndex oracle(name, CountingKey(9));
  ScratchDirectory directory;
  {
    StoreSet stores(Location::RocksDB, directory.str());
    NewIndexConfig config = NewConfig(name, CountingKey(9), stores, 2, 8);
    Client client(config, QuietLogger());
    // Five single updates bring the store to version 5 with 5 items in centroid 1. The enclosing
    // scope then destroys the client and its stores before the directory is opened again.
    for (int i = 0; i < 5; ++i) {
      std::vector<uint32_t> ids = {1};
      (void)client.UpdateMap(ids);
    }
  }
  StoreSet stores(Location::RocksDB, directory.str());
  stores.index().EnableCache();
  stores.index().ClearCacheForIndex(oracle.index_id);  // as in a process that never saw the index
  LogCapture log(LogCapture::Install::None);
  ExistingIndexConfig config = ExistingConfig(name, CountingKey(9), stores);
  Client client(config, log.logger());
  // Building the client from an existing config is what fills the cleared cache. The update below
  // depends on the version it finds there.
  ASSERT_TRUE(stores.index().cache_loaded_.load());
  EXPECT_EQ(StoredMap(*stores.index().cache_, oracle.index_id).version, 5u);
  std::vector<uint32_t> ids = {1, 0};
  EXPECT_EQ(client.UpdateMap(ids), (std::vector<uint32_t>{5, 0}));
  // A lost compare-and-set would still end in the right positions after a retry, so the log has to
  // show that neither a failure nor a second attempt took place.
  EXPECT_EQ(log.Count("Map update failed"), 0u);
  EXPECT_EQ(log.Count("Updating Map. Num retries: 1"), 0u);
  EXPECT_EQ(StoredMap(stores.index(), oracle.index_id).version, 6u);
  EXPECT_EQ(StoredMap(*stores.index().cache_, oracle.index_id).version, 6u);
}

// Another client (another process, here one with its caches detached) stores the map
// while this client's cache still holds an older version: positions continue after the
// other client's, and the cache is brought to the store's exact version.
TEST(CounterMapRocksDB, TheStoreDecidesPositionsWhenTheCacheIsBehind) {
  const std::string name = UniqueIndexName("stale_cache");
  const OracleIndex oracle(name, CountingKey(4));
  ScratchDirectory directory;
  StoreSet ours(Location::RocksDB, directory.str());
  NewIndexConfig config = NewConfig(name, CountingKey(4), ours, 1, 8);
  Client client(config, QuietLogger());
  std::vector<uint32_t> first = {0};
  EXPECT_EQ(client.UpdateMap(first), (std::vector<uint32_t>{0}));

  StoreSet theirs(Location::RocksDB, directory.str());
  ExistingIndexConfig existing = ExistingConfig(name, CountingKey(4), theirs);
  Client other(existing, QuietLogger());
  // Detached after the other client has been built, so its three updates raise the store from
  // version 1 to 4 and leave our cache at 1. The two assertions below confirm this gap before the
  // real check.
  theirs.DetachCaches();
  for (int i = 0; i < 3; ++i) {
    std::vector<uint32_t> ids = {0};
    (void)other.UpdateMap(ids);
  }
  ASSERT_EQ(StoredMap(*ours.index().cache_, oracle.index_id).version, 1u);
  ASSERT_EQ(StoredMap(ours.index(), oracle.index_id).version, 4u);

  std::vector<uint32_t> next = {0, 0};
  // The store counts 1 + 3 = 4 items, so the next positions are 4 and 5. Counting from the cached
  // map would give 1 and 2, which the other client already holds.
  EXPECT_EQ(client.UpdateMap(next), (std::vector<uint32_t>{4, 5}));
  EXPECT_EQ(StoredMap(*ours.index().cache_, oracle.index_id).version, 5u);
  client.LoadMap();  // reads the loaded cache
  // The count of 6 comes from the cache, which shows that the update brought over the counts along
  // with the version.
  EXPECT_EQ(client.get_counter_map(), (std::vector<uint32_t>{6}));
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
