// Reading items back: neighbours of probed centroids with presence flags, metadata and
// identifiers of hashes, items by identifier, centroid metadata and every item.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <thread>

#include "encrypted/client_items_fixture.h"
#include "storage/fault_injecting_keystore.h"
#include "support/gate.h"
#include "support/thrown_message.h"

namespace zelvor_encrypted_index::testing {
namespace {

using testing_support::FaultInjectingKeystore;
using testing_support::KeystoreOperation;
using zelvor::ItemFields;
using zelvor::test_support::ThrownMessage;

// Runs a retrieval and decodes its rows. Expected hashes come from oracle_, not from the client,
// so a wrong hash in the client cannot agree with itself.
class RetrieveTest : public ClientItemsTest {
 protected:
  // Starts from an empty result each time. Tests about what happens to an earlier result call
  // RetrieveNeighbors directly with one they keep.
  RetrieveNeighborsResult Neighbors(Client& client, std::vector<uint32_t> probe) {
    RetrieveNeighborsResult result;
    client.RetrieveNeighbors(probe, result);
    return result;
  }

  // The columns of embeddings count bytes, so 8 columns are two floats. The bytes are copied into
  // a float vector rather than read through a cast pointer.
  static std::vector<float> Row(const RetrieveNeighborsResult& result, size_t row) {
    std::vector<float> values(result.embeddings.cols / 4);
    std::memcpy(values.data(), result.embeddings.row(row), result.embeddings.cols);
    return values;
  }

  // Keeps the order of the identifiers and also hashes ones that were never added, which is how a
  // test asks for an unknown item.
  std::vector<uint64_t> Hashes(const std::vector<std::string>& ids) const {
    std::vector<uint64_t> hashes;
    for (const std::string& id : ids) hashes.push_back(oracle_.ItemHash(id));
    return hashes;
  }
};

TEST_P(RetrieveTest, ItemsComeBackFromTheirCentroidInProbeAndPositionOrder) {
  auto client = Create(3, 8);
  ItemBatch batch = MakeBatch("n", 5, 2);
  client->AddItems(batch, {0, 2, 0, 2, 0});  // centroid 0: n0 n2 n4; centroid 2: n1 n3
  // Centroid 2 is probed first, so its two items come before the three of centroid 0. Entries i
  // and i + 1 of the offsets bound the candidates of the i-th probed centroid: 0 to 2 for centroid
  // 2, then 2 to 5 for centroid 0.
  const RetrieveNeighborsResult result = Neighbors(*client, {2, 0});
  EXPECT_EQ(result.centroid_to_matching_indices, (std::vector<uint64_t>{0, 2, 5}));
  EXPECT_EQ(result.matching_ids, Hashes({"n1", "n3", "n0", "n2", "n4"}));
  EXPECT_EQ(result.present, (std::vector<uint8_t>(5, 1)));
  ASSERT_EQ(result.embeddings.rows, 5u);
  ASSERT_EQ(result.embeddings.cols, 8u);
  // Rows line up with matching_ids, not with the order of adding. Row 0 is n1, whose values start
  // at 1 * 1000, and row 4 is n4, starting at 4000.
  EXPECT_EQ(Row(result, 0), (std::vector<float>{1000, 1001}));
  EXPECT_EQ(Row(result, 4), (std::vector<float>{4000, 4001}));

  // A probed centroid without items still gets its pair of offsets, here 0 and 0, while no rows
  // are allocated.
  const RetrieveNeighborsResult empty = Neighbors(*client, {1});
  EXPECT_TRUE(empty.matching_ids.empty());
  EXPECT_EQ(empty.embeddings.data, nullptr);
  EXPECT_EQ(empty.centroid_to_matching_indices, (std::vector<uint64_t>{0, 0}));
}

TEST_P(RetrieveTest, RemovedItemsAreFlaggedAbsentAndZeroVectorsArePresent) {
  auto client = Create(1, 8);
  ItemBatch batch = MakeBatch("z", 3, 2);
  // Overwrites the vector of z2 with zeros. Its row then looks just like the row of a removed
  // item, and the presence flag alone tells the two apart.
  std::fill(std::get<zelvor::Array2D<float>>(batch.payload).row(2),
            std::get<zelvor::Array2D<float>>(batch.payload).row(2) + 2, 0.0f);
  client->AddItems(batch, {0, 0, 0});
  client->RemoveItems({"z1"});
  const RetrieveNeighborsResult result = Neighbors(*client, {0});
  // Removal does not close the gap: z1 keeps its position and its hash is still a candidate, but
  // its flag is 0 and its row is all zeros.
  EXPECT_EQ(result.matching_ids, Hashes({"z0", "z1", "z2"}));
  EXPECT_EQ(result.present, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(Row(result, 1), (std::vector<float>{0, 0}));
  EXPECT_EQ(Row(result, 2), (std::vector<float>{0, 0}));

  std::vector<std::string> ids;
  // The hash of the removed item gives an empty string instead of being skipped, so ids stays
  // aligned with matching_ids.
  client->RetrieveItemIDs(result.matching_ids, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"z0", "", "z2"}));
  // A zero vector is a stored vector; the removed item is left out.
  const std::vector<RetrievedItem> items = client->RetrieveItems({"z1", "z2"}, {});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, "z2");
  EXPECT_EQ(items[0].vector, std::vector<uint8_t>(8, 0));
}

