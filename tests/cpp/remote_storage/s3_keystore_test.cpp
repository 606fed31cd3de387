// The S3 store against moto: the store contract (directly, and with batch reads served by a
// RAM cache filled by the whole-index download), then what is the S3 store's own: slabs,
// tombstones, failures halfway through a batch, deletion and listing.
#include "remote_storage/s3_keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "fault_injecting_s3_client.h"
#include "remote_storage/remote_store_kinds.h"
#include "remote_storage/s3_index_listing.h"
#include "remote_storage/s3_object_names.h"
#include "remote_storage/s3_slabs.h"
#include "remote_storage/s3_tombstones.h"
#include "s3_test_support.h"
#include "storage/keystore_contract.h"
#include "storage/thread_safe_memory_keystore.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::DecodeTombstones;
using internal::backing_store::MakeS3HttpClient;
using internal::backing_store::MapAndVersion;
using internal::backing_store::S3Config;
using internal::backing_store::S3Keystore;
using internal::backing_store::S3ObjectNames;
using internal::backing_store::ScopedS3ClientMaker;
using internal::backing_store::TombstoneSet;
using internal::backing_store::UnpackVariableSlab;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;
using zelvor::test_support::LogCapture;
using zelvor::test_support::ThrownMessage;
using Bytes = std::vector<uint8_t>;

// While it lives, every S3 client a store makes is a real one wrapped in a fault injector;
// `client` is the last one made.
struct InjectedFaults {
  // Empty until a store first asks for a client, and replaced whenever another one is made. A test
  // that opens further stores must copy the pointer first if it wants to go on steering the
  // earlier client.
  std::shared_ptr<FaultInjectingS3Client> client;
  // The lambda captures this, so the struct must not be copied or moved. Declared after client,
  // the maker is destroyed before it and so never writes to a dead member.
  ScopedS3ClientMaker maker{[this](const S3Config& config) {
    client = std::make_shared<FaultInjectingS3Client>(MakeS3HttpClient(config));
    return client;
  }};
};

// Goes through the factory and not the S3Keystore constructor, so the remote kinds are registered
// before the store is requested. The cast then confirms that the factory really chose the S3 store
// for this location.
std::unique_ptr<Keystore> MakeContractStore(BackingStoreType role) {
  DBConfig config(Location::S3, std::nullopt, S3Address(ProcessPrefix("contract")));
  RegisterRemoteStoreKinds();
  std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, role);
  EXPECT_NE(dynamic_cast<S3Keystore*>(store.get()), nullptr);
  return store;
}

// An S3 store whose batch reads, key lists and counts are answered by the RAM cache of its
// role, loaded afresh by the whole-index download before each of them; everything else goes
// to the store through its write-through wrappers.
class ReadsThroughWholeIndexLoad final : public Keystore {
 public:
  // The cache has to be on before the first read, because Loaded() fills it and the count and key
  // list are taken straight from it.
  explicit ReadsThroughWholeIndexLoad(std::unique_ptr<Keystore> store) : store_(std::move(store)) {
    store_->EnableCache();
  }

  void BatchPushItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                          const Array2D<unsigned char>& values) override {
    // Calls the public method, not the Impl, so that the wrapped store's own cache handling takes
    // part in the write. The other forwarding writes with an Impl counterpart do the same.
    store_->BatchPushItems(index, keys, values);
  }
  void BatchPushVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys,
                             const std::vector<Bytes>& values) override {
    store_->BatchPushVariable(index, keys, values);
  }
  void PushItem(const uint64_t& index, const uint64_t& key, const uint8_t* data, size_t length) override {
    store_->PushItem(index, key, data, length);
  }
  bool PushMapImpl(const uint64_t& index, const uint64_t& map_key, const uint8_t* data, size_t length,
                   const uint64_t& version_key, const uint64_t& expected) override {
    return store_->PushMap(index, map_key, data, length, version_key, expected);
  }
  void BatchDeleteItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    store_->BatchDeleteItems(index, keys);
  }
  void DeleteItem(const uint64_t& index, const uint64_t& key) override { store_->DeleteItem(index, key); }
  Array2D<unsigned char> GetItem(const uint64_t& index, const uint64_t& key) override {
    return store_->GetItem(index, key);
  }
  MapAndVersion GetMapImpl(const uint64_t& index, const uint64_t& map_key, const uint64_t& version_key) override {
    return store_->GetMap(index, map_key, version_key);
  }
  Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    return Loaded(index).BatchGetItems(index, keys);
  }
  std::vector<Bytes> BatchGetVariableImpl(const uint64_t& index, const std::vector<uint64_t>& keys) override {
    return Loaded(index).BatchGetVariable(index, keys);
  }
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) override {
    store_->PushConfigItem(name, data, length);
  }
  Array2D<unsigned char> LoadConfigItem(const std::string& name) override { return store_->LoadConfigItem(name); }
  bool ConfigItemExists(const std::string& name) override { return store_->ConfigItemExists(name); }
  void DeleteConfigItem(const std::string& name) override { store_->DeleteConfigItem(name); }
  void DeleteIndexImpl(const uint64_t& index) override { store_->DeleteIndex(index); }
  // Asks the cache object itself, so the number is what the download put there and not what the
  // store would count in the bucket.
  size_t GetTotalSize(const uint64_t& index) override { return Loaded(index).GetCache()->GetTotalSize(index); }
  std::vector<uint64_t> GetAllKeys(const uint64_t& index) override {
    return Loaded(index).GetCache()->GetAllKeys(index);
  }
  void SetValueSizeImpl(const uint64_t& index, size_t size) override { store_->SetValueSize(index, size); }
  size_t GetValueSizeImpl(const uint64_t& index) const override { return store_->GetValueSize(index); }
  Location GetLocation() const override { return store_->GetLocation(); }
  BackingStoreType GetBackingStoreType() const override { return store_->GetBackingStoreType(); }

 private:
  // Gives back the wrapped store with its cache freshly filled for one index. A failed expectation
  // marks the test as failed but does not stop it, so the caller still gets a usable reference.
  Keystore& Loaded(const uint64_t& index) {
    // Clearing first matters: entries left by earlier write-through pushes could otherwise answer
    // the read and hide something the download had missed.
    store_->ClearCacheForIndex(index);
    store_->EagerLoadCache(index);
    EXPECT_TRUE(store_->IsCacheLoaded());
    return *store_;
  }

  std::unique_ptr<Keystore> store_;
};

