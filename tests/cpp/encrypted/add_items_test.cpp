// Adding, re-adding, removing and re-tokenising items: what lands in which store under which
// key, checked against an OpenSSL-only computation; refused batches change nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "core/byte_order.h"
#include "encrypted/client_items_fixture.h"
#include "storage/fault_injecting_keystore.h"

namespace zelvor_encrypted_index::testing {
namespace {

using testing_support::FaultInjectingKeystore;
using testing_support::KeystoreOperation;

// Helpers that look into the stores directly, past the client. Record keys, tokens and pads come
// from oracle_, so an expectation does not depend on the client's own key derivation or read path.
class AddItemsTest : public ClientItemsTest {
 protected:
  // The plaintext of the variable record under `key` in `role`, or nullopt when absent.
  std::optional<Bytes> OpenVariable(BackingStoreType role, uint64_t store_key, const Bytes32& record_key) {
    const auto values = Raw(role).BatchGetVariableImpl(oracle_.index_id, {store_key});
    // An empty value can only mean "absent": even an empty text is stored as a 28-byte record.
    if (values[0].empty()) return std::nullopt;
    std::optional<Bytes> plaintext = OracleGcmOpen(record_key, values[0]);
    // A record that is there but does not open also yields nullopt, so the failure is recorded
    // here. Otherwise a test that expects an absent record would pass on a corrupt one.
    if (!plaintext) ADD_FAILURE() << "record does not authenticate";
    return plaintext;
  }

  // The masked value stored under the token of (centroid, position), unmasked; nullopt when
  // the index store has no such entry.
  std::optional<uint64_t> TokenTarget(uint32_t centroid, uint32_t position) {
    // The index store holds the item hash XORed with a pad, under a token key; both depend on
    // centroid and position. A missing entry reads as zero, so the zero test has to come before
    // the pad is removed.
    const auto [token_key, pad] = oracle_.Token(centroid, position);
    const zelvor::Array2D<uint8_t> row = Raw(BackingStoreType::Index).BatchGetItemsImpl(oracle_.index_id, {token_key});
    const uint64_t value = zelvor::LoadLittleEndian64(row.row(0));
    if (value == 0) return std::nullopt;
    return value ^ pad;
  }