TEST_P(RetrieveTest, AFlippedByteFailsTheCallAndLeavesNoPlaintextBehind) {
  auto client = Create(1, 8);
  ItemBatch batch = MakeBatch("t", 1500, 2);  // two payload chunks
  client->AddItems(batch, std::vector<uint32_t>(1500, 0));
  RetrieveNeighborsResult result = Neighbors(*client, {0});  // a full earlier result
  ASSERT_EQ(result.matching_ids.size(), 1500u);

  // Item 1200 lies in the second chunk, since the first takes positions 0 to 999. The call must
  // fail as a whole even though the other chunk holds nothing corrupted.
  const uint64_t victim = oracle_.ItemHash("t1200");
  zelvor::Array2D<uint8_t> record = Raw(BackingStoreType::Vectors).BatchGetItemsImpl(oracle_.index_id, {victim});
  // Flips one bit of the stored 36-byte record and writes it back under the same key, past the
  // client, so that decryption is what has to notice.
  record.row(0)[20] ^= 0x01;
  Raw(BackingStoreType::Vectors).BatchPushItems(oracle_.index_id, {victim}, record);
  std::vector<uint32_t> probe = {0};
  try {
    client->RetrieveNeighbors(probe, result);
    FAIL() << "a corrupted record was accepted";
  } catch (const std::runtime_error& error) {
    // The number counts the records that failed, not the candidates: one of 1500 here.
    EXPECT_STREQ(error.what(), "Decryption failed for 1 items");
  }
  // Neither the rows decrypted in this call nor those of the earlier full result may remain once
  // the call has thrown.
  EXPECT_TRUE(result.matching_ids.empty());
  EXPECT_EQ(result.embeddings.data, nullptr);
  EXPECT_TRUE(result.present.empty());
}

TEST_P(RetrieveTest, HashesTurnBackIntoMetadataAndIdentifiers) {
  auto client = Create(1, 4);
  ItemBatch batch = MakeBatch("h", 3, 1);
  batch.metadata = {R"({"k":0})", "", R"({"k":2})"};
  client->AddItems(batch, {0, 0, 0});
  const std::vector<uint64_t> hashes = Hashes({"h2", "h1", "unknown", "h0"});
  // The earlier entry shows that an empty list of hashes returns without touching the output,
  // rather than clearing it.
  std::vector<std::string> texts = {"untouched"};
  client->RetrieveItemMetadata({}, texts);
  EXPECT_EQ(texts, std::vector<std::string>{"untouched"});
  client->RetrieveItemMetadata(hashes, texts);
  // Answers follow the order of the hashes. An item without metadata (h1) and an unknown hash both
  // read as an empty string, so metadata alone cannot tell them apart; the identifiers below can,
  // as only the unknown hash is empty there.
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"k":2})", "", "", R"({"k":0})"}));
  std::vector<std::string> ids;
  client->RetrieveItemIDs(hashes, ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"h2", "h1", "", "h0"}));
}

