// Bodies of the store contract suite (see keystore_contract.h).
#include "storage/keystore_contract.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace zelvor_encrypted_index::testing_support {

using internal::backing_store::MapAndVersion;
using zelvor::Array2D;

// Runs one set of checks against each store kind that the test parameter describes. A test asks
// Store() for a role, which builds the store through the parameter's factory on first use and
// keeps it for the rest of that test, then writes recognisable bytes from PatternBytes and
// compares what comes back. Where store kinds may behave differently, differences() selects the
// expected result or skips the test. SetUp gives every test its own index ids, config name prefix
// and directory, so tests can share a server or disk without meeting each other's data.
std::string ContractParamName(const testing::TestParamInfo<KeystoreContractParam>& info) { return info.param.name; }

// The bytes depend on both key and position, so a row from the wrong key or a shifted copy shows
// up. Key 1 gives 132, 139, 146 and key 2 gives 7, 14, 21, because the sum is cut to its low 8
// bits. Neighbouring bytes differ by 7, so a pattern of two or more bytes can't be mistaken for
// the zero row of a missing key. Keys that are equal modulo 256 give the same bytes.
std::vector<uint8_t> PatternBytes(uint64_t key, size_t length) {
  std::vector<uint8_t> bytes(length);
  for (size_t j = 0; j < length; ++j) bytes[j] = static_cast<uint8_t>(key * 131 + j * 7 + 1);
  return bytes;
}

// Row i is the pattern of keys[i]. These pattern keys need not be the keys the rows are stored
// under: tests pass others, such as 50 and 51 for two rows of key 5, to tell apart writes that
// share a key.
Array2D<unsigned char> PatternRows(const std::vector<uint64_t>& keys, size_t width) {
  Array2D<unsigned char> rows(keys.size(), width);
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::vector<uint8_t> bytes = PatternBytes(keys[i], width);
    std::copy(bytes.begin(), bytes.end(), rows.row(i));
  }
  return rows;
}

// Returns a copy, so it can be taken from a temporary matrix that is gone after the statement. The
// row must exist: r has to be below matrix.rows, and callers check for an empty matrix first where
// one is possible.
std::vector<uint8_t> RowBytes(const Array2D<unsigned char>& matrix, uint64_t r) {
  return std::vector<uint8_t>(matrix.row(r), matrix.row(r) + matrix.cols);
}

// Process id and counter occupy separate bit ranges, so test processes running side by side on one
// machine get different ids. Process 1000 starts with 0x5a170003e8000100. Consecutive ids lie 256
// apart, which leaves room for the ids that tests derive by adding 64 or 128. The counter has 16
// bits before it reaches the process id's bits.
uint64_t UniqueIndexId() {
  static std::atomic<uint64_t> counter{1};
  return 0x5a17000000000000ULL + (static_cast<uint64_t>(::getpid()) << 24) + (counter++ << 8);
}

void KeystoreContractTest::SetUp() {
  index_id_ = UniqueIndexId();
  other_index_id_ = index_id_ + 64;
  // Config items are addressed by name alone, without an index id, so the id goes into the name to
  // keep tests apart.
  name_prefix_ = "contract" + std::to_string(index_id_) + "_";
  scratch_ = std::filesystem::temp_directory_path() / ("zelvor_contract_" + std::to_string(index_id_));
  // A process id can be reused by the system, so a directory of the same name may remain from an
  // earlier run; it is emptied before any store opens it.
  std::filesystem::remove_all(scratch_);
  std::filesystem::create_directories(scratch_);
}