  // A missing payload reads as a row of zeros. The first 16 bytes are enough to tell, and they fit
  // in the smallest row used here: a 4-byte vector plus 28 bytes of encryption overhead makes 32.
  bool PayloadStored(const std::string& id) {
    const auto rows = Raw(BackingStoreType::Vectors).BatchGetItemsImpl(oracle_.index_id, {oracle_.ItemHash(id)});
    return std::any_of(rows.row(0), rows.row(0) + 16, [](uint8_t b) { return b != 0; });
  }
};

TEST_P(AddItemsTest, AnItemLandsUnderKeysComputedIndependently) {
  auto client = Create(4, 8);
  ItemBatch batch;
  batch.ids = {"alpha", "beta"};
  batch.payload = CountingVectors(2, 2);
  batch.metadata = {R"({"a":1})", ""};
  batch.contents = {{'x', 'y', 'z'}, {}};
  client->AddItems(batch, {2, 2});

  // Both items go to centroid 2 and take positions 0 and 1 in batch order. Position 2 must still
  // be free, which shows that no extra token was written.
  EXPECT_EQ(TokenTarget(2, 0), oracle_.ItemHash("alpha"));
  EXPECT_EQ(TokenTarget(2, 1), oracle_.ItemHash("beta"));
  EXPECT_EQ(TokenTarget(2, 2), std::nullopt);

  const auto payload_rows = Raw(BackingStoreType::Vectors).BatchGetItemsImpl(oracle_.index_id, {oracle_.ItemHash("alpha")});
  // Two floats are 8 bytes; with the 28 bytes that encryption adds, the stored row is 36 wide.
  ASSERT_EQ(payload_rows.cols, 36u);
  const std::optional<Bytes> payload = OracleGcmOpen(oracle_.K_vectors, {payload_rows.row(0), 36});
  ASSERT_TRUE(payload.has_value());
  const float expected[2] = {0.0f, 1.0f};
  EXPECT_EQ(0, std::memcmp(payload->data(), expected, sizeof(expected)));

  EXPECT_EQ(OpenVariable(BackingStoreType::Metadata, oracle_.MetadataKey("alpha"), oracle_.K_metadata),
            StringBytes(R"({"a":1})"));
  EXPECT_EQ(OpenVariable(BackingStoreType::Id, oracle_.IdKey("alpha"), oracle_.K_id), StringBytes("alpha"));
  EXPECT_EQ(OpenVariable(BackingStoreType::Contents, oracle_.ContentsKey("alpha"), oracle_.K_contents),
            StringBytes("xyz"));
  // No metadata text still leaves a record: the 28 bytes of the empty text.
  const auto beta_metadata = Raw(BackingStoreType::Metadata).BatchGetVariableImpl(oracle_.index_id,
                                                                                 {oracle_.MetadataKey("beta")});
  EXPECT_EQ(beta_metadata[0].size(), 28u);
  EXPECT_EQ(OpenVariable(BackingStoreType::Metadata, oracle_.MetadataKey("beta"), oracle_.K_metadata), Bytes{});
}

// Positions are handed out per centroid and are not reused. The first batch takes 0, 1 and 2 of
// centroid 0, so the second a0 gets position 3 while its token at 0 stays. Both tokens unmask to
// the same item hash and therefore lead to the one current payload.
TEST_P(AddItemsTest, ReAddingReplacesTheRecordsAndAddsASecondToken) {
  auto client = Create(2, 4);
  ItemBatch first = MakeBatch("a", 3, 1);  // a0 a1 a2 at positions 0 1 2 of centroid 0
  first.metadata = {"old", "m1", "m2"};
  client->AddItems(first, {0, 0, 0});
  ItemBatch again = MakeBatch("a", 1, 1, 500.0f);  // a0 once more, with a new vector
  client->AddItems(again, {0});

  EXPECT_EQ(TokenTarget(0, 0), oracle_.ItemHash("a0"));
  EXPECT_EQ(TokenTarget(0, 3), oracle_.ItemHash("a0"));
  // The batch had no metadata: the earlier text is gone, not kept.
  EXPECT_EQ(OpenVariable(BackingStoreType::Metadata, oracle_.MetadataKey("a0"), oracle_.K_metadata), Bytes{});
  const std::vector<RetrievedItem> items = client->RetrieveItems({"a0"}, {zelvor::ItemFields::Vector});
  ASSERT_EQ(items.size(), 1u);
  float value = 0;
  std::memcpy(&value, items[0].vector.data(), 4);
  EXPECT_EQ(value, 500.0f);
}

TEST_P(AddItemsTest, RemovingDeletesTheRecordsAndKeepsTheTokens) {
  auto client = Create(2, 4);
  ItemBatch batch = MakeBatch("r", 3, 1);
  batch.contents.assign(3, {7});
  client->AddItems(batch, {1, 1, 0});
  // Casting 0 to 5 visits the six store roles, so this relies on BackingStoreType numbering them
  // consecutively from zero.
  std::array<size_t, 6> before{};
  for (int role = 0; role < 6; ++role) before[role] = Raw(static_cast<BackingStoreType>(role)).GetTotalSize(oracle_.index_id);

  // Removing an unknown id is not an error and must leave the entry count of all six stores as it
  // was.
  client->RemoveItems({"never-added"});
  for (int role = 0; role < 6; ++role) {
    EXPECT_EQ(Raw(static_cast<BackingStoreType>(role)).GetTotalSize(oracle_.index_id), before[role]) << role;
  }

  client->RemoveItems({"r1"});
  EXPECT_FALSE(PayloadStored("r1"));
  EXPECT_TRUE(PayloadStored("r0"));
  EXPECT_EQ(OpenVariable(BackingStoreType::Metadata, oracle_.MetadataKey("r1"), oracle_.K_metadata), std::nullopt);
  EXPECT_EQ(OpenVariable(BackingStoreType::Id, oracle_.IdKey("r1"), oracle_.K_id), std::nullopt);
  EXPECT_EQ(OpenVariable(BackingStoreType::Contents, oracle_.ContentsKey("r1"), oracle_.K_contents), std::nullopt);
  // r1 was the second item of centroid 1, so its token is at position 1. The token outlives the
  // item and now points to a payload that is gone. num_vectors() still reports 3 for the same
  // reason: a removal does not lower it.
  EXPECT_EQ(TokenTarget(1, 1), oracle_.ItemHash("r1"));
  EXPECT_EQ(client->num_vectors(), 3u);
}

TEST_P(AddItemsTest, DuplicateRemovalRefusesKeyListsOfAnotherLengthAndDeletesNothing) {
  auto client = Create(2, 4);
  ItemBatch batch = MakeBatch("d", 2, 1);
  client->AddItems(batch, {0, 1});
  const std::vector<std::string> ids = {"d0", "d1"};
  const std::vector<uint64_t> hashes = {oracle_.ItemHash("d0"), oracle_.ItemHash("d1")};
  const std::vector<uint64_t> metadata = {oracle_.MetadataKey("d0"), oracle_.MetadataKey("d1")};
  const std::vector<uint64_t> id_keys = {oracle_.IdKey("d0"), oracle_.IdKey("d1")};
  const std::vector<uint64_t> contents = {oracle_.ContentsKey("d0"), oracle_.ContentsKey("d1")};
  // A list of one key set against two ids. It replaces each of the four key lists in turn while
  // the other three stay complete, so each length check is exercised by itself.
  const std::vector<uint64_t> one = {hashes[0]};
  // Each list one short in turn: read past its end, it would name keys of no item to delete.
  EXPECT_THROW(client->CheckAndRemoveDuplicates(ids, one, metadata, id_keys, contents), std::invalid_argument);
  EXPECT_THROW(client->CheckAndRemoveDuplicates(ids, hashes, one, id_keys, contents), std::invalid_argument);
  EXPECT_THROW(client->CheckAndRemoveDuplicates(ids, hashes, metadata, one, contents), std::invalid_argument);
  EXPECT_THROW(client->CheckAndRemoveDuplicates(ids, hashes, metadata, id_keys, one), std::invalid_argument);
  // Checked after all four refusals, so a deletion made before any of the throws would show up
  // here as a missing item.
  EXPECT_EQ(client->RetrieveItems(ids, {}).size(), 2u);

  // The same call with complete lists succeeds, which shows that the refusals above were due to
  // the lengths and not to the keys.
  client->CheckAndRemoveDuplicates(ids, hashes, metadata, id_keys, contents);
  EXPECT_TRUE(client->RetrieveItems(ids, {}).empty());
  EXPECT_EQ(OpenVariable(BackingStoreType::Id, oracle_.IdKey("d1"), oracle_.K_id), std::nullopt);
}

// Six items first share centroid 0 at positions 0 to 5. The rebuild spreads them by {1, 1, 2, 3,
// 2, 1}: b0, b1 and b5 go to centroid 1, b2 and b4 to centroid 2, b3 to centroid 3. Positions
// start again at 0 in each centroid and follow batch order, so b5 is at (1, 2) and b4 at (2, 1),
// and the counters read 0, 3, 2, 1.
TEST_P(AddItemsTest, ARebuildRestartsPositionsUnderTheNewCentroids) {
  auto client = Create(4, 4);
  ItemBatch batch = MakeBatch("b", 6, 1);
  client->AddItems(batch, {0, 0, 0, 0, 0, 0});
  client->AddCentroidMetadata({"field"}, {{1}});
  ItemBatch all = MakeBatch("b", 6, 1);
  client->RebuildIndex(all, {1, 1, 2, 3, 2, 1});

  client->LoadMap();
  EXPECT_EQ(client->get_counter_map(), (std::vector<uint32_t>{0, 3, 2, 1}));
  EXPECT_EQ(TokenTarget(1, 0), oracle_.ItemHash("b0"));
  EXPECT_EQ(TokenTarget(1, 1), oracle_.ItemHash("b1"));
  EXPECT_EQ(TokenTarget(1, 2), oracle_.ItemHash("b5"));
  EXPECT_EQ(TokenTarget(2, 1), oracle_.ItemHash("b4"));
  EXPECT_EQ(TokenTarget(0, 0), std::nullopt);  // the old tokens are gone
  // Six tokens plus the counter map and its version; the centroid metadata went with them.
  EXPECT_EQ(Raw(BackingStoreType::Index).GetTotalSize(oracle_.index_id), 8u);
  // A field without stored metadata comes back as an empty entry in its place, not as a shorter
  // result.
  EXPECT_EQ(client->RetrieveCentroidMetadata({"field"}), (std::vector<std::vector<uint8_t>>{{}}));
}

// ---- Refused batches ---------------------------------------------------------------------

enum class IndexKind { Normal, GpuUpsert, DepthZero, PayloadZero };

// One way to make AddItems or RebuildIndex refuse. `kind` selects the index to open, `spoil`
// damages a batch that was valid for it, and `expect_refusal` runs the call and checks the
// exception type.
struct RefusedCase {
  const char* name;
  IndexKind kind;
  std::function<void(ItemBatch&, std::vector<uint32_t>&)> spoil;
  std::function<void(const std::function<void()>&)> expect_refusal;
};

// EXPECT_THROW needs its exception type at compile time. Wrapping it in a std::function lets cases
// with different exception types share one table.
template <typename Exception>
std::function<void(const std::function<void()>&)> Refuses() {
  return [](const std::function<void()>& call) { EXPECT_THROW(call(), Exception); };
}

// Each case has a single reason to be refused, measured against the three-item batch of
// ValidBatch() and an index with three centroids and 8-byte payloads. Three floats per row make 12
// bytes instead of 8, and centroid 3 is one past the last valid number, 2. The GPU and tree-depth
// cases leave the batch intact because the index itself is the reason.
std::vector<RefusedCase> RefusedCases() {
  return {
      {"centroid count", IndexKind::Normal, [](ItemBatch&, std::vector<uint32_t>& ids) { ids.pop_back(); },
       Refuses<std::invalid_argument>()},
      {"payload rows", IndexKind::Normal,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.payload = CountingVectors(2, 2); },
       Refuses<std::invalid_argument>()},
      {"payload row width", IndexKind::Normal,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.payload = CountingVectors(3, 3); },
       Refuses<std::invalid_argument>()},
      {"payload rows of no bytes", IndexKind::Normal,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.payload = zelvor::Array2D<uint8_t>(3, 0); },
       Refuses<std::invalid_argument>()},
      {"payload rows without a payload size", IndexKind::PayloadZero,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.payload = zelvor::Array2D<uint8_t>(2, 1); },
       Refuses<std::invalid_argument>()},
      {"metadata count", IndexKind::Normal,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.metadata = {"{}", "{}"}; },
       Refuses<std::invalid_argument>()},
      {"contents count", IndexKind::Normal,
       [](ItemBatch& batch, std::vector<uint32_t>&) { batch.contents.assign(4, {1}); },
       Refuses<std::invalid_argument>()},
      {"centroid out of range", IndexKind::Normal, [](ItemBatch&, std::vector<uint32_t>& ids) { ids[1] = 3; },
       Refuses<std::out_of_range>()},
      {"GPU upsert flag", IndexKind::GpuUpsert, [](ItemBatch&, std::vector<uint32_t>&) {},
       Refuses<std::runtime_error>()},
      {"tree depth 0", IndexKind::DepthZero, [](ItemBatch&, std::vector<uint32_t>&) {},
       Refuses<std::invalid_argument>()},
  };
}