TEST_P(RetrieveTest, FieldsSelectWhatRetrieveItemsReads) {
  auto client = Create(1, 4);
  // The items differ in what they have: f0 has metadata and contents, f1 only its vector, f2
  // metadata but no contents. The identifier "missing" is never added.
  ItemBatch batch = MakeBatch("f", 3, 1);
  batch.metadata = {"meta0", "", "meta2"};
  batch.contents = {{'c'}, {}, {}};
  client->AddItems(batch, {0, 0, 0});
  const std::vector<std::string> ids = {"f0", "f1", "missing", "f2"};

  const std::vector<RetrievedItem> metadata_only = client->RetrieveItems(ids, {ItemFields::Metadata});
  // When only metadata is asked for, an item that has none is left out, so f1 does not appear
  // although it exists. Fields that were not asked for stay empty in the items returned.
  ASSERT_EQ(metadata_only.size(), 2u);
  EXPECT_EQ(metadata_only[0].id, "f0");
  EXPECT_EQ(metadata_only[0].metadata, "meta0");
  EXPECT_TRUE(metadata_only[0].vector.empty());
  EXPECT_TRUE(metadata_only[0].contents.empty());
  EXPECT_EQ(metadata_only[1].id, "f2");

  const std::vector<RetrievedItem> contents_only = client->RetrieveItems(ids, {ItemFields::Contents});
  ASSERT_EQ(contents_only.size(), 1u);
  EXPECT_EQ(contents_only[0].contents, std::vector<uint8_t>{'c'});
  EXPECT_TRUE(contents_only[0].metadata.empty());

  const std::vector<RetrievedItem> everything = client->RetrieveItems(ids, {});
  // An empty field list means all fields, and f1 is back because its vector counts. Unknown
  // identifiers are skipped, so positions do not match the request: f2 is at index 2 here but at
  // index 3 of ids.
  ASSERT_EQ(everything.size(), 3u);
  EXPECT_EQ(everything[1].id, "f1");
  float value = 0;
  std::memcpy(&value, everything[1].vector.data(), 4);
  EXPECT_EQ(value, 1000.0f);
  EXPECT_EQ(everything[2].metadata, "meta2");
  EXPECT_TRUE(client->RetrieveItems({}, {}).empty());
}

TEST_P(RetrieveTest, CentroidMetadataRoundTripsAndAnAbsentNameGivesAnEmptyEntry) {
  auto client = Create(1, 4);
  client->AddCentroidMetadata({"price", "tag"}, {{1, 2, 3}, {}});
  // Adding a name again replaces its value: {4} takes the place of {1, 2, 3} and is not appended
  // to it.
  client->AddCentroidMetadata({"price"}, {{4}});
  // There is one entry for each name asked, in that order. "tag", stored empty, and "nothing",
  // never stored, give the same empty entry.
  EXPECT_EQ(client->RetrieveCentroidMetadata({"tag", "nothing", "price"}),
            (std::vector<std::vector<uint8_t>>{{}, {}, {4}}));
}

TEST_P(RetrieveTest, AllEmbeddingsListEveryLiveItemOnce) {
  auto client = Create(2, 4);
  EXPECT_TRUE(client->RetrieveAllEmbeddings().ids.empty());
  ItemBatch batch = MakeBatch("e", 5, 1);
  batch.metadata = {"m0", "m1", "", "m3", "m4"};
  client->AddItems(batch, {0, 1, 0, 1, 0});
  client->RemoveItems({"e3"});
  // This is a reference to a batch that belongs to the calling thread, not a copy. Another call on
  // the same thread returns the same object, so a caller who needs the old contents must copy them
  // first.
  const ItemBatch& all = client->RetrieveAllEmbeddings();
  EXPECT_EQ(&all, &client->RetrieveAllEmbeddings());  // one batch per thread
  ASSERT_EQ(all.ids.size(), 4u);
  ASSERT_EQ(all.metadata.size(), 4u);
  ASSERT_EQ(all.payload_rows(), 4u);
  const auto& payload = std::get<zelvor::Array2D<uint8_t>>(all.payload);
  // No order of the items is assumed. The number is parsed from the identifier, so "e4" must come
  // with the value 4000 and the metadata "m4", wherever it stands in the batch.
  for (size_t i = 0; i < all.ids.size(); ++i) {
    const size_t item = static_cast<size_t>(std::stoi(all.ids[i].substr(1)));
    float value = 0;
    std::memcpy(&value, payload.row(i), 4);
    EXPECT_EQ(value, static_cast<float>(item * 1000)) << all.ids[i];
    EXPECT_EQ(all.metadata[i], item == 2 ? "" : "m" + std::to_string(item));
  }
}