void KeystoreContractTest::TearDown() {
  // The stores go first, because they were given this directory and may still use files in it
  // while they are being destroyed.
  stores_.clear();
  // With an error code the removal does not throw, so a directory that cannot be deleted does not
  // fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

// Repeated calls with one role return the same object, so its in-memory state lasts through the
// test. The reference is valid until Reopen is called for that role or TearDown runs. All roles
// receive the same directory.
Keystore& KeystoreContractTest::Store(BackingStoreType role) {
  std::unique_ptr<Keystore>& store = stores_[role];
  if (!store) store = GetParam().make(role, scratch_);
  return *store;
}

Keystore& KeystoreContractTest::Reopen(BackingStoreType role) {
  // The old object is destroyed before the factory runs again, so the new one can know only what
  // was kept outside the object. References obtained earlier for this role dangle from here on.
  stores_.erase(role);
  return Store(role);
}

namespace {

constexpr uint64_t kMapKey = ~0ULL;  // the key the encrypted client uses for its counter map
constexpr uint64_t kVersionKey = 42;

// An absent map has no row 0 to copy, so it is turned into an empty vector before RowBytes is
// reached.
std::vector<uint8_t> MapBytes(const MapAndVersion& map) {
  if (map.map.empty()) return {};
  return RowBytes(map.map, 0);
}

// The message must match exactly, not just the exception type. A call that returns normally is
// recorded as a failure without ending the test, and any other exception type passes through to
// the test framework, which fails the test.
template <typename Fn>
void ExpectInvalidArgument(Fn&& fn, const std::string& text) {
  try {
    fn();
    ADD_FAILURE() << "expected std::invalid_argument \"" << text << "\"";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), text);
  }
}

}  // namespace

// Expected version 0 means that no map exists yet. Each successful push raises the version by one,
// here 0 to 1 to 2, and a push whose expected version differs from the stored one returns false
// and must leave both map and version alone.
TEST_P(KeystoreContractTest, VersionedMapIsCompareAndSet) {
  Keystore& store = Store(BackingStoreType::Index);
  const std::vector<uint8_t> first = PatternBytes(1, 40), second = PatternBytes(2, 3);

  MapAndVersion absent = store.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(absent.version, 0u);
  EXPECT_TRUE(absent.map.empty());
  EXPECT_EQ(absent.map.data, nullptr);

  ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, first.data(), first.size(), kVersionKey, 0));
  MapAndVersion stored = store.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(stored.version, 1u);
  EXPECT_EQ(stored.map.rows, 1u);
  EXPECT_EQ(MapBytes(stored), first);

  // A stale expected version (0 again) and one ahead of the store both change nothing.
  EXPECT_FALSE(store.PushMapImpl(index_id_, kMapKey, second.data(), second.size(), kVersionKey, 0));
  // A store that merely rejected older versions would accept 5 while it holds 1; the comparison
  // has to be for equality.
  EXPECT_FALSE(store.PushMapImpl(index_id_, kMapKey, second.data(), second.size(), kVersionKey, 5));
  stored = store.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(stored.version, 1u);
  EXPECT_EQ(MapBytes(stored), first);

  // The new map has 3 bytes where the old one had 40, so remains of the longer value would be
  // noticed.
  ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, second.data(), second.size(), kVersionKey, 1));
  stored = store.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(stored.version, 2u);
  EXPECT_EQ(MapBytes(stored), second);

  // Another index of the same store has its own map.
  EXPECT_EQ(store.GetMapImpl(other_index_id_, kMapKey, kVersionKey).version, 0u);
  EXPECT_TRUE(store.PushMapImpl(other_index_id_, kMapKey, first.data(), first.size(), kVersionKey, 0));
}

// Applies to stores that put the map and its version among the ordinary items. Both then count in
// the total, appear in the key list and can be read or overwritten by item calls.
TEST_P(KeystoreContractTest, MapAndVersionAreTwoItemsOfTheKeySpace) {
  if (!differences().map_entries_are_items) GTEST_SKIP() << "this store keeps maps apart from items";
  Keystore& store = Store(BackingStoreType::Index);
  const std::vector<uint8_t> map = PatternBytes(3, 17);
  ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, map.data(), map.size(), kVersionKey, 0));

  EXPECT_EQ(store.GetTotalSize(index_id_), 2u);
  std::vector<uint64_t> keys = store.GetAllKeys(index_id_);
  // The order of GetAllKeys is not part of the contract, so the keys are sorted before comparing.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{kVersionKey, kMapKey}));
  const auto values = store.BatchGetVariableImpl(index_id_, {kVersionKey, kMapKey});
  EXPECT_EQ(values[0], (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));  // version 1, little-endian
  EXPECT_EQ(values[1], map);

  // Overwriting the version item is seen by the next compare-and-set.
  const std::vector<uint8_t> version7 = {7, 0, 0, 0, 0, 0, 0, 0};
  store.PushItem(index_id_, kVersionKey, version7.data(), version7.size());
  EXPECT_EQ(store.GetMapImpl(index_id_, kMapKey, kVersionKey).version, 7u);
  // Version 1 is the last one written through PushMapImpl. A store that trusted its own remembered
  // version over the item would wrongly accept it.
  EXPECT_FALSE(store.PushMapImpl(index_id_, kMapKey, map.data(), map.size(), kVersionKey, 1));
  EXPECT_TRUE(store.PushMapImpl(index_id_, kMapKey, map.data(), map.size(), kVersionKey, 7));

  store.DeleteIndexImpl(index_id_);
  const MapAndVersion deleted = store.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(deleted.version, 0u);
  EXPECT_TRUE(deleted.map.empty());
}

// A missing key must still hold its place in the result: a fixed-width read gives a zero row, a
// variable read an empty value. Otherwise later results would be matched to the wrong keys.
TEST_P(KeystoreContractTest, MissingKeysReadAsZeroRowsOrEmptyValues) {
  Keystore& store = Store();
  // No size was set for this index, so this pins the default width of 8 that many of the other
  // tests rely on.
  EXPECT_EQ(store.GetValueSizeImpl(index_id_), 8u);
  store.BatchPushItemsImpl(index_id_, {10, 30}, PatternRows({10, 30}, 8));

  const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_id_, {10, 20, 30});
  ASSERT_EQ(rows.rows, 3u);
  ASSERT_EQ(rows.cols, 8u);
  EXPECT_EQ(RowBytes(rows, 0), PatternBytes(10, 8));
  EXPECT_EQ(RowBytes(rows, 1), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(RowBytes(rows, 2), PatternBytes(30, 8));

  // The keys are asked for in descending order to show that results follow the request, not the
  // order of storage.
  const auto values = store.BatchGetVariableImpl(index_id_, {30, 20, 10});
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], PatternBytes(30, 8));
  EXPECT_TRUE(values[1].empty());
  EXPECT_EQ(values[2], PatternBytes(10, 8));

  EXPECT_TRUE(store.GetItem(index_id_, 20).empty());

  // An index that never stored anything reads the same way.
  const Array2D<unsigned char> never = store.BatchGetItemsImpl(other_index_id_, {1, 2});
  ASSERT_EQ(never.rows, 2u);
  EXPECT_EQ(RowBytes(never, 1), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(store.BatchGetVariableImpl(other_index_id_, {1}), std::vector<std::vector<uint8_t>>(1));
  EXPECT_EQ(store.GetTotalSize(other_index_id_), 0u);
  EXPECT_TRUE(store.GetAllKeys(other_index_id_).empty());
}

TEST_P(KeystoreContractTest, EmptyKeyLists) {
  Keystore& store = Store();
  store.BatchPushItemsImpl(index_id_, {1}, PatternRows({1}, 8));

  // With no keys the result has no columns either, although the value size is 8.
  const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_id_, {});
  EXPECT_EQ(rows.rows, 0u);
  EXPECT_EQ(rows.cols, 0u);
  EXPECT_TRUE(store.BatchGetVariableImpl(index_id_, {}).empty());
  store.BatchDeleteItemsImpl(index_id_, {});
  EXPECT_EQ(store.GetTotalSize(index_id_), 1u);

  ExpectInvalidArgument([&] { store.BatchPushItemsImpl(index_id_, {}, Array2D<unsigned char>(0, 8)); },
                        "No keys provided for batch insertion");
  ExpectInvalidArgument([&] { store.BatchPushVariableImpl(index_id_, {}, {}); },
                        "No keys provided for batch insertion");
}

// Counts are compared before anything is written: after three refused batches, with too few values
// and with too many, the index is still empty.
TEST_P(KeystoreContractTest, CountMismatchWritesNothing) {
  Keystore& store = Store();
  const std::vector<uint64_t> keys = {1, 2, 3};
  ExpectInvalidArgument([&] { store.BatchPushItemsImpl(index_id_, keys, PatternRows({1, 2}, 8)); },
                        differences().count_mismatch_text);
  // An empty variable text means that the store uses the same message for both kinds of batch.
  const std::string& variable_text = differences().variable_count_mismatch_text.empty()
                                         ? differences().count_mismatch_text
                                         : differences().variable_count_mismatch_text;
  ExpectInvalidArgument(
      [&] { store.BatchPushVariableImpl(index_id_, keys, {PatternBytes(1, 4), PatternBytes(2, 4)}); },
      variable_text);
  ExpectInvalidArgument(
      [&] { store.BatchPushVariableImpl(index_id_, {1}, {PatternBytes(1, 4), PatternBytes(2, 4)}); },
      variable_text);
  EXPECT_EQ(store.GetTotalSize(index_id_), 0u);
}

TEST_P(KeystoreContractTest, RowWidthFollowsTheValueSize) {
  Keystore& store = Store();
  store.SetValueSizeImpl(index_id_, 36);
  EXPECT_EQ(store.GetValueSizeImpl(index_id_), 36u);
  store.BatchPushItemsImpl(index_id_, {1, 2}, PatternRows({1, 2}, 36));
  Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_id_, {2, 1});
  ASSERT_EQ(rows.cols, 36u);
  EXPECT_EQ(RowBytes(rows, 0), PatternBytes(2, 36));
  EXPECT_EQ(RowBytes(rows, 1), PatternBytes(1, 36));

  if (differences().checks_row_width) {
    // Two rows of 8 bytes make 16 bytes, which is not a multiple of the value size 36, so the
    // whole batch is refused and the total stays at 2.
    ExpectInvalidArgument([&] { store.BatchPushItemsImpl(index_id_, {3, 4}, PatternRows({3, 4}, 8)); },
                          "Amount of data must be divisible by the size of each value");
    EXPECT_EQ(store.GetTotalSize(index_id_), 2u);
  } else {
    // Stored as given; a fixed-row read of another width gives a zero row.
    store.BatchPushItemsImpl(index_id_, {3}, PatternRows({3}, 8));
    EXPECT_EQ(RowBytes(store.GetItem(index_id_, 3), 0), PatternBytes(3, 8));
    rows = store.BatchGetItemsImpl(index_id_, {3});
    EXPECT_EQ(RowBytes(rows, 0), std::vector<uint8_t>(36, 0));
  }
}

TEST_P(KeystoreContractTest, ValueSizeIsKeptPerIndex) {
  // One client's stores serve all of its indexes: two payload sizes must not clash.
  Keystore& store = Store();
  store.SetValueSizeImpl(index_id_, 12);
  store.SetValueSizeImpl(other_index_id_, 540);
  // A third index, for which no size was set, keeps the default while its two neighbours have 12
  // and 540.
  EXPECT_EQ(store.GetValueSizeImpl(index_id_ + 128), 8u);

  store.BatchPushItemsImpl(index_id_, {1, 2}, PatternRows({1, 2}, 12));
  // Both indexes use keys 1 and 2, but the patterns here come from 11 and 12, so a row read from
  // the wrong index differs in content as well as in width.
  store.BatchPushItemsImpl(other_index_id_, {1, 2}, PatternRows({11, 12}, 540));
  const Array2D<unsigned char> small = store.BatchGetItemsImpl(index_id_, {1, 2});
  const Array2D<unsigned char> large = store.BatchGetItemsImpl(other_index_id_, {1, 2});
  ASSERT_EQ(small.cols, 12u);
  ASSERT_EQ(large.cols, 540u);
  EXPECT_EQ(RowBytes(small, 1), PatternBytes(2, 12));
  EXPECT_EQ(RowBytes(large, 1), PatternBytes(12, 540));
}