// Entries per store and the stored map version: everything a refused call must leave alone.
struct StoreSnapshot {
  // Counts reveal added or deleted entries. Rewriting the counter map replaces an entry under the
  // same key and leaves the count alone, so the version is compared as well.
  std::array<size_t, 6> entries{};
  uint64_t map_version = 0;
  bool operator==(const StoreSnapshot&) const = default;
};

// Opens an index in the state that a refusal case needs and compares the stores before and after
// the refused call. It derives from AddItemsTest to reuse the fixture's stores and keys.
class RefusedBatchTest : public AddItemsTest {
 protected:
  // An index holding the item "keep" (unless its kind cannot add), opened as `kind`.
  std::unique_ptr<Client> OpenIndex(IndexKind kind, const std::string& name) {
    const bool zero_payload = kind == IndexKind::PayloadZero;
    NewIndexConfig config = NewConfig(name, key_, stores_, 3, zero_payload ? 0 : 8);
    if (kind == IndexKind::DepthZero) config.tree_depth = 0;
    auto client = std::make_unique<Client>(config, QuietLogger());
    // An index of tree depth 0 refuses AddItems, so it stays without "keep". The others get the
    // item in centroid 2, where the rebuild test later looks for it.
    if (kind != IndexKind::DepthZero) {
      ItemBatch keep;
      keep.ids = {"keep"};
      keep.payload = zero_payload ? zelvor::Array2D<float>() : CountingVectors(1, 2);
      client->AddItems(keep, {2});
    }
    // The item has to be added by a plain client first, because AddItems throws once the upsert
    // flag is set. That client is released before the same index is opened again with the flag.
    if (kind == IndexKind::GpuUpsert) {
      client.reset();
      ExistingIndexConfig existing = ExistingConfig(name, key_, stores_);
      existing.gpu_accelerated = zelvor::GPUConfig::kUpsert;
      client = std::make_unique<Client>(existing, QuietLogger());
    }
    if (GetParam() == Backend::RocksDBUncached) stores_.DetachCaches();
    return client;
  }