// Tells the shared contract where this store departs from its defaults. For example,
// batch_reads_see_single_items is false because PushItem writes an object of its own, outside the
// slabs that batch reads download.
KeystoreDifferences S3Differences() {
  KeystoreDifferences differences;
  differences.map_entries_are_items = false;
  differences.checks_row_width = false;
  differences.stores_empty_variable_values = true;
  differences.batch_reads_see_single_items = false;
  return differences;
}

// Runs the same contract twice, once on the bare store and once through the reloading wrapper,
// with the same differences, so both read paths are held to the same results. The folder argument
// is left unnamed because neither variant keeps its data there.
INSTANTIATE_TEST_SUITE_P(
    S3, KeystoreContractTest,
    testing::Values(KeystoreContractParam{"S3", Location::S3,
                                          [](BackingStoreType role, const std::filesystem::path&) {
                                            return MakeContractStore(role);
                                          },
                                          S3Differences()},
                    KeystoreContractParam{"S3ThroughRamCache", Location::S3,
                                          [](BackingStoreType role, const std::filesystem::path&) {
                                            return std::unique_ptr<Keystore>(
                                                new ReadsThroughWholeIndexLoad(MakeContractStore(role)));
                                          },
                                          S3Differences()}),
    ContractParamName);

// Six bytes that depend on the key, then the version, seven in all. The last byte tells two pushes
// of one key apart, and SlabsThatCannotBeReadFailTheRead counts on the length of seven.
Bytes Value(uint64_t key, uint8_t version) {
  Bytes bytes = PatternBytes(key, 6);
  bytes.push_back(version);
  return bytes;
}

// Gives every key the same version, in the order of the keys, so the result can be compared
// directly with a batch read of those keys.
std::vector<Bytes> Values(const std::vector<uint64_t>& keys, uint8_t version) {
  std::vector<Bytes> values;
  for (uint64_t key : keys) values.push_back(Value(key, version));
  return values;
}

// Takes a copy so the caller's order survives. It is used where the order of slabs or of listed
// keys is not part of what a test checks.
std::vector<uint64_t> Sorted(std::vector<uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Fixture whose tests each work under a prefix made from their own name. Stores come from Open(),
// while SlabKeys, StoredTombstones and PutRaw reach the raw objects through a separate inspection
// client, so a test can check what was stored without relying on the store's own reads.
class S3KeystoreTest : public testing::Test {
 protected:
  static constexpr uint64_t kIndex = 7;
  static constexpr BackingStoreType kRole = BackingStoreType::Vectors;

  void SetUp() override {
    SKIP_WITHOUT_SERVICE(kS3);
    prefix_ = ProcessPrefix(testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // A new store object on the test's prefix; with an `endpoint_suffix`, under a shared-client
  // key of its own (for a client made by a ScopedS3ClientMaker).
  std::unique_ptr<S3Keystore> Open(BackingStoreType role = kRole, const std::string& endpoint_suffix = "") {
    DBConfig config(Location::S3, std::nullopt, S3Address(prefix_, endpoint_suffix));
    return std::make_unique<S3Keystore>(config, role);
  }

  // Names depend on the role as well as the prefix. A test that opens its store with another role
  // must pass the same role here, or it looks in the wrong place.
  S3ObjectNames Names(BackingStoreType role = kRole) const { return S3ObjectNames(prefix_, role); }

  // The keys of each slab of the index, in name order.
  std::vector<std::vector<uint64_t>> SlabKeys(uint64_t index = kIndex) const {
    // The slab names are built with the default role, so this helper suits stores opened with
    // kRole.
    const std::shared_ptr<S3Client> client = InspectionClient();
    std::vector<std::vector<uint64_t>> slabs;
    for (const std::string& name : ObjectsUnder(Names().SlabPrefix(index))) {
      const std::string body = client->GetObject(name).body;
      std::vector<uint64_t> keys;
      std::vector<Bytes> values;
      UnpackVariableSlab(Bytes(body.begin(), body.end()), keys, values);
      slabs.push_back(keys);
    }
    return slabs;
  }

  // The tombstone object's keys; nothing when there is no object.
  std::optional<TombstoneSet> StoredTombstones(uint64_t index = kIndex, BackingStoreType role = kRole) const {
    const S3Reply reply = InspectionClient()->GetObject(Names(role).TombstoneKey(index));
    // A missing object and an empty set are different results. Tests expect nullopt before the
    // first delete, but a present, empty set once pushes have undone all the deletes.
    if (reply.status == 404) return std::nullopt;
    return DecodeTombstones(Bytes(reply.body.begin(), reply.body.end()));
  }

  // Plants an object without going through a store, which is how the tests create malformed maps
  // and slabs. A failed assertion here returns from this helper only; the calling test carries on.
  void PutRaw(const std::string& name, const Bytes& bytes) const {
    const S3Reply reply =
        InspectionClient()->PutObject(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    ASSERT_TRUE(reply.ok()) << reply.error;
  }

  std::string prefix_;
};

TEST_F(S3KeystoreTest, ConstructionChecksTheAddressAndTheBucket) {
  LogCapture log;
  EXPECT_EQ(Open()->GetLocation(), Location::S3);
  EXPECT_TRUE(log.Contains("INFO", "S3Keystore initialized for bucket: zelvor-test"));

  DBConfig without(Location::S3, std::nullopt, std::nullopt);
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { S3Keystore store(without, kRole); }),
            "S3 connection string is required but not provided");
  DBConfig ftp(Location::S3, std::nullopt, "ftp://zelvor-test");
  const std::string scheme = "Invalid S3 connection string: must start with 's3://' or 'https://'";
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([&] { S3Keystore store(ftp, kRole); }), scheme);
  EXPECT_TRUE(log.Contains("CRITICAL", "Failed to parse S3 connection string: " + scheme));

  // "zelvor-test/" answers the bucket's own check in path style, but would put every object
  // under a key beginning with "/", where no listing of the prefix finds it.
  for (const std::string bucket : {"zelvor-no-such-bucket", "zelvor-test/", "zelvor-test/sub"}) {
    // Only the first occurrence of the bucket name is swapped. The rest of the address stays that
    // of a working store, so the bucket alone can cause the failure.
    std::string address = S3Address(prefix_);
    address.replace(address.find(kS3Bucket), std::string(kS3Bucket).size(), bucket);
    DBConfig config(Location::S3, std::nullopt, address);
    const std::string text = ThrownMessage<std::runtime_error>([&] { S3Keystore store(config, kRole); });
    // rfind with position 0 is a starts-with test. The part after the colon depends on the
    // service's reply and is left open, but the log must hold the very text that was thrown.
    EXPECT_EQ(text.rfind("S3 connection check failed for bucket '" + bucket + "': ", 0), 0u) << text;
    EXPECT_TRUE(log.Contains("CRITICAL", text));
  }
}

TEST_F(S3KeystoreTest, BatchesBecomeSlabsOfAThousandDistinctKeys) {
  auto store = Open();
  std::vector<uint64_t> keys;
  // Distinct keys with gaps between them: 3, 7922, 15841 and so on. Nothing can pass by treating a
  // key as a position.
  for (uint64_t k = 0; k < 2500; ++k) keys.push_back(k * 7919 + 3);
  store->BatchPushVariableImpl(kIndex, keys, Values(keys, 1));

  std::vector<std::vector<uint64_t>> slabs = SlabKeys();
  std::vector<size_t> sizes;
  std::vector<uint64_t> stored;
  for (const auto& slab : slabs) {
    sizes.push_back(slab.size());
    stored.insert(stored.end(), slab.begin(), slab.end());
  }
  // Slabs are listed by name, which need not follow the order they were filled, so sizes are
  // compared sorted: 2500 keys make two slabs of 1000 and one of 500.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 1000, 1000}));
  EXPECT_EQ(Sorted(stored), Sorted(keys));
  EXPECT_EQ(store->BatchGetVariableImpl(kIndex, keys), Values(keys, 1));
  EXPECT_EQ(store->GetTotalSize(kIndex), 2500u);

  // A key given three times is stored once, with its last value.
  LogCapture log;
  store->BatchPushVariableImpl(kIndex + 1, {5, 5, 5}, {Value(5, 1), Value(5, 2), Value(5, 3)});
  EXPECT_TRUE(log.Contains("INFO", "Pushing 1 unique items in 1 slabs to S3 (from 3 total)"));
  EXPECT_EQ(SlabKeys(kIndex + 1), (std::vector<std::vector<uint64_t>>{{5}}));
  // A read answers position by position, so asking for key 5 twice returns its value twice even
  // though it is stored once.
  EXPECT_EQ(store->BatchGetVariableImpl(kIndex + 1, {5, 5}), (std::vector<Bytes>{Value(5, 3), Value(5, 3)}));
}

TEST_F(S3KeystoreTest, LaterPushesWinAndDeletedKeysComeBack) {
  {
    auto store = Open();
    store->BatchPushVariableImpl(kIndex, {1, 2, 3}, Values({1, 2, 3}, 1));
    // Key 2 now lies in two slabs, one holding 1, 2 and 3 and one holding 2 alone. The checks
    // below need the later slab to win and the total to be 3, not 4.
    store->BatchPushVariableImpl(kIndex, {2}, {Value(2, 2)});
  }
  auto store = Open();  // a fresh object downloads everything again
  EXPECT_EQ(store->BatchGetVariableImpl(kIndex, {2})[0], Value(2, 2));
  EXPECT_EQ(Sorted(store->GetAllKeys(kIndex)), (std::vector<uint64_t>{1, 2, 3}));  // each once
  EXPECT_EQ(store->GetTotalSize(kIndex), 3u);
  // Pushing keys that were never deleted writes no tombstone object at all.
  EXPECT_FALSE(StoredTombstones());

  // Deleting leaves the slabs alone and records the keys as tombstones. The batch read must then
  // give empty values in the places of 1 and 3 without shifting key 2.
  store->BatchDeleteItemsImpl(kIndex, {1, 3});
  EXPECT_EQ(StoredTombstones(), (TombstoneSet{1, 3}));
  EXPECT_EQ(store->BatchGetVariableImpl(kIndex, {1, 2, 3}), (std::vector<Bytes>{{}, Value(2, 2), {}}));
  EXPECT_TRUE(store->GetItem(kIndex, 3).empty());
  EXPECT_EQ(store->GetAllKeys(kIndex), (std::vector<uint64_t>{2}));

  store->BatchPushVariableImpl(kIndex, {1}, {Value(1, 3)});
  // Pushing a deleted key takes only that key out of the set: {1, 3} becomes {3}, and the next
  // push leaves it empty.
  EXPECT_EQ(StoredTombstones(), (TombstoneSet{3}));
  store->BatchPushVariableImpl(kIndex, {3}, {Value(3, 3)});
  EXPECT_EQ(StoredTombstones(), TombstoneSet{});  // an empty set, kept for the next compare-and-set
  auto fresh = Open();
  EXPECT_EQ(fresh->BatchGetVariableImpl(kIndex, {1, 2, 3}), (std::vector<Bytes>{Value(1, 3), Value(2, 2), Value(3, 3)}));

  // A single item is its own object: GetItem finds it, batch reads do not.
  const Bytes single = Value(9, 9);
  store->PushItem(kIndex, 9, single.data(), single.size());
  EXPECT_EQ(RowBytes(store->GetItem(kIndex, 9), 0), single);
  EXPECT_TRUE(store->BatchGetVariableImpl(kIndex, {9})[0].empty());
  store->DeleteItem(kIndex, 9);
  EXPECT_TRUE(store->GetItem(kIndex, 9).empty());
  // DeleteItem removes the single object itself, so nothing is left under the data prefix.
  EXPECT_TRUE(ObjectsUnder(Names().DataPrefix(kIndex)).empty());
}

TEST_F(S3KeystoreTest, TombstonesAreKeptPerIndex) {
  auto store = Open();
  for (uint64_t index : {kIndex, kIndex + 1}) store->BatchPushVariableImpl(index, {1, 2}, Values({1, 2}, 1));
  // Both indexes hold the same keys, and a different one is deleted in each. A set shared between
  // indexes would hide both keys in both.
  store->BatchDeleteItemsImpl(kIndex, {1});
  store->BatchDeleteItemsImpl(kIndex + 1, {2});
  EXPECT_EQ(StoredTombstones(kIndex), TombstoneSet{1});
  EXPECT_EQ(StoredTombstones(kIndex + 1), TombstoneSet{2});
  const std::unique_ptr<S3Keystore> fresh = Open();
  // The store that made the deletes could answer from memory; the fresh one has to find the same
  // answer in the bucket.
  for (S3Keystore* reader : {store.get(), fresh.get()}) {
    EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{{}, Value(2, 1)}));
    EXPECT_EQ(reader->BatchGetVariableImpl(kIndex + 1, {1, 2}), (std::vector<Bytes>{Value(1, 1), {}}));
  }
}

TEST_F(S3KeystoreTest, ObjectsWithStaleTombstonesNeverUndoEachOther) {
  auto first = Open(), second = Open();
  first->BatchPushVariableImpl(kIndex, {1, 2}, Values({1, 2}, 1));
  // This read is what makes the second object's view go stale. Without it, that object would first
  // load the tombstones later and the race would not be exercised.
  ASSERT_EQ(second->GetAllKeys(kIndex).size(), 2u);  // both have read the (empty) tombstones

  // The second deletes 1; the first, unaware, pushes 1 again: the push must win.
  second->BatchDeleteItemsImpl(kIndex, {1});
  // The first object knows of no tombstone for 1, so the push must consult the stored set. Going
  // by its own view, it would leave 1 in the set and the new value would stay hidden.
  first->BatchPushVariableImpl(kIndex, {1}, {Value(1, 2)});
  EXPECT_EQ(StoredTombstones(), TombstoneSet{});
  // The first deletes 2; the second, unaware, pushes 2 again and then deletes it once more:
  // it believes 2 is deleted already, yet its delete must still be written.
  first->BatchDeleteItemsImpl(kIndex, {2});
  second->BatchPushVariableImpl(kIndex, {2}, {Value(2, 2)});
  EXPECT_EQ(StoredTombstones(), TombstoneSet{});
  first->BatchDeleteItemsImpl(kIndex, {2});
  EXPECT_EQ(StoredTombstones(), TombstoneSet{2});
  EXPECT_EQ(Open()->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{Value(1, 2), {}}));
}

// Deletes and pushes made through another store object (another process, say) after this one
// read the tombstones are seen by its next read: a deleted item never comes back.
TEST_F(S3KeystoreTest, ReadsSeeTombstonesChangedElsewhere) {
  auto reader = Open(), writer = Open();
  writer->BatchPushVariableImpl(kIndex, {1, 2}, Values({1, 2}, 1));
  // Gives the reader a view of the tombstones from before the delete, so the later checks show
  // that it looks again.
  ASSERT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), Values({1, 2}, 1));

  writer->BatchDeleteItemsImpl(kIndex, {1});
  EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{{}, Value(2, 1)}));
  EXPECT_EQ(reader->GetAllKeys(kIndex), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(reader->GetItem(kIndex, 1).empty());
  // The whole-index load is a separate read path and must apply the changed tombstones too, since
  // the slab still contains key 1.
  reader->EnableCache();
  reader->EagerLoadCache(kIndex);
  EXPECT_EQ(reader->GetCache()->GetAllKeys(kIndex), (std::vector<uint64_t>{2}));
  // Without this, the following reads could be answered from this object's RAM, which the writer's
  // pushes do not reach.
  reader->DisableCache();

  writer->BatchPushVariableImpl(kIndex, {1}, {Value(1, 2)});
  EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{Value(1, 2), Value(2, 1)}));
  // The reader's own delete, undone by a push elsewhere.
  reader->BatchDeleteItemsImpl(kIndex, {2});
  writer->BatchPushVariableImpl(kIndex, {2}, {Value(2, 2)});
  EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{Value(1, 2), Value(2, 2)}));
}

// These variables carry the parent's prefix and the version to push into the child process. The
// presence of the prefix also tells a process that it is the child.
constexpr const char* kChildPrefix = "ZELVOR_TEST_S3_CHILD_PREFIX";
constexpr const char* kChildVersion = "ZELVOR_TEST_S3_CHILD_VERSION";

// Run by KeyPushedInTurnByTwoProcessesKeepsTheLastValue, in a process of its own.
TEST_F(S3KeystoreTest, ChildPushesKeyOne) {
  const char* prefix = std::getenv(kChildPrefix);
  if (prefix == nullptr) GTEST_SKIP() << "runs only as a child of KeyPushedInTurnByTwoProcessesKeepsTheLastValue";
  // SetUp chose a prefix for this test in this process. Replacing it with the parent's makes both
  // processes work on the same index.
  prefix_ = prefix;
  Open()->BatchPushVariableImpl(kIndex, {1}, {Value(1, static_cast<uint8_t>(std::atoi(std::getenv(kChildVersion))))});
}

// Two processes push one key in turn, each push well within a second of the last: every read
// sees the value pushed last, whichever process wrote it.
TEST_F(S3KeystoreTest, KeyPushedInTurnByTwoProcessesKeepsTheLastValue) {
  // Keeps a process started as a child from starting children of its own.
  if (std::getenv(kChildPrefix) != nullptr) GTEST_SKIP() << "already a child";
  auto store = Open();
  uint8_t version = 0;
  for (int round = 0; round < 3; ++round) {
    // The parent pushes versions 1, 3 and 5 and the child 2, 4 and 6, so each read has exactly one
    // right answer and an older value is recognised at once.
    ++version;
    store->BatchPushVariableImpl(kIndex, {1}, {Value(1, version)});
    EXPECT_EQ(store->BatchGetVariableImpl(kIndex, {1})[0], Value(1, version)) << "this process, round " << round;
    ++version;
    const pid_t child = zelvor::test_support::StartTestInChild(
        "S3KeystoreTest.ChildPushesKeyOne",
        {std::string(kChildPrefix) + "=" + prefix_, std::string(kChildVersion) + "=" + std::to_string(version)});
    ASSERT_NE(child, -1);
    // An empty string from WaitForChild is the expected success result. Stopping here keeps a
    // failed child from showing up as a wrong value in the next check.
    ASSERT_EQ(zelvor::test_support::WaitForChild(child), "");
    EXPECT_EQ(store->BatchGetVariableImpl(kIndex, {1})[0], Value(1, version)) << "the other process, round " << round;
  }
}

TEST_F(S3KeystoreTest, ShortMapObjectsAndEmptyConfigItems) {
  auto store = Open(BackingStoreType::Index);
  const uint64_t map_key = ~0ULL;
  // Seven bytes, one short of the eight that hold the version. Reading and pushing must both
  // refuse it, since a push has to read the stored version before comparing it.
  PutRaw(Names(BackingStoreType::Index).MapKey(kIndex, map_key), {1, 0, 0, 0, 0, 0, 0});
  const Bytes data = {1, 2};
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->GetMapImpl(kIndex, map_key, 0); }),
            "Map data too small to contain version");
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->PushMapImpl(kIndex, map_key, data.data(), 2, 0, 1); }),
            "Map data too small to contain version");
  // Eight bytes, lowest first, make version 4 with an empty map behind it, which is valid. A push
  // expecting 4 therefore succeeds and moves the version to 5.
  PutRaw(Names(BackingStoreType::Index).MapKey(kIndex, map_key), {4, 0, 0, 0, 0, 0, 0, 0});
  const MapAndVersion version_only = store->GetMapImpl(kIndex, map_key, 0);
  EXPECT_EQ(version_only.version, 4u);
  EXPECT_TRUE(version_only.map.empty());
  EXPECT_TRUE(store->PushMapImpl(kIndex, map_key, data.data(), data.size(), 0, 4));
  EXPECT_EQ(store->GetMapImpl(kIndex, map_key, 0).version, 5u);

  PutRaw(Names().ConfigKey("empty.zei"), {});
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->LoadConfigItem("empty.zei"); }), "Config item not found");
}

TEST_F(S3KeystoreTest, FailedSlabUploadsAreReportedAfterAllWereTried) {
  // Has to exist before the store is opened, because that is when the store asks for its client.
  InjectedFaults faults;
  // The suffix gives this store a shared-client key of its own. With the plain address it could be
  // handed a client made earlier, and the injector would have no effect on it.
  auto store = Open(kRole, "/");
  store->BatchPushVariableImpl(kIndex, {1}, {Value(1, 1)});
  // Leaves key 1 in a slab and in the tombstones, so the failed batch below has a deleted key that
  // it must not bring back.
  store->BatchDeleteItemsImpl(kIndex, {1});

  std::vector<uint64_t> keys;
  for (uint64_t k = 1; k <= 10'000; ++k) keys.push_back(k);
  faults.client->FailPuts("/slab/", 3);
  const int puts_before = faults.client->PutsAttempted();
  const std::string text = ThrownMessage<std::runtime_error>([&] { store->BatchPushVariableImpl(kIndex, keys, Values(keys, 2)); });
  EXPECT_EQ(text.rfind("Failed to upload slabs: Failed to put object conditionally " + Names().SlabPrefix(kIndex), 0), 0u)
      << text;
  EXPECT_TRUE(text.ends_with(": InternalError: injected put failure (HTTP 500)")) << text;
  // The 10,000 keys make ten slabs, and all ten are tried although three fail. Stopping at the
  // first failure would give a smaller count.
  EXPECT_EQ(faults.client->PutsAttempted() - puts_before, 10);
  // One slab from the first push plus the seven of ten that got through. Those seven stay in the
  // bucket; nothing is rolled back.
  EXPECT_EQ(SlabKeys().size(), 1u + 7u);
  // The batch did not complete: its keys stay deleted where they were.
  EXPECT_EQ(StoredTombstones(), TombstoneSet{1});
  EXPECT_TRUE(store->BatchGetVariableImpl(kIndex, {1})[0].empty());
}

TEST_F(S3KeystoreTest, SlabsThatCannotBeReadFailTheRead) {
  InjectedFaults faults;
  auto store = Open(kRole, "/");
  store->BatchPushVariableImpl(kIndex, {1, 2}, Values({1, 2}, 1));
  const std::string slab = ObjectsUnder(Names().SlabPrefix(kIndex)).at(0);

  // With false the reply lacks a usable size, and with true it is one byte short, as the expected
  // messages show. In both cases the read must throw and not treat the items as absent.
  faults.client->SpoilGets("/slab/", false);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->BatchGetVariableImpl(kIndex, {1}); }),
            "Failed to download slabs: Failed to determine object size for key: " + slab);
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->GetAllKeys(kIndex); }),
            "Failed to get slabs: Failed to determine object size for key: " + slab);
  faults.client->SpoilGets("/slab/", true);
  // Four bytes for the slab, twelve for each of its two items and seven for each value: 4 + 24 +
  // 14 = 42. The message must therefore report 42 expected and 41 received.
  const size_t size = 4 + 2 * 12 + 2 * 7;
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { (void)store->BatchGetItemsImpl(kIndex, {1}); }),
            "Failed to download slabs: Partial read for key: " + slab + " (expected " + std::to_string(size) +
                " bytes, got " + std::to_string(size - 1) + ")");
  faults.client->SpoilGets("", false);

  // A malformed slab fails the whole-index load, and the cache keeps nothing of the index.
  PutRaw(Names().SlabKey(kIndex, ~0ULL), {1, 0, 0});
  store->EnableCache();
  // The planted slab has three bytes, fewer than the four-byte header. The index also holds a good
  // slab with two items, so the total of 0 below shows that no partial load is kept.
  EXPECT_EQ(ThrownMessage<std::runtime_error>([&] { store->EagerLoadCache(kIndex); }),
            "Invalid variable slab data: too small for header");
  EXPECT_FALSE(store->IsCacheLoaded());
  EXPECT_EQ(store->GetCache()->GetTotalSize(kIndex), 0u);
  store->DisableCache();
}

// Tells three answers apart: true for a stored item, false for one that is absent, and an
// exception when the service answers the look-up with a 503.
TEST_F(S3KeystoreTest, AConfigItemWhoseExistenceCannotBeToldIsAnError) {
  InjectedFaults faults;
  auto store = Open(BackingStoreType::Config, "/");
  const Bytes data = {7};
  store->PushConfigItem("there.zei", data.data(), data.size());
  EXPECT_TRUE(store->ConfigItemExists("there.zei"));
  EXPECT_FALSE(store->ConfigItemExists("absent.zei"));
  // Taken for "absent", a failed look-up would let an existing index be created over.
  faults.client->FailHeads(".zei");
  const std::string text = ThrownMessage<std::runtime_error>([&] { (void)store->ConfigItemExists("there.zei"); });
  EXPECT_TRUE(text.ends_with(": ServiceUnavailable: injected head failure (HTTP 503)")) << text;
}

TEST_F(S3KeystoreTest, DeleteIndexLeavesNothingOfTheKeySpace) {
  auto store = Open(BackingStoreType::Index);
  std::vector<uint64_t> keys;
  for (uint64_t k = 0; k < 2500; ++k) keys.push_back(k);
  for (uint64_t index : {kIndex, kIndex + 1}) store->BatchPushVariableImpl(index, keys, Values(keys, 1));
  const Bytes bytes = Value(1, 1);
  // Expecting version 0 means that no map exists yet. With the item pushed next and the deletes by
  // the other store, the index then has objects of each kind the deletion must remove: slabs, a
  // map, a single item and tombstones.
  ASSERT_TRUE(store->PushMapImpl(kIndex, ~0ULL, bytes.data(), bytes.size(), 0, 0));
  store->PushItem(kIndex, 1, bytes.data(), bytes.size());
  // Another store object of the index holds the tombstones the deletion removes.
  auto other = Open(BackingStoreType::Index);
  // Also leaves the other object remembering the set {5, 6}, which the last check of this test
  // relies on.
  other->BatchDeleteItemsImpl(kIndex, {5, 6});
  store->PushConfigItem("kept.zvs", bytes.data(), bytes.size());
  const S3ObjectNames names = Names(BackingStoreType::Index);
  // Counted before the deletion, so the neighbouring index can be shown to have lost nothing.
  const size_t other_index_objects = ObjectsUnder(names.SlabPrefix(kIndex + 1)).size();

  store->DeleteIndexImpl(kIndex);
  // The tombstone entry is a full object name used as a prefix, which lets one loop check all four
  // kinds.
  for (const std::string& prefix : {names.SlabPrefix(kIndex), names.MapPrefix(kIndex), names.DataPrefix(kIndex),
                                    names.TombstoneKey(kIndex)}) {
    EXPECT_TRUE(ObjectsUnder(prefix).empty()) << prefix;
  }
  EXPECT_EQ(ObjectsUnder(names.SlabPrefix(kIndex + 1)).size(), other_index_objects);
  EXPECT_TRUE(store->ConfigItemExists("kept.zvs"));

  // The same key space begins again from nothing: no old item, tombstone or map shows.
  store->BatchPushVariableImpl(kIndex, {5}, {Value(5, 2)});
  // Of the 2500 old keys only the newly pushed one may show; a surviving slab would bring the
  // others back.
  EXPECT_EQ(store->GetAllKeys(kIndex), (std::vector<uint64_t>{5}));
  EXPECT_EQ(store->BatchGetVariableImpl(kIndex, {5})[0], Value(5, 2));
  EXPECT_TRUE(store->GetItem(kIndex, 1).empty());
  EXPECT_EQ(store->GetMapImpl(kIndex, ~0ULL, 0).version, 0u);
  // The other object's next delete starts from the new, empty set, not from its old one.
  other->BatchDeleteItemsImpl(kIndex, {7});
  // Had the other object written from its remembered set, the result would be {5, 6, 7} and key 5,
  // just pushed again, would vanish.
  EXPECT_EQ(StoredTombstones(kIndex, BackingStoreType::Index), TombstoneSet{7});
}