// What an interrupted add or removal leaves: one of an item's two defining records.
TEST_P(RetrieveTest, AnItemMissingItsPayloadOrIdentifierRecordIsFoundByNoRead) {
  auto client = Create(1, 8);
  ItemBatch batch = MakeBatch("p", 3, 2);
  batch.metadata = {R"({"k":0})", R"({"k":1})", R"({"k":2})"};
  batch.contents.assign(3, {9});
  client->AddItems(batch, {0, 0, 0});
  // p0 loses its identifier record and p1 its payload record, each deleted directly in the store.
  // Only p2 keeps both.
  stores_.id().BatchDeleteItems(oracle_.index_id, {oracle_.IdKey("p0")});
  stores_.vectors().BatchDeleteItems(oracle_.index_id, {oracle_.ItemHash("p1")});

  const RetrieveNeighborsResult result = Neighbors(*client, {0});
  // Either loss clears the flag. p0 counts as absent here although its payload record is still
  // stored.
  EXPECT_EQ(result.present, (std::vector<uint8_t>{0, 0, 1}));
  // The selections include ones that ask for neither damaged record. Metadata and contents of p0
  // and p1 were added and not deleted, yet asking for just those must not bring the items back.
  for (const std::vector<ItemFields>& fields :
       {std::vector<ItemFields>{}, {ItemFields::Metadata}, {ItemFields::Contents}, {ItemFields::Vector}}) {
    const std::vector<RetrievedItem> items = client->RetrieveItems({"p0", "p1", "p2"}, fields);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "p2");
  }
  const ItemBatch& all = client->RetrieveAllEmbeddings();
  EXPECT_EQ(all.ids, std::vector<std::string>{"p2"});
  EXPECT_EQ(all.metadata, std::vector<std::string>{R"({"k":2})"});
  EXPECT_EQ(all.payload_rows(), 1u);
}