TEST_P(KeystoreContractTest, FixedReadOfAValueOfAnotherLength) {
  Keystore& store = Store();
  const std::vector<uint8_t> shorter = PatternBytes(1, 5), longer = PatternBytes(2, 12);
  // In some stores batch reads do not see values written by PushItem, so there the two values go
  // in through the variable batch instead.
  if (differences().batch_reads_see_single_items) {
    store.PushItem(index_id_, 1, shorter.data(), shorter.size());
    store.PushItem(index_id_, 2, longer.data(), longer.size());
  } else {
    store.BatchPushVariableImpl(index_id_, {1, 2}, {shorter, longer});
  }
  const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_id_, {1, 2});
  std::vector<uint8_t> expected_short(8, 0), expected_long(8, 0);
  // Reading as a prefix means that the 5-byte value fills the first five columns and leaves three
  // zeros, while the 12-byte value is cut to its first 8 bytes. Other stores give a zero row for
  // both lengths.
  if (differences().reads_short_values_as_prefix) {
    std::copy(shorter.begin(), shorter.end(), expected_short.begin());
    std::copy(longer.begin(), longer.begin() + 8, expected_long.begin());
  }
  EXPECT_EQ(RowBytes(rows, 0), expected_short);
  EXPECT_EQ(RowBytes(rows, 1), expected_long);
  // The variable read returns the values whole.
  EXPECT_EQ(store.BatchGetVariableImpl(index_id_, {1, 2}), (std::vector<std::vector<uint8_t>>{shorter, longer}));
}

TEST_P(KeystoreContractTest, DuplicateKeysInOneBatchKeepTheLastRow) {
  Keystore& store = Store();
  // Key 5 occurs at positions 0 and 2 with patterns 50 and 51; the later row must win even if the
  // store sorts or groups the batch.
  store.BatchPushItemsImpl(index_id_, {5, 1, 5, 3}, PatternRows({50, 10, 51, 30}, 8));
  const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index_id_, {1, 3, 5});
  EXPECT_EQ(RowBytes(rows, 0), PatternBytes(10, 8));
  EXPECT_EQ(RowBytes(rows, 1), PatternBytes(30, 8));
  EXPECT_EQ(RowBytes(rows, 2), PatternBytes(51, 8));

  store.BatchPushVariableImpl(index_id_, {7, 7}, {PatternBytes(70, 3), PatternBytes(71, 9)});
  EXPECT_EQ(store.BatchGetVariableImpl(index_id_, {7})[0], PatternBytes(71, 9));
  // Keys 1, 3, 5 and 7 remain, so a repeated key counts once.
  EXPECT_EQ(store.GetTotalSize(index_id_), 4u);
}

TEST_P(KeystoreContractTest, VariableValuesKeepTheirLengths) {
  Keystore& store = Store(BackingStoreType::Metadata);
  store.BatchPushVariableImpl(index_id_, {1, 2, 3}, {PatternBytes(1, 1), PatternBytes(2, 1000), PatternBytes(3, 9)});
  store.BatchPushVariableImpl(index_id_, {3, 4}, {std::vector<uint8_t>{}, PatternBytes(4, 2)});
  const auto values = store.BatchGetVariableImpl(index_id_, {1, 2, 3, 4});
  EXPECT_EQ(values[0], PatternBytes(1, 1));
  EXPECT_EQ(values[1], PatternBytes(2, 1000));
  EXPECT_EQ(values[3], PatternBytes(4, 2));
  // Key 3 held 9 bytes before the empty value was pushed. A store that keeps empty values now
  // returns nothing for it, while one that doesn't still returns the earlier 9 bytes.
  if (differences().stores_empty_variable_values) {
    EXPECT_TRUE(values[2].empty());
  } else {
    EXPECT_EQ(values[2], PatternBytes(3, 9));
  }
}

TEST_P(KeystoreContractTest, SingleItemOperations) {
  Keystore& store = Store();
  const std::vector<uint8_t> first = PatternBytes(1, 13), second = PatternBytes(2, 4);
  store.PushItem(index_id_, 99, first.data(), first.size());
  Array2D<unsigned char> item = store.GetItem(index_id_, 99);
  ASSERT_EQ(item.rows, 1u);
  EXPECT_EQ(RowBytes(item, 0), first);
  store.PushItem(index_id_, 99, second.data(), second.size());
  EXPECT_EQ(RowBytes(store.GetItem(index_id_, 99), 0), second);

  // A null pointer is allowed when the length is zero. The read below is empty whether the store
  // keeps an empty item or keeps none, so both behaviours pass.
  store.PushItem(index_id_, 100, nullptr, 0);
  EXPECT_TRUE(store.GetItem(index_id_, 100).empty());

  store.DeleteItem(index_id_, 99);
  store.DeleteItem(index_id_, 12345);  // never stored: no error
  EXPECT_TRUE(store.GetItem(index_id_, 99).empty());
}