  StoreSnapshot Snapshot(uint64_t index_id) {
    StoreSnapshot snapshot;
    for (int role = 0; role < 6; ++role) snapshot.entries[role] = Raw(static_cast<BackingStoreType>(role)).GetTotalSize(index_id);
    snapshot.map_version =
        Raw(BackingStoreType::Index).GetMapImpl(index_id, Client::kCounterMapKey, Client::kCounterMapVersionKey).version;
    return snapshot;
  }

  // A batch that re-adds "keep" (so a premature duplicate removal would show) and two more.
  static ItemBatch ValidBatch() {
    ItemBatch batch;
    batch.ids = {"keep", "n1", "n2"};
    batch.payload = CountingVectors(3, 2);
    return batch;
  }
};

TEST_P(RefusedBatchTest, ARefusedBatchChangesNothing) {
  for (const RefusedCase& c : RefusedCases()) {
    SCOPED_TRACE(c.name);
    // The cases share one set of stores. A fresh name per case gives a fresh index id, so entries
    // left by an earlier case do not enter this snapshot.
    const std::string name = UniqueIndexName("refused");
    const OracleIndex oracle(name, key_);
    auto client = OpenIndex(c.kind, name);
    ItemBatch batch = ValidBatch();
    // For an index without payloads the valid batch has none either. This must happen before
    // spoil, which then adds the rows that are to be refused; after it, the damage would be wiped
    // out.
    if (c.kind == IndexKind::PayloadZero) batch.payload = zelvor::Array2D<float>();
    std::vector<uint32_t> ids = {0, 1, 2};
    c.spoil(batch, ids);
    // Taken after the index is open, so the entries of "keep" belong to the baseline and only the
    // refused call can make a difference.
    const StoreSnapshot before = Snapshot(oracle.index_id);
    c.expect_refusal([&] { client->AddItems(batch, ids); });
    EXPECT_EQ(Snapshot(oracle.index_id), before);
  }
}