// A position whose token row is missing (read before it was written) reads as its pad; once
// the row is there, the same client finds the item, and later removals and additions, when it
// retrieves again into the result it already holds. A copy of the old rows stays as it was.
TEST_P(RetrieveTest, RetrievingAgainFollowsTokenRowsRemovalsAndNewItems) {
  auto client = Create(1, 8);
  ItemBatch batch = MakeBatch("w", 3, 2);
  client->AddItems(batch, {0, 0, 0});
  // Position 1 of centroid 0 belongs to w1. Its token row is saved before being deleted, so the
  // same bytes can be put back later.
  const auto [token, pad] = oracle_.Token(0, 1);
  const zelvor::Array2D<uint8_t> token_row = Raw(BackingStoreType::Index).BatchGetItemsImpl(oracle_.index_id, {token});
  Raw(BackingStoreType::Index).BatchDeleteItems(oracle_.index_id, {token});
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = {0};
  client->RetrieveNeighbors(probe, result);
  // The pad stands in the slot of w1 and matches no payload record, so its flag is 0. The
  // neighbours on both sides are still found, which shows that one missing row does not shift or
  // fail the rest.
  EXPECT_EQ(result.matching_ids, (std::vector<uint64_t>{oracle_.ItemHash("w0"), pad, oracle_.ItemHash("w2")}));
  EXPECT_EQ(result.present, (std::vector<uint8_t>{1, 0, 1}));
  // The matrix copy shares its block with result, while held_bytes is a real copy of the bytes.
  // Because the block has a second holder, later retrievals into result must allocate a new one
  // instead of overwriting it.
  const zelvor::Array2D<uint8_t> held = result.embeddings;
  const std::vector<uint8_t> held_bytes(held.data, held.data + held.size());

  Raw(BackingStoreType::Index).BatchPushItems(oracle_.index_id, {token}, token_row);
  // w2 keeps position 2 after its removal, so x0 is added at position 3 and the candidates become
  // four.
  client->RemoveItems({"w2"});
  ItemBatch more = MakeBatch("x", 1, 2, 0.5f);
  client->AddItems(more, {0});
  // The first round replaces the older three-row result. The second retrieves into one that
  // already holds these same four rows, and must give the same answer, with the row of the removed
  // item zero again.
  for (int round = 0; round < 2; ++round) {
    client->RetrieveNeighbors(probe, result);
    EXPECT_EQ(result.matching_ids, Hashes({"w0", "w1", "w2", "x0"}));
    EXPECT_EQ(result.present, (std::vector<uint8_t>{1, 1, 0, 1}));
    EXPECT_EQ(Row(result, 1), (std::vector<float>{1000, 1001}));
    EXPECT_EQ(Row(result, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(Row(result, 3), (std::vector<float>{0.5f, 1.5f}));
  }
  // Compares the block that held still points to with the bytes saved earlier; a reused or wiped
  // block would show here.
  EXPECT_EQ(std::vector<uint8_t>(held.data, held.data + held.size()), held_bytes);
}

INSTANTIATE_TEST_SUITE_P(Backends, RetrieveTest, kItemBackends, ParamName);

TEST(RetrieveChunks, PayloadRecordsAreReadAThousandAtATime) {
  const std::string name = UniqueIndexName("chunks");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  FaultInjectingKeystore vectors(stores.vectors());
  // Puts the counting wrapper in place of the vectors store before the client is made, so the
  // payload reads of the client pass through it.
  stores.Lend(BackingStoreType::Vectors, vectors);
  NewIndexConfig config = NewConfig(name, CountingKey(6), stores, 3, 4);
  Client client(config, QuietLogger());
  ItemBatch batch = MakeBatch("c", 2501, 1);
  std::vector<uint32_t> ids(2501, 0);
  ids[2500] = 2;  // centroid 0 holds 2,500 candidates, centroid 1 none, centroid 2 one
  client.AddItems(batch, ids);
  // 2500 candidates need three reads, of 1000, 1000 and 500. A single candidate needs one, and a
  // centroid without candidates must not reach the store at all.
  for (const auto& [probe, reads] : {std::pair{std::vector<uint32_t>{0}, size_t{3}},
                                     std::pair{std::vector<uint32_t>{2}, size_t{1}},
                                     std::pair{std::vector<uint32_t>{1}, size_t{0}}}) {
    // The counter runs over the whole life of the wrapper, so only the difference belongs to this
    // retrieval.
    const size_t before = vectors.Calls(KeystoreOperation::BatchGetItems);
    RetrieveNeighborsResult result;
    std::vector<uint32_t> probed = probe;
    client.RetrieveNeighbors(probed, result);
    EXPECT_EQ(vectors.Calls(KeystoreOperation::BatchGetItems) - before, reads) << "centroid " << probe[0];
  }
}

TEST(RetrieveChunks, AMemoryStoreServesEveryChunk) {
  // The memory store allows one thread at a time, so its chunks are read one after another.
  const std::string name = UniqueIndexName("memory_chunks");
  StoreSet stores(zelvor::Location::Memory);
  NewIndexConfig config = NewConfig(name, CountingKey(8), stores, 1, 4);
  Client client(config, QuietLogger());
  // 2100 items make two full chunks and one of 100, so the short last chunk is covered too.
  ItemBatch batch = MakeBatch("m", 2100, 1);
  client.AddItems(batch, std::vector<uint32_t>(2100, 0));
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = {0};
  client.RetrieveNeighbors(probe, result);
  ASSERT_EQ(result.embeddings.rows, 2100u);
  EXPECT_EQ(result.present, std::vector<uint8_t>(2100, 1));
  const zelvor::Array2D<float> expected = CountingVectors(2100, 1);
  // Comparing the whole block of 8400 bytes at once also catches a chunk that was decrypted
  // correctly but written at the wrong row.
  EXPECT_EQ(0, std::memcmp(result.embeddings.data, expected.data, 2100 * 4));
}

// A call that fails before it reads a token, on the counter map or on a deleted index,
// leaves no candidate of an earlier call in the result it was given.
TEST(RetrieveGuards, AFailureBeforeTheTokensEmptiesTheResult) {
  const std::string name = UniqueIndexName("early_failure");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  FaultInjectingKeystore index(stores.index());
  stores.Lend(BackingStoreType::Index, index);
  NewIndexConfig config = NewConfig(name, CountingKey(5), stores, 1, 4);
  Client client(config, QuietLogger());
  ItemBatch batch = MakeBatch("f", 3, 1);
  client.AddItems(batch, {0, 0, 0});
  std::vector<uint32_t> probe = {0};
  const auto expect_emptied = [](const RetrieveNeighborsResult& result) {
    EXPECT_TRUE(result.matching_ids.empty());
    EXPECT_TRUE(result.present.empty());
    EXPECT_EQ(result.embeddings.data, nullptr);
    EXPECT_EQ(result.embeddings.rows, 0u);
    // Even an emptied result keeps one offset more than there are probed centroids, so a caller
    // can still walk the ranges and finds this one empty.
    EXPECT_EQ(result.centroid_to_matching_indices, (std::vector<uint64_t>{0, 0}));
  };

  RetrieveNeighborsResult result;
  // Fills the result first; without these three candidates the checks after the failure would pass
  // on a result that was empty all along.
  client.RetrieveNeighbors(probe, result);
  ASSERT_EQ(result.matching_ids.size(), 3u);
  // Set only after the successful retrieval above, so the failure hits the read of the counter map
  // in the next one.
  index.FailNthCall(KeystoreOperation::GetMap, 1, std::runtime_error("map unreadable"));
  EXPECT_THROW(client.RetrieveNeighbors(probe, result), std::runtime_error);
  expect_emptied(result);

  // The failed call does no lasting harm: the same client and the same result object work again.
  // This also refills the result for the second case.
  client.RetrieveNeighbors(probe, result);
  ASSERT_EQ(result.matching_ids.size(), 3u);
  client.DeleteIndex(true);
  EXPECT_THROW(client.RetrieveNeighbors(probe, result), std::runtime_error);
  expect_emptied(result);
}

// Another index object of the process may change the payload width (training it) between
// a read's check of the width and its read of the records: the rows that come back are then
// of another width, and reading them at the checked one would run past their end.
TEST(RetrieveGuards, PayloadRecordsOfAnotherWidthThanCheckedFailTheRead) {
  const std::string name = UniqueIndexName("width_race");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  FaultInjectingKeystore vectors(stores.vectors());
  stores.Lend(BackingStoreType::Vectors, vectors);
  NewIndexConfig config = NewConfig(name, CountingKey(9), stores, 1, 8);
  Client client(config, QuietLogger());
  ItemBatch batch = MakeBatch("r", 10, 2);
  client.AddItems(batch, std::vector<uint32_t>(10, 0));
  // The index id follows from the name and key alone, which lets the test change the value size in
  // the store without asking the client.
  const uint64_t index_id = OracleIndex(name, CountingKey(9)).index_id;
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back("r" + std::to_string(i));
  const std::pair<const char*, std::function<void()>> reads[] = {
      {"RetrieveItems", [&] { (void)client.RetrieveItems(ids, {}); }},
      {"RetrieveAllEmbeddings", [&] { (void)client.RetrieveAllEmbeddings(); }},
  };
  for (const auto& [what, read] : reads) {
    SCOPED_TRACE(what);
    zelvor::test_support::Gate reading;
    zelvor::test_support::Gate narrowed;
    // The first payload read signals reading and then waits for narrowed. The width is therefore
    // changed after the client has checked it and before the records are fetched.
    vectors.PauseNthCall(KeystoreOperation::BatchGetItems, 1, reading, narrowed);
    std::string message;
    // The read runs on its own thread because it blocks at the gate. It alone writes message,
    // which is looked at only after the join.
    std::thread reader([&] { message = ThrownMessage<std::runtime_error>(read); });
    reading.Wait();
    // A record is 28 bytes longer than its payload: 8-byte rows take 36 bytes, and 8 + 24 = 32 is
    // the size for 4-byte rows. These are the two widths in the expected message.
    stores.vectors().SetValueSize(index_id, 8 + 24);  // as training to 4-byte rows would
    narrowed.Open();
    reader.join();
    EXPECT_EQ(message, "Vectors store returned 10 records of 32 bytes for 10 records of 36 bytes");
    // Restores the 36 bytes, so that the next read again starts from the width the client expects.
    stores.vectors().SetValueSize(index_id, 8 + 28);
  }
}

TEST(RetrieveGuards, AQueryGpuFlagAndAnUnknownCentroidAreRefused) {
  const std::string name = UniqueIndexName("guards");
  StoreSet stores(zelvor::Location::ThreadSafeMemory);
  NewIndexConfig config = NewConfig(name, CountingKey(6), stores, 2, 4);
  { Client creator(config, QuietLogger()); }
  ExistingIndexConfig existing = ExistingConfig(name, CountingKey(6), stores);
  // The flag does not stop the client from opening; the constructor below is outside the try
  // block, and the refusal comes with the first retrieval.
  existing.gpu_accelerated = zelvor::GPUConfig::kQuery;
  Client gpu(existing, QuietLogger());
  RetrieveNeighborsResult result;
  std::vector<uint32_t> probe = {0};
  try {
    gpu.RetrieveNeighbors(probe, result);
    FAIL() << "the query flag was ignored";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), zelvor::kNoCudaMessage);
  }
  existing.gpu_accelerated = 0;
  Client cpu(existing, QuietLogger());
  // With two centroids the valid ids are 0 and 1, so 2 is the first one beyond. The valid 0 beside
  // it does not save the call.
  std::vector<uint32_t> beyond = {0, 2};
  EXPECT_THROW(cpu.RetrieveNeighbors(beyond, result), std::out_of_range);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing
