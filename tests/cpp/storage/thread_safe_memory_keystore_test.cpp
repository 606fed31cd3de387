/*
 * Runs the shared keystore contract against the thread-safe memory store, then checks the
 * behaviour peculiar to it: data shared between objects, key spaces formed from index id and role,
 * versioned map installs, value-size changes and in-place views. Because the data is process-wide,
 * tests work on ids from UniqueIndexId, and a second object is enough to observe what the first
 * one wrote. The longer tests keep a plain map beside the store, apply the same pushes and erases
 * to both, and compare full reads after each phase. ViewedValues does that comparison's reading
 * through a view and also checks the visiting rules.
 */
#include "storage/thread_safe_memory_keystore.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <span>
#include <stdexcept>
#include <unordered_map>

#include "storage/keystore_contract.h"
#include "support/log_capture.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;

using internal::backing_store::ThreadSafeMemoryKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

// Factory in the shape the contract suite calls. The path goes unused because nothing here is kept
// on disk, and the role alone selects which data the object sees.
std::unique_ptr<Keystore> MakeThreadSafe(BackingStoreType role, const std::filesystem::path&) {
  DBConfig config;
  return std::make_unique<ThreadSafeMemoryKeystore>(config, role);
}

// Tells the shared contract where its expectations have to bend for this store. A change in the
// store's behaviour on one of these points must be matched here, or the contract tests will check
// for the wrong outcome.
KeystoreDifferences ThreadSafeDifferences() {
  KeystoreDifferences differences;
  differences.missing_config_item_throws = false;
  differences.checks_row_width = false;
  differences.stores_empty_variable_values = true;
  // Text without the operation name; the log lines expected in RefusedPushesLogTheirOperation
  // append " in BatchPushItems" or " in BatchPushVariable" to it.
  differences.count_mismatch_text = "Keys and values sizes do not match";
  // The data outlives every object (process-wide registries), so a new object sees it.
  differences.persistent = true;
  return differences;
}

INSTANTIATE_TEST_SUITE_P(ThreadSafeMemory, KeystoreContractTest,
                         testing::Values(KeystoreContractParam{"ThreadSafeMemory", Location::ThreadSafeMemory,
                                                               MakeThreadSafe, ThreadSafeDifferences()}),
                         ContractParamName);

class ThreadSafeMemoryKeystoreTest : public testing::Test {
 protected:
  // Builds a fresh object on each call, yet two calls with the same role reach the same data, so a
  // test may use a temporary just to read.
  ThreadSafeMemoryKeystore Make(BackingStoreType role) { return ThreadSafeMemoryKeystore(config_, role); }

  DBConfig config_;
  // Data is process-wide: every test works on index ids of its own.
  const uint64_t index_ = UniqueIndexId();
};

TEST_F(ThreadSafeMemoryKeystoreTest, ObjectsOfOneRoleShareDataAndRolesStayApart) {
  ThreadSafeMemoryKeystore writer = Make(BackingStoreType::Vectors);
  ThreadSafeMemoryKeystore reader = Make(BackingStoreType::Vectors);
  ThreadSafeMemoryKeystore other_role = Make(BackingStoreType::Metadata);
  // Key 1 is pushed through one object and must be readable through another of the same role,
  // while the Metadata object gets an empty value for the same index id and key.
  writer.BatchPushVariableImpl(index_, {1}, {PatternBytes(1, 5)});
  writer.PushConfigItem("shared.zei", PatternBytes(2, 3).data(), 3);
  EXPECT_EQ(reader.BatchGetVariableImpl(index_, {1})[0], PatternBytes(1, 5));
  EXPECT_TRUE(other_role.BatchGetVariableImpl(index_, {1})[0].empty());
  EXPECT_TRUE(other_role.ConfigItemExists("shared.zei"));  // configuration items are process-wide
  // Configuration items ignore both role and index id, so this fixed name would stay visible to
  // later tests in the process if it were left behind.
  other_role.DeleteConfigItem("shared.zei");
}

TEST_F(ThreadSafeMemoryKeystoreTest, KeySpaceIsIndexIdPlusRole) {
  // Index id i in role 3 and index id i+1 in role 2 are one key space: items, maps and value sizes.
  ThreadSafeMemoryKeystore vectors = Make(BackingStoreType::Vectors);
  ThreadSafeMemoryKeystore contents = Make(BackingStoreType::Contents);
  vectors.SetValueSizeImpl(index_, 36);
  vectors.BatchPushItemsImpl(index_, {4}, PatternRows({4}, 36));
  EXPECT_EQ(contents.GetValueSizeImpl(index_ + 1), 36u);
  EXPECT_EQ(RowBytes(contents.BatchGetItemsImpl(index_ + 1, {4}), 0), PatternBytes(4, 36));
  // The same index id in the lower role is the sum index_ + 2, not index_ + 3, so it must still be
  // empty.
  EXPECT_EQ(contents.GetTotalSize(index_), 0u);

  const std::vector<uint8_t> map = PatternBytes(9, 10);
  // Expected version 0 means no map yet, and success stores version 1. The same push through the
  // other object then fails, since it still expects 0: the version check spans both roles' views
  // of the key space.
  ASSERT_TRUE(contents.PushMapImpl(index_ + 1, 77, map.data(), map.size(), 78, 0));
  EXPECT_EQ(vectors.GetMapImpl(index_, 77, 78).version, 1u);
  EXPECT_FALSE(vectors.PushMapImpl(index_, 77, map.data(), map.size(), 78, 0));

  // The sum wraps at 2^64.
  const uint64_t last = ~0ULL;
  // Vectors counts as 3, so 2^64 - 1 + 3 wraps to 2, the same sum as index id 2 in role Index,
  // which adds 0. This key space is fixed, not drawn from UniqueIndexId, so another test writing
  // key 1 there would share the entry.
  vectors.BatchPushVariableImpl(last, {1}, {PatternBytes(3, 2)});
  EXPECT_EQ(Make(BackingStoreType::Index).BatchGetVariableImpl(2, {1})[0], PatternBytes(3, 2));
}

TEST_F(ThreadSafeMemoryKeystoreTest, ListAllConfigItemsKeepsStoredIndexStates) {
  ThreadSafeMemoryKeystore config = Make(BackingStoreType::Config);
  const std::string a = "tsm_list_a" + std::to_string(index_), b = "tsm_list_b" + std::to_string(index_);
  const uint8_t byte = 1;
  // Four names, one of which may be listed. The .zei item has another suffix, ".zvs" has nothing
  // before its suffix, and ".zvsx" only contains the suffix; a search that cut at ".zvs" anywhere
  // would list a twice.
  for (const std::string& name : {a + ".zvs", b + ".zei", std::string(".zvs"), a + ".zvsx"}) {
    config.PushConfigItem(name, &byte, 1);
  }
  // Other tests' items share the process-wide list, so names are narrowed to this test's own.
  // Empty names are kept on purpose: a bare ".zvs" wrongly listed as "" would then break the
  // comparison.
  auto ours = [&](std::vector<std::string> names) {
    std::erase_if(names, [&](const std::string& n) { return n != a && n != b && !n.empty(); });
    return names;
  };
  EXPECT_EQ(ours(ThreadSafeMemoryKeystore::ListAllConfigItems()), std::vector<std::string>{a});
  EXPECT_EQ(ours(ListMemoryIndexes(config_)), std::vector<std::string>{a});
  // The only item here whose name does not carry index_, so it is the one that could meet another
  // test's items.
  config.DeleteConfigItem(".zvs");
}

TEST_F(ThreadSafeMemoryKeystoreTest, ValueSizeZeroRefusesFixedReads) {
  LogCapture log;
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Vectors);
  store.SetValueSizeImpl(index_, 0);
  // An empty request returns zero rows even without a usable value size; the refusal starts with
  // the first key asked for.
  EXPECT_EQ(store.BatchGetItemsImpl(index_, {}).rows, 0u);
  try {
    (void)store.BatchGetItemsImpl(index_, {1});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Value size not set");
  }
  // The exception text is bare, while the log line adds the operation. Exactly one error also
  // shows that the empty read above logged none.
  EXPECT_EQ(log.Messages("ERROR"), std::vector<std::string>{"Value size not set in BatchGetItems"});
}

TEST_F(ThreadSafeMemoryKeystoreTest, RefusedPushesLogTheirOperation) {
  // Must be declared before the store: the line count at the end includes the INFO line written by
  // the constructor.
  LogCapture log;
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Vectors);
  EXPECT_THROW(store.BatchPushItemsImpl(index_, {1, 2}, PatternRows({1}, 8)), std::invalid_argument);
  EXPECT_THROW(store.BatchPushVariableImpl(index_, {1, 2}, {{1}}), std::invalid_argument);
  // Both lists are empty, so their counts agree; the push is refused by a separate check with its
  // own message.
  EXPECT_THROW(store.BatchPushVariableImpl(index_, {}, {}), std::invalid_argument);
  EXPECT_EQ(log.Messages("ERROR"), (std::vector<std::string>{"Keys and values sizes do not match in BatchPushItems",
                                                             "Keys and values sizes do not match in BatchPushVariable",
                                                             "No keys provided for batch insertion"}));
  // Reads and deletes of empty lists log nothing.
  (void)store.BatchGetVariableImpl(index_, {});
  store.BatchDeleteItemsImpl(index_, {});
  EXPECT_EQ(log.Lines().size(), 4u);  // the constructor's INFO line and the three above
}

// The version is an ordinary item under key 42, so PushItem can write it directly. Its first eight
// bytes are read as a little-endian number and a shorter entry counts as version 0.
TEST_F(ThreadSafeMemoryKeystoreTest, VersionEntryCountsByItsFirstEightBytes) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Index);
  const std::vector<uint8_t> map = PatternBytes(1, 4);
  // Nine bytes give version 5, the trailing 0xff being ignored. Seven bytes start with the same 5
  // but are too short, so they read as 0.
  const std::vector<uint8_t> nine = {5, 0, 0, 0, 0, 0, 0, 0, 0xff}, seven = {5, 0, 0, 0, 0, 0, 0};
  store.PushItem(index_, 42, nine.data(), nine.size());
  EXPECT_EQ(store.GetMapImpl(index_, 41, 42).version, 5u);
  EXPECT_TRUE(store.PushMapImpl(index_, 41, map.data(), map.size(), 42, 5));
  EXPECT_EQ(store.GetMapImpl(index_, 41, 42).version, 6u);
  store.PushItem(index_, 42, seven.data(), seven.size());
  EXPECT_EQ(store.GetMapImpl(index_, 41, 42).version, 0u);
  // With the short entry in place the store behaves as if no version existed, so a push expecting
  // 0 succeeds although map 41 is already there.
  EXPECT_TRUE(store.PushMapImpl(index_, 41, map.data(), map.size(), 42, 0));
}

TEST_F(ThreadSafeMemoryKeystoreTest, InstallMapFillsOnlyAKeySpaceWithoutVersion) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Index);
  const std::vector<uint8_t> map = PatternBytes(1, 6), newer = PatternBytes(2, 6);
  // Unlike a push, which stores the expected version plus one, an install stores the version it is
  // given, here 5.
  ASSERT_TRUE(store.InstallMap(index_, 41, map.data(), map.size(), 42, 5));
  auto read = store.GetMapImpl(index_, 41, 42);
  EXPECT_EQ(read.version, 5u);
  EXPECT_EQ(RowBytes(read.map, 0), map);
  // Refused although 9 is higher than 5: a version that exists is enough. The push expecting 5
  // below succeeds only if this call left the version alone.
  EXPECT_FALSE(store.InstallMap(index_, 41, newer.data(), newer.size(), 42, 9));
  EXPECT_TRUE(store.PushMapImpl(index_, 41, newer.data(), newer.size(), 42, 5));
  EXPECT_EQ(store.GetMapImpl(index_, 41, 42).version, 6u);
}

// Versions may skip ahead, 5 to 9, but must strictly grow. The refused calls carry different
// bytes, so the final read also proves that the map was not replaced without its version.
TEST_F(ThreadSafeMemoryKeystoreTest, InstallMapIfNewerOnlyMovesForward) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Index);
  const std::vector<uint8_t> v5 = PatternBytes(1, 6), v9 = PatternBytes(2, 6), v7 = PatternBytes(3, 6);
  ASSERT_TRUE(store.InstallMapIfNewer(index_, 41, v5.data(), v5.size(), 42, 5));  // from absent
  ASSERT_TRUE(store.InstallMapIfNewer(index_, 41, v9.data(), v9.size(), 42, 9));
  EXPECT_FALSE(store.InstallMapIfNewer(index_, 41, v7.data(), v7.size(), 42, 7));  // older
  EXPECT_FALSE(store.InstallMapIfNewer(index_, 41, v7.data(), v7.size(), 42, 9));  // same
  const auto read = store.GetMapImpl(index_, 41, 42);
  EXPECT_EQ(read.version, 9u);
  EXPECT_EQ(RowBytes(read.map, 0), v9);
}

TEST_F(ThreadSafeMemoryKeystoreTest, SerialAndParallelReadsAgree) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Vectors);
  std::vector<uint64_t> keys;
  for (uint64_t k = 0; k < 101; ++k) keys.push_back(k * 5);
  // No value size is set beforehand, yet the reads below expect 8-byte rows, so the batch push
  // itself has to establish the width.
  store.BatchPushItemsImpl(index_, keys, PatternRows(keys, 8));
  for (size_t n : {100u, 101u}) {
    std::vector<uint64_t> asked(keys.begin(), keys.begin() + n);
    // Stored keys are multiples of 5, so adding 1 names an absent key: 495 becomes 496 for 100
    // keys, and 500 becomes 501 for 101. It must give a zero row in the fixed read and an empty
    // value in the variable one.
    asked.back() += 1;  // not stored
    const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_, asked);
    const auto values = store.BatchGetVariableImpl(index_, asked);
    for (size_t i = 0; i + 1 < n; ++i) {
      EXPECT_EQ(RowBytes(rows, i), PatternBytes(asked[i], 8));
      EXPECT_EQ(values[i], PatternBytes(asked[i], 8));
    }
    EXPECT_EQ(RowBytes(rows, n - 1), std::vector<uint8_t>(8, 0));
    EXPECT_TRUE(values[n - 1].empty());
  }
}

// Values of the value size sit apart from values of other lengths, and a value-size change
// moves them between the two: whatever the moves, every value reads back as stored, and a
// fixed-row read shows exactly the values of the current size.
TEST_F(ThreadSafeMemoryKeystoreTest, ValueSizeChangesAndOverwritesKeepEveryValue) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Vectors);
  store.SetValueSizeImpl(index_, 8);
  std::map<uint64_t, std::vector<uint8_t>> stored;
  // Records the value in the mirror first and pushes from those same bytes, so later comparisons
  // are against exactly what was stored.
  auto push = [&](uint64_t key, size_t length) {
    stored[key] = PatternBytes(key, length);
    store.PushItem(index_, key, stored[key].data(), length);
  };
  // 100 keys each of 8, 12 and 0 bytes: key 0 gets 8, key 1 gets 12, key 2 is stored empty but
  // still counts as a key.
  for (uint64_t key = 0; key < 300; ++key) push(key, key % 3 == 0 ? 8 : key % 3 == 1 ? 12 : 0);
  // The argument must be the value size in force at the time of the call. A failing ASSERT leaves
  // only this lambda, so the test goes on to its next phase.
  auto check = [&](size_t value_size) {
    SCOPED_TRACE(value_size);
    std::vector<uint64_t> keys;
    for (const auto& entry : stored) keys.push_back(entry.first);
    keys.push_back(100000);  // never stored
    const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_, keys);
    const auto values = store.BatchGetVariableImpl(index_, keys);
    for (size_t i = 0; i + 1 < keys.size(); ++i) {
      const std::vector<uint8_t>& expected = stored[keys[i]];
      ASSERT_EQ(values[i], expected) << keys[i];
      ASSERT_EQ(RowBytes(store.GetItem(index_, keys[i]), 0).size(), expected.size()) << keys[i];
      // At value size 8, key 1 with its 12 bytes shows as eight zeros here, though the variable
      // read above returns it whole. A fixed row alone therefore can't tell a value of another
      // length from an absent key.
      ASSERT_EQ(RowBytes(rows, i), expected.size() == value_size ? expected : std::vector<uint8_t>(value_size, 0))
          << keys[i];
    }
    EXPECT_EQ(RowBytes(rows, keys.size() - 1), std::vector<uint8_t>(value_size, 0));
    EXPECT_EQ(store.GetTotalSize(index_), stored.size());
    // Sorted because the listing order is not relied on; the expected keys come from an ordered
    // map, less the final key that was never stored.
    std::vector<uint64_t> listed = store.GetAllKeys(index_);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, std::vector<uint64_t>(keys.begin(), keys.end() - 1));
  };
  check(8);
  store.SetValueSizeImpl(index_, 12);
  check(12);
  // Overwrites across lengths, removals and slots used again after a removal.
  for (uint64_t key = 0; key < 300; key += 4) push(key, 12);
  // These overwrites cross the current width of 12 the other way: key 1 shrinks from 12 bytes to
  // 8, and must leave the fixed rows without being lost.
  for (uint64_t key = 1; key < 300; key += 4) push(key, 8);
  std::vector<uint64_t> removed;
  // 38 keys, 2, 10 and so on to 298, none touched by the overwrites above. Thirteen of them (10,
  // 34, up to 298) hold 12 bytes, so the 40 new 12-byte values that follow can meet vacated places
  // as well as needing fresh ones.
  for (uint64_t key = 2; key < 300; key += 8) removed.push_back(key);
  store.BatchDeleteItemsImpl(index_, removed);
  for (uint64_t key : removed) stored.erase(key);
  for (uint64_t key = 1000; key < 1040; ++key) push(key, 12);
  check(12);
  store.SetValueSizeImpl(index_, 8);
  check(8);
  // No value size is set after this, so the last check also requires 8-byte rows to be served once
  // the key space has been emptied and written again.
  store.DeleteIndexImpl(index_);
  stored.clear();
  push(5, 8);
  check(8);
}

// What a view shows for `asked` keys: every value by its key's position, each position
// visited once with its own key (ForEachKeyInAnyOrder, whichever order it takes), and the
// presence answered from the key tables alone (HoldsNonEmpty), checked against each other.
std::vector<std::vector<uint8_t>> ViewedValues(const ThreadSafeMemoryKeystore& store, uint64_t index,
                                               const std::vector<uint64_t>& asked) {
  std::vector<std::vector<uint8_t>> seen(asked.size());
  // The callback may run on several threads of the OpenMP team, so it only counts into atomics;
  // the expectations are evaluated after the visit ends.
  std::vector<std::atomic<int>> visits(asked.size());
  std::vector<std::atomic<int>> wrong_keys(asked.size());
  std::vector<std::atomic<int>> wrong_presence(asked.size());
  const auto view = store.ViewInPlace(index);
  view.ForEachKeyInAnyOrder(asked, [&](size_t i, uint64_t key) {
    ++visits[i];
    if (key != asked[i]) {
      ++wrong_keys[i];
      return;
    }
    const std::span<const uint8_t> value = view.Find(key);
    // Presence must be the opposite of emptiness, so equal answers are an error. A key stored with
    // an empty value and an absent key both count as not held.
    if (view.HoldsNonEmpty(key) == value.empty()) ++wrong_presence[i];
    // Written without a lock, which relies on each position being visited once, so that threads
    // touch different elements. The bytes are copied because the result outlives the view.
    seen[i].assign(value.begin(), value.end());
  });
  for (size_t i = 0; i < asked.size(); ++i) {
    EXPECT_EQ(visits[i].load(), 1) << i;
    EXPECT_EQ(wrong_keys[i].load(), 0) << i;
    EXPECT_EQ(wrong_presence[i].load(), 0) << asked[i];
  }
  return seen;
}

TEST_F(ThreadSafeMemoryKeystoreTest, ViewsShowValuesAndPresenceThroughOverwritesErasesAndReshapes) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Id);
  std::map<uint64_t, std::vector<uint8_t>> stored;
  std::vector<uint64_t> asked;  // every key ever used, twice over, and one never stored
  for (uint64_t key = 0; key < 400; ++key) asked.push_back(key * 7919);
  asked.insert(asked.end(), asked.begin(), asked.end());
  asked.push_back(1);
  const auto check = [&] {
    std::vector<std::vector<uint8_t>> expected;
    // Absent and stored-empty keys expect the same empty value. The count test keeps the lookup
    // from adding absent keys to the mirror.
    for (uint64_t key : asked) expected.push_back(stored.count(key) != 0 ? stored[key] : std::vector<uint8_t>());
    ASSERT_EQ(ViewedValues(store, index_, asked), expected);
  };
  // Lengths: empty, the row width of either value size, and one that is never a row width.
  std::mt19937_64 random(5);
  const size_t lengths[] = {0, 8, 12, 21};
  for (int round = 0; round < 6; ++round) {
    for (int step = 0; step < 500; ++step) {
      // Draws only from the first 400 entries, the distinct keys; the rest of the list is their
      // repetition and the key never stored.
      const uint64_t key = asked[random() % 400];
      if (random() % 5 == 0) {
        store.DeleteItem(index_, key);
        stored.erase(key);
        continue;
      }
      // The step enters the seed so that an overwrite of equal length still changes the contents,
      // which lets the check notice a stale value.
      const std::vector<uint8_t> value = PatternBytes(key + step, lengths[random() % 4]);
      store.PushItem(index_, key, value.data(), value.size());
      stored[key] = value;
    }
    check();
    // The next round's writes run under the size set here, so pushes and erases meet both widths;
    // the first round runs before any size is set.
    store.SetValueSizeImpl(index_, round % 2 == 0 ? 8 : 12);  // moves values between slab and table
    check();
  }
  // Fewer keys than the read-ahead window, and a key space never written.
  ASSERT_EQ(ViewedValues(store, index_, {asked[3]}).size(), 1u);
  // Three positions, one key asked twice, must each be visited and come back empty although the
  // key space has no entries.
  EXPECT_EQ(ViewedValues(store, UniqueIndexId(), {5, 6, 5}), std::vector<std::vector<uint8_t>>(3));
  EXPECT_TRUE(ViewedValues(store, index_, {}).empty());
}

// A batch covering much of a large key space is visited in table order, split over the
// OpenMP team: every position still gets its own key's value once, duplicates and absent
// keys included, whichever of the shard's two tables holds most values.
TEST_F(ThreadSafeMemoryKeystoreTest, LargeBatchesShowEveryValueOnce) {
  ThreadSafeMemoryKeystore store = Make(BackingStoreType::Id);
  constexpr size_t kStored = 300000;  // large enough for table order
  // Repeats every five keys: one empty, three of 8 bytes, one of 21. Of the 300000 values 180000
  // have 8 bytes, so setting that size later moves the majority.
  const size_t lengths[] = {0, 8, 8, 8, 21};
  std::mt19937_64 random(11);
  std::vector<uint64_t> stored_keys(kStored);
  std::unordered_map<uint64_t, std::vector<uint8_t>> stored;
  for (size_t n = 0; n < kStored; ++n) {
    stored_keys[n] = random();
    const std::vector<uint8_t> value = PatternBytes(stored_keys[n], lengths[n % 5]);
    store.PushItem(index_, stored_keys[n], value.data(), value.size());
    stored[stored_keys[n]] = value;
  }
  std::vector<uint64_t> asked = stored_keys;
  // Adds 30000 duplicates, then 5000 fresh random keys, for 335000 positions. Should a fresh key
  // happen to be stored, the expected value is still right, as it is looked up in the mirror.
  for (size_t n = 0; n < kStored; n += 10) asked.push_back(stored_keys[n]);
  for (int n = 0; n < 5000; ++n) asked.push_back(random());
  // Mixes duplicates and absent keys among the rest, so a value delivered by visiting order
  // instead of position would show up in the comparison.
  std::shuffle(asked.begin(), asked.end(), random);
  std::vector<std::vector<uint8_t>> expected;
  for (uint64_t key : asked) {
    const auto value = stored.find(key);
    expected.push_back(value != stored.end() ? value->second : std::vector<uint8_t>());
  }
  EXPECT_EQ(ViewedValues(store, index_, asked), expected);  // most values in the other-length table
  store.SetValueSizeImpl(index_, 8);
  EXPECT_EQ(ViewedValues(store, index_, asked), expected);  // most values in the slab
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