TEST_P(RefusedBatchTest, ARefusedRebuildKeepsTheIndexSearchable) {
  for (const RefusedCase& c : RefusedCases()) {
    if (c.kind == IndexKind::DepthZero) continue;  // nothing was ever searchable there
    SCOPED_TRACE(c.name);
    const std::string name = UniqueIndexName("refused_rebuild");
    const OracleIndex oracle(name, key_);
    auto client = OpenIndex(c.kind, name);
    ItemBatch batch = ValidBatch();
    if (c.kind == IndexKind::PayloadZero) batch.payload = zelvor::Array2D<float>();
    std::vector<uint32_t> ids = {0, 1, 2};
    c.spoil(batch, ids);
    const StoreSnapshot before = Snapshot(oracle.index_id);
    c.expect_refusal([&] { client->RebuildIndex(batch, ids); });
    EXPECT_EQ(Snapshot(oracle.index_id), before);
    RetrieveNeighborsResult result;
    // The refused batch assigns "keep" to centroid 0 and the setup put it in centroid 2. Finding
    // exactly this item under centroid 2, with its present flag set, shows that the old tokens are
    // still in force and that no part of the new assignment took effect.
    std::vector<uint32_t> probe = {2};
    client->RetrieveNeighbors(probe, result);
    ASSERT_EQ(result.matching_ids.size(), 1u);
    EXPECT_EQ(result.matching_ids[0], oracle.ItemHash("keep"));
    EXPECT_EQ(result.present, std::vector<uint8_t>{1});
  }
}

TEST_P(RefusedBatchTest, AVectorsStoreOfAnotherValueSizeIsRefusedBeforeAnyWrite) {
  const std::string name = UniqueIndexName("value_size");
  const OracleIndex oracle(name, key_);
  auto client = OpenIndex(IndexKind::Normal, name);
  // The index expects rows of 36 bytes, 8 of payload and 28 of overhead, so 99 cannot match. Both
  // adding and searching must notice this, and adding must do so before its first write to any
  // store.
  Raw(BackingStoreType::Vectors).SetValueSize(oracle.index_id, 99);
  const StoreSnapshot before = Snapshot(oracle.index_id);
  ItemBatch batch = ValidBatch();
  EXPECT_THROW(client->AddItems(batch, {0, 1, 2}), std::runtime_error);
  EXPECT_EQ(Snapshot(oracle.index_id), before);
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = {2};
  EXPECT_THROW(client->RetrieveNeighbors(probe, result), std::runtime_error);
}

INSTANTIATE_TEST_SUITE_P(Backends, AddItemsTest, kItemBackends, ParamName);
// Needs its own instantiation: deriving from AddItemsTest brings the helpers along, but neither
// its tests nor its parameters.
INSTANTIATE_TEST_SUITE_P(Backends, RefusedBatchTest, kItemBackends, ParamName);

// ---- Store batches and failing store tasks (thread-safe memory store) --------------------

TEST(AddItemsBatches, TwentyFiveThousandItemsGoOutInThreeBatchesOfFourPushes) {
  const std::string name = UniqueIndexName("batches");
  const OracleIndex oracle(name, CountingKey(3));
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  // Declared before the client and so destroyed after it. The stores are lent these wrappers,
  // which must outlive the client that calls them.
  std::vector<std::unique_ptr<FaultInjectingKeystore>> counters;
  for (BackingStoreType role : {BackingStoreType::Index, BackingStoreType::Vectors, BackingStoreType::Metadata,
                                BackingStoreType::Id}) {
    counters.push_back(std::make_unique<FaultInjectingKeystore>(stores[role]));
    stores.Lend(role, *counters.back());
  }
  NewIndexConfig config = NewConfig(name, CountingKey(3), stores, 1, 4);
  Client client(config, QuietLogger());
  ItemBatch batch = MakeBatch("i", 25000, 1);
  client.AddItems(batch, std::vector<uint32_t>(25000, 0));
  // Batches hold up to 10000 items, so 25000 items split into 10000, 10000 and 5000: three pushes
  // to each of the four stores. The batch has no contents, which is why the contents store is not
  // counted.
  EXPECT_EQ(counters[0]->Calls(KeystoreOperation::BatchPushItems), 3u);
  EXPECT_EQ(counters[1]->Calls(KeystoreOperation::BatchPushItems), 3u);
  EXPECT_EQ(counters[2]->Calls(KeystoreOperation::BatchPushVariable), 3u);
  EXPECT_EQ(counters[3]->Calls(KeystoreOperation::BatchPushVariable), 3u);
  EXPECT_EQ(stores.index().GetTotalSize(oracle.index_id), 25002u);  // tokens, map, version
  EXPECT_EQ(stores.id().GetTotalSize(oracle.index_id), 25000u);
}

TEST(AddItemsBatches, AFailingStoreTaskSurfacesAfterTheOthersFinishedAndNoPayloadIsWritten) {
  const std::string name = UniqueIndexName("failing_task");
  const OracleIndex oracle(name, CountingKey(4));
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  FaultInjectingKeystore metadata(stores.metadata());
  stores.Lend(BackingStoreType::Metadata, metadata);
  NewIndexConfig config = NewConfig(name, CountingKey(4), stores, 1, 4);
  Client client(config, QuietLogger());
  // Fails the very first metadata push, so the error falls in the first of what would be three
  // batches.
  metadata.FailNthCall(KeystoreOperation::BatchPushVariable, 1, std::runtime_error("metadata disk gone"));
  ItemBatch batch = MakeBatch("f", 25000, 1);
  // Written out instead of EXPECT_THROW so that the text can be compared too: the caller must
  // receive the store's own error, not a general one.
  try {
    client.AddItems(batch, std::vector<uint32_t>(25000, 0));
    FAIL() << "the failed task went unnoticed";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "metadata disk gone");
  }
  // The first batch's other two pushes completed; its payloads, written only after all
  // three, were not, so none of its items is found. No later batch started.
  EXPECT_EQ(stores.index().GetTotalSize(oracle.index_id), 10002u);
  EXPECT_EQ(stores.id().GetTotalSize(oracle.index_id), 10000u);
  EXPECT_EQ(stores.metadata().GetTotalSize(oracle.index_id), 0u);
  EXPECT_EQ(stores.vectors().GetTotalSize(oracle.index_id), 0u);
  // The first and last item of the failed batch. Their tokens and ids are stored, but without a
  // payload an item does not count as present.
  EXPECT_TRUE(client.RetrieveItems({"f0", "f9999"}, {}).empty());
}

TEST(AddItemsReAdds, AnInterruptedReAddLeavesTheAcknowledgedItemWhole) {
  const std::string name = UniqueIndexName("interrupted_readd");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  FaultInjectingKeystore vectors(stores.vectors());
  stores.Lend(BackingStoreType::Vectors, vectors);
  NewIndexConfig config = NewConfig(name, CountingKey(5), stores, 1, 4);
  Client client(config, QuietLogger());
  ItemBatch first = MakeBatch("a", 2, 1);
  first.metadata = {"old0", "old1"};
  first.contents.assign(2, {1, 2, 3});
  client.AddItems(first, {0, 0});

  // Counts from this point on, not from the push that the first AddItems already made. It fails
  // one call only, so the repeated AddItems further down goes through.
  vectors.FailNthCall(KeystoreOperation::BatchPushItems, 1, std::runtime_error("disk full"));
  ItemBatch again = MakeBatch("a", 2, 1, 500.0f);
  again.metadata = {"new0", "new1"};
  EXPECT_THROW(client.AddItems(again, {0, 0}), std::runtime_error);
  // Every record is whole, old or new; the item is still there with its old payload.
  const std::vector<RetrievedItem> items = client.RetrieveItems({"a0", "a1"}, {});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(items[1].vector.size(), 4u);
  float value = 0;
  std::memcpy(&value, items[1].vector.data(), 4);
  // The payload a1 received from the first batch. Payloads are pushed last, so the failed push
  // left the old one in place.
  EXPECT_EQ(value, 1000.0f);
  // Metadata is pushed before the payload, so it may already be the new text when the payload push
  // fails. Either text is acceptable, but it has to be one of the two in full.
  EXPECT_TRUE(items[1].metadata == "old1" || items[1].metadata == "new1") << items[1].metadata;

  // Completed, a re-add without contents leaves none of the earlier contents.
  client.AddItems(again, {0, 0});
  const std::vector<RetrievedItem> replaced = client.RetrieveItems({"a1"}, {});
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].metadata, "new1");
  EXPECT_TRUE(replaced[0].contents.empty());
}

TEST(AddItemsPayloads, TwoIndexesOfDifferentPayloadSizesShareTheStores) {
  for (zelvor::Location location : {zelvor::Location::ThreadSafeMemory, zelvor::Location::RocksDB}) {
    // Declared before the stores so that it is destroyed after them, when the database no longer
    // uses the directory.
    ScratchDirectory directory;
    StoreSet stores(location, location == zelvor::Location::RocksDB ? directory.str() : "");
    // The same stores serve payloads of 8 and 40 bytes, that is 2 and 10 floats. Stored with the
    // overhead, the rows are 36 and 68 bytes wide, so the row width has to be kept per index and
    // not per store.
    NewIndexConfig small_config = NewConfig(UniqueIndexName("small"), CountingKey(1), stores, 1, 8);
    NewIndexConfig large_config = NewConfig(UniqueIndexName("large"), CountingKey(2), stores, 1, 40);
    Client small(small_config, QuietLogger());
    Client large(large_config, QuietLogger());
    ItemBatch small_batch = MakeBatch("s", 3, 2);
    ItemBatch large_batch = MakeBatch("l", 3, 10);
    small.AddItems(small_batch, {0, 0, 0});
    large.AddItems(large_batch, {0, 0, 0});
    for (auto [client, dimension] : {std::pair{&small, size_t{2}}, std::pair{&large, size_t{10}}}) {
      RetrieveNeighborsResult result;
      std::vector<uint32_t> probe = {0};
      client->RetrieveNeighbors(probe, result);
      ASSERT_EQ(result.embeddings.rows, 3u);
      // The result holds decrypted rows, so the width is 8 or 40 bytes without the overhead.
      // Comparing the whole block also fixes the row order: items come back in the order of their
      // positions.
      ASSERT_EQ(result.embeddings.cols, dimension * 4);
      const zelvor::Array2D<float> expected = CountingVectors(3, dimension);
      EXPECT_EQ(0, std::memcmp(result.embeddings.data, expected.data, 3 * dimension * 4));
    }
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