TEST_P(KeystoreContractTest, BatchDeleteIgnoresMissingKeys) {
  Keystore& store = Store();
  store.BatchPushItemsImpl(index_id_, {1, 2, 3}, PatternRows({1, 2, 3}, 8));
  store.BatchDeleteItemsImpl(index_id_, {2, 77});
  std::vector<uint64_t> keys = store.GetAllKeys(index_id_);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(RowBytes(store.BatchGetItemsImpl(index_id_, {2}), 0), std::vector<uint8_t>(8, 0));
  store.BatchDeleteItemsImpl(other_index_id_, {1});  // an index with nothing stored
  EXPECT_EQ(store.GetTotalSize(index_id_), 2u);
}

TEST_P(KeystoreContractTest, DeleteIndexClearsOnlyItsKeySpace) {
  Keystore& config_store = Store(BackingStoreType::Config);
  // Where the config role takes nothing but config items, the index data goes to the index role.
  // Otherwise one store holds both, which is the harder case: deleting the index must then spare a
  // config item in the same store.
  Keystore& store = differences().config_role_keeps_only_config_items ? Store(BackingStoreType::Index) : config_store;
  const std::string config_name = name_prefix_ + "kept.zei";
  const std::vector<uint8_t> config = PatternBytes(9, 20);
  config_store.PushConfigItem(config_name, config.data(), config.size());
  store.BatchPushItemsImpl(index_id_, {1, 2}, PatternRows({1, 2}, 8));
  store.BatchPushItemsImpl(other_index_id_, {1, 2}, PatternRows({21, 22}, 8));
  ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, config.data(), config.size(), kVersionKey, 0));

  store.DeleteIndexImpl(index_id_);
  EXPECT_EQ(store.GetTotalSize(index_id_), 0u);
  EXPECT_TRUE(store.GetAllKeys(index_id_).empty());
  EXPECT_EQ(RowBytes(store.BatchGetItemsImpl(index_id_, {1}), 0), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(store.GetMapImpl(index_id_, kMapKey, kVersionKey).version, 0u);
  EXPECT_EQ(store.GetTotalSize(other_index_id_), 2u);
  EXPECT_EQ(RowBytes(store.BatchGetItemsImpl(other_index_id_, {2}), 0), PatternBytes(22, 8));
  EXPECT_EQ(config_store.ConfigItemExists(config_name), differences().keeps_config_items);

  store.DeleteIndexImpl(index_id_);  // nothing left: no error
  // A deleted index can be written again at once, and only the new item counts.
  store.BatchPushItemsImpl(index_id_, {5}, PatternRows({5}, 8));
  EXPECT_EQ(store.GetTotalSize(index_id_), 1u);
}

TEST_P(KeystoreContractTest, RolesKeepTheirItemsApart) {
  Keystore& contents = Store(BackingStoreType::Contents);
  Keystore& vectors = Store(BackingStoreType::Vectors);
  EXPECT_EQ(contents.GetBackingStoreType(), BackingStoreType::Contents);
  EXPECT_EQ(vectors.GetBackingStoreType(), BackingStoreType::Vectors);
  EXPECT_EQ(vectors.GetLocation(), GetParam().location);
  // The same index id and key are then read through the other role, so only the role can keep the
  // two apart.
  contents.BatchPushVariableImpl(index_id_, {1}, {PatternBytes(1, 8)});
  EXPECT_EQ(vectors.GetTotalSize(index_id_), 0u);
  EXPECT_TRUE(vectors.BatchGetVariableImpl(index_id_, {1})[0].empty());
}

TEST_P(KeystoreContractTest, ConfigItems) {
  Keystore& store = Store(BackingStoreType::Config);
  const std::string name = name_prefix_ + "index.zvs";
  const std::vector<uint8_t> first = PatternBytes(1, 300), second = PatternBytes(2, 5);
  EXPECT_FALSE(store.ConfigItemExists(name));
  if (differences().missing_config_item_throws) {
    EXPECT_THROW((void)store.LoadConfigItem(name), std::runtime_error);
  } else {
    EXPECT_TRUE(store.LoadConfigItem(name).empty());
  }
  store.DeleteConfigItem(name);  // absent: no error

  store.PushConfigItem(name, first.data(), first.size());
  // Such a store accepts the push without an error but drops the item: it does not exist
  // afterwards and loading it throws.
  if (!differences().keeps_config_items) {
    EXPECT_FALSE(store.ConfigItemExists(name));
    EXPECT_THROW((void)store.LoadConfigItem(name), std::runtime_error);
    return;
  }
  EXPECT_TRUE(store.ConfigItemExists(name));
  Array2D<unsigned char> loaded = store.LoadConfigItem(name);
  ASSERT_EQ(loaded.rows, 1u);
  EXPECT_EQ(RowBytes(loaded, 0), first);
  store.PushConfigItem(name, second.data(), second.size());
  EXPECT_EQ(RowBytes(store.LoadConfigItem(name), 0), second);
  // Shares the prefix and differs only in its ending, so names must be matched whole.
  EXPECT_FALSE(store.ConfigItemExists(name_prefix_ + "index.zei"));

  store.DeleteConfigItem(name);
  EXPECT_FALSE(store.ConfigItemExists(name));
}

TEST_P(KeystoreContractTest, ReopenedStoreKeepsEverything) {
  if (!differences().persistent) GTEST_SKIP() << "data lives only as long as the store object";
  const std::string name = name_prefix_ + "persisted.zei";
  const std::vector<uint8_t> map = PatternBytes(4, 64), config = PatternBytes(5, 7);
  // Looks the store up on every call instead of holding a reference, so that after a reopen it
  // reaches the new object.
  auto config_store = [&]() -> Keystore& {
    return Store(differences().config_role_keeps_only_config_items ? BackingStoreType::Config
                                                                    : BackingStoreType::Index);
  };
  {
    Keystore& store = Store(BackingStoreType::Index);
    store.SetValueSizeImpl(index_id_, 8);
    store.BatchPushItemsImpl(index_id_, {1, 2}, PatternRows({1, 2}, 8));
    store.BatchPushVariableImpl(index_id_, {3}, {PatternBytes(3, 33)});
    ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, map.data(), map.size(), kVersionKey, 0));
    // The second push moves the version to 2, so the check after reopening can tell the latest
    // version from the first one.
    ASSERT_TRUE(store.PushMapImpl(index_id_, kMapKey, map.data(), map.size(), kVersionKey, 1));
    config_store().PushConfigItem(name, config.data(), config.size());
  }
  // A separate config store is reopened too; otherwise the config item would be read back from the
  // object that wrote it. When the index role holds it, the next line covers this.
  if (differences().config_role_keeps_only_config_items) Reopen(BackingStoreType::Config);
  Keystore& reopened = Reopen(BackingStoreType::Index);
  EXPECT_EQ(RowBytes(reopened.BatchGetItemsImpl(index_id_, {2}), 0), PatternBytes(2, 8));
  EXPECT_EQ(reopened.BatchGetVariableImpl(index_id_, {3})[0], PatternBytes(3, 33));
  const MapAndVersion stored = reopened.GetMapImpl(index_id_, kMapKey, kVersionKey);
  EXPECT_EQ(stored.version, 2u);
  EXPECT_EQ(MapBytes(stored), map);
  EXPECT_EQ(RowBytes(config_store().LoadConfigItem(name), 0), config);
  // Three items were pushed under keys 1, 2 and 3; the map and its version add two more where they
  // count as items.
  EXPECT_EQ(reopened.GetTotalSize(index_id_), differences().map_entries_are_items ? 5u : 3u);
}

}  // namespace zelvor_encrypted_index::testing_support