TEST_F(S3KeystoreTest, DeleteIndexThatLeavesObjectsThrowsAfterTryingEverything) {
  InjectedFaults faults;
  auto store = Open(kRole, "/");
  store->BatchPushVariableImpl(kIndex, {1, 2}, Values({1, 2}, 1));
  store->BatchDeleteItemsImpl(kIndex, {2});
  // A copy, because faults.client would point elsewhere if a store opened later made a client of
  // its own. This injector must still be within reach when deletes are allowed again.
  const std::shared_ptr<FaultInjectingS3Client> injector = faults.client;  // the store's
  injector->FailBulkDeletes();
  const std::string text = ThrownMessage<std::runtime_error>([&] { store->DeleteIndexImpl(kIndex); });
  // One failed step and one remaining object: both items went into a single slab, and the
  // tombstones kept back on purpose are not counted as a failure.
  EXPECT_EQ(text, "Failed to delete index data from S3 (1 failed steps): 1 objects under " + Names().SlabPrefix(kIndex) +
                      " remain: SlowDown: injected delete failure (HTTP 503)");
  EXPECT_EQ(ObjectsUnder(Names().SlabPrefix(kIndex)).size(), 1u);
  // The slab that remains still holds the deleted item: its tombstone stays, or the item
  // would come back to every reader of the half-deleted index.
  EXPECT_EQ(StoredTombstones(), TombstoneSet{2});
  const std::unique_ptr<S3Keystore> fresh = Open();
  // The store that attempted the deletion and one that knows nothing of it must agree that 1 is
  // still there and 2 is not.
  for (S3Keystore* reader : {store.get(), fresh.get()}) {
    EXPECT_EQ(reader->BatchGetVariableImpl(kIndex, {1, 2}), (std::vector<Bytes>{Value(1, 1), {}}));
    EXPECT_EQ(reader->GetAllKeys(kIndex), (std::vector<uint64_t>{1}));
  }

  // Deleting again once the service takes deletes leaves nothing.
  injector->FailBulkDeletes(false);
  store->DeleteIndexImpl(kIndex);
  // Looks under the whole prefix, so the retry must have removed the tombstone object as well as
  // the slab.
  EXPECT_TRUE(ObjectsUnder(prefix_).empty());
}

TEST_F(S3KeystoreTest, ListingNamesEachIndexOnceInByteOrder) {
  auto store = Open(BackingStoreType::Config);
  const Bytes item = {1};
  // Index a has both kinds of file and must be listed once. notes.txt has neither ending and .zvs
  // has nothing before its ending, so both are left out. Z comes before a because upper-case
  // letters have lower byte values.
  for (const char* name : {"b.zei", "a.zvs", "a.zei", "notes.txt", ".zvs", "Z.zvs"}) {
    store->PushConfigItem(name, item.data(), item.size());
  }
  const DBConfig location(Location::S3, std::nullopt, S3Address(prefix_));
  EXPECT_EQ(ListS3Indexes(location), (std::vector<std::string>{"Z", "a", "b"}));
  // A prefix with nothing below it gives an empty list, not an error; only a missing address
  // throws.
  EXPECT_EQ(ListS3Indexes(DBConfig(Location::S3, std::nullopt, S3Address(prefix_ + "elsewhere/"))),
            std::vector<std::string>{});
  EXPECT_EQ(ThrownMessage<std::invalid_argument>([] { (void)ListS3Indexes(DBConfig(Location::S3, std::nullopt, std::nullopt)); }),
            "Database connection string is missing in the configuration.");
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
