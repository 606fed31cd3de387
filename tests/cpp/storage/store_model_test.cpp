// Random sequences of pushes, deletions, map compare-and-sets, value-size changes, key-space
// deletions and reopenings on each local store, checked after every step against a model of
// ordered maps: every read path (fixed rows, variable values, single items, maps, key
// listings and counts) must show what the model holds. Keys include 0, all ones (the map
// key) and keys whose little-endian bytes share long prefixes; two adjacent index ids run
// side by side so that neither key space leaks into the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "storage/keystore_contract.h"
#include "storage/memory_keystore.h"
#include "storage/rocksdb_keystore.h"
#include "storage/rocksdb_test_support.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::KeySpaceItems;
using internal::backing_store::MapAndVersion;
using internal::backing_store::MemoryKeystore;
using internal::backing_store::RocksDBKeystore;
using internal::backing_store::ThreadSafeMemoryKeystore;
using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;

using Bytes = std::vector<uint8_t>;

// Also one of kItemKeys, so plain pushes and deletions hit the map's entry without touching its
// version.
constexpr uint64_t kMapKey = ~0ULL;
constexpr uint64_t kVersionKey = 42;
// Item keys the sequences draw from. The version key is written only by map pushes (a
// version of another length is a malformed map the stores answer differently).
const std::vector<uint64_t> kItemKeys = {0,       1,          2,          255,        256,         kMapKey,
                                         ~1ULL,   1ULL << 56, 1ULL << 63, 0x0101,     0x01000001,  0xFF00000000000000ULL};
// The model starts at 8; moving to 12 or 3 leaves older rows stored with a length that no longer
// matches, which the fixed-row reads must handle.
const size_t kValueSizes[] = {8, 12, 3};

// One store and the points where the local stores are allowed to differ; the model and the checks
// consult these flags instead of the store's type.
struct StoreUnderTest {
  std::string name;
  // Called again with the same folder when a sequence reopens the store.
  std::function<std::unique_ptr<Keystore>(const std::string& folder)> make;
  // When false, pushing an empty variable value is skipped and the key keeps what it held before.
  bool stores_empty_variable_values = false;
  // Concerns fixed-row reads of a value whose length differs from the value size. With 12 stored
  // bytes and a value size of 8, true gives the first 8 bytes and false gives a row of zeros.
  bool reads_other_lengths_as_prefix = false;
  bool keeps_items_when_reopened = true;
};

std::string StoreName(const testing::TestParamInfo<StoreUnderTest>& info) { return info.param.name; }

constexpr BackingStoreType kRole = BackingStoreType::Vectors;

// The three flags at the end of each entry follow the field order of StoreUnderTest. The
// thread-safe memory store uses no folder yet keeps its items when reopened, because they outlive
// the store object.
std::vector<StoreUnderTest> LocalStores() {
  return {
      {"Memory",
       [](const std::string&) -> std::unique_ptr<Keystore> {
         DBConfig config;
         return std::make_unique<MemoryKeystore>(config, kRole);
       },
       false, true, false},
      {"ThreadSafeMemory",
       [](const std::string&) -> std::unique_ptr<Keystore> {
         DBConfig config;
         return std::make_unique<ThreadSafeMemoryKeystore>(config, kRole);
       },
       true, false, true},
      {"RocksDB",
       [](const std::string& folder) -> std::unique_ptr<Keystore> {
         DBConfig config(Location::RocksDB, std::nullopt, folder);
         return std::make_unique<RocksDBKeystore>(config, kRole);
       },
       false, false, true},
  };
}

// What one key space holds.
struct ModelSpace {
  std::map<uint64_t, Bytes> items;
  // Also the size the tests expect of a store that has not been given one yet.
  size_t value_size = 8;

  // A missing version counts as 0, so the first map push must expect 0 and leaves 1. The load
  // reads 8 bytes, which holds because StoreMap is the only writer of this key.
  uint64_t Version() const {
    const auto it = items.find(kVersionKey);
    return it == items.end() ? 0 : zelvor::LoadLittleEndian64(it->second.data());
  }
  // The value under `key`, empty when nothing is stored.
  Bytes ValueOf(uint64_t key) const {
    // A missing key and a stored empty value look the same here; the key listing and the count
    // tell them apart.
    const auto it = items.find(key);
    return it == items.end() ? Bytes() : it->second;
  }
  // What a successful map push leaves: the map and the next version.
  void StoreMap(const Bytes& map) {
    // The next version is worked out from the old entry before that entry is replaced. An empty
    // map is stored too, and its key then counts as an item.
    Bytes version(8);
    zelvor::StoreLittleEndian64(Version() + 1, version.data());
    items[kMapKey] = map;
    items[kVersionKey] = version;
  }
};

class StoreModelTest : public testing::TestWithParam<StoreUnderTest> {
 protected:
  void SetUp() override {
    store_ = GetParam().make(scratch_.str());
    // Indexing creates both empty spaces up front, so the checks cover the neighbour even before
    // its first step.
    spaces_[first_index_];
    spaces_[first_index_ + 1];
  }

  Keystore& store() { return *store_; }

  uint64_t AnyKey() { return kItemKeys[random_() % kItemKeys.size()]; }
  // Gives `least` to `least` + 4 keys. Repeats are possible and wanted, and `least` 0 allows an
  // empty batch.
  std::vector<uint64_t> SomeKeys(size_t least) {
    std::vector<uint64_t> keys(least + random_() % 5);
    for (uint64_t& key : keys) key = AnyKey();
    return keys;
  }
  Bytes RandomBytes(size_t length) {
    Bytes bytes(length);
    // Values are 1 to 255, so a stored row cannot be mistaken for the zero row returned for a
    // missing key.
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random_() % 255 + 1);  // never all zero
    return bytes;
  }

  // One random step on `index`, applied to the store and to the model.
  void Step(uint64_t index, std::string& trace) {
    // `choice` picks the operation by ranges of 100, so the width of a range is its share in
    // percent. Each branch updates the model and extends the trace, and calls the store with the
    // same arguments.
    ModelSpace& model = spaces_[index];
    const uint64_t choice = random_() % 100;
    if (choice < 20) {
      const std::vector<uint64_t> keys = SomeKeys(1);
      Array2D<unsigned char> rows(keys.size(), model.value_size);
      for (size_t i = 0; i < keys.size(); ++i) {
        const Bytes row = RandomBytes(model.value_size);
        std::memcpy(rows.row(i), row.data(), row.size());
        // When a key occurs twice in the batch, the later row wins here, and the store has to
        // agree.
        model.items[keys[i]] = row;
      }
      trace += " rows" + std::to_string(keys.size());
      store().BatchPushItemsImpl(index, keys, rows);
    } else if (choice < 40) {
      const std::vector<uint64_t> keys = SomeKeys(1);
      std::vector<Bytes> values;
      for (uint64_t key : keys) {
        // One value in four is empty, the others have 1 to 20 bytes.
        values.push_back(RandomBytes(random_() % 4 == 0 ? 0 : random_() % 20 + 1));
        // A skipped empty value must not erase the entry, so the model is left alone for stores
        // that do not keep empty ones.
        if (!values.back().empty() || GetParam().stores_empty_variable_values) model.items[key] = values.back();
      }
      trace += " variable" + std::to_string(keys.size());
      store().BatchPushVariableImpl(index, keys, values);
    } else if (choice < 48) {
      const uint64_t key = AnyKey();
      // One push in three has exactly the value size and is visible to fixed-row reads; the rest
      // have 0 to 19 bytes. Unlike the variable batch, a single push stores an empty value in
      // every store.
      const Bytes value = RandomBytes(random_() % 3 == 0 ? model.value_size : random_() % 20);
      model.items[key] = value;
      trace += " item" + std::to_string(value.size());
      store().PushItem(index, key, value.data(), value.size());
    } else if (choice < 60) {
      const std::vector<uint64_t> keys = SomeKeys(0);
      for (uint64_t key : keys) model.items.erase(key);
      trace += " delete" + std::to_string(keys.size());
      store().BatchDeleteItemsImpl(index, keys);
    } else if (choice < 65) {
      // Erasing the version key resets the version to 0 while the map stays, and AnyKey can remove
      // the map while its version stays. Map reads have to cope with both halves.
      const uint64_t key = random_() % 8 == 0 ? kVersionKey : AnyKey();
      model.items.erase(key);
      trace += " erase";
      store().DeleteItem(index, key);
    } else if (choice < 80) {
      const uint64_t current = model.Version();
      // One push in four expects a version that is one too high; it must be refused and change
      // nothing.
      const uint64_t expected = random_() % 4 == 0 ? current + 1 : current;
      const Bytes map = RandomBytes(random_() % 6 == 0 ? 0 : random_() % 40 + 1);
      const bool stored = expected == current;
      if (stored) model.StoreMap(map);
      trace += " map" + std::to_string(map.size());
      ASSERT_EQ(store().PushMapImpl(index, kMapKey, map.data(), map.size(), kVersionKey, expected), stored) << trace;
    } else if (choice < 88) {
      // Stored items keep their bytes; only the length of new rows and the reading of fixed rows
      // change.
      model.value_size = kValueSizes[random_() % std::size(kValueSizes)];
      trace += " size" + std::to_string(model.value_size);
      store().SetValueSizeImpl(index, model.value_size);
    } else if (choice < 90) {
      // The value size stays as it was: dropping a key space removes its items but not its size,
      // and the next check compares the row width with it.
      model.items.clear();
      trace += " drop";
      store().DeleteIndexImpl(index);
    } else if (choice < 93) {
      trace += " reopen";
      // Assigning straight away would build the new object while the old one still existed; the
      // reset makes this a real close followed by an open.
      store_.reset();
      store_ = GetParam().make(scratch_.str());
      for (auto& [id, space] : spaces_) {
        // The store object held both key spaces, so both are emptied, not just the one this step
        // was drawn for.
        if (!GetParam().keeps_items_when_reopened) space.items.clear();
        store().SetValueSizeImpl(id, space.value_size);  // value sizes are never stored
      }
    }
  }

  // Every read path of `index` against the model.
  void Check(uint64_t index, const std::string& trace) {
    // Reads everything back and changes nothing in the model. A failed ASSERT returns from this
    // function only, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const ModelSpace& model = spaces_[index];
    std::vector<uint64_t> listed = store().GetAllKeys(index);
    // The stores may list keys in any order, while the model's map runs in ascending order.
    // Nothing removes duplicates, so a key listed twice fails the comparison.
    std::sort(listed.begin(), listed.end());
    std::vector<uint64_t> expected_keys;
    for (const auto& [key, value] : model.items) expected_keys.push_back(key);
    ASSERT_EQ(listed, expected_keys) << trace;
    ASSERT_EQ(store().GetTotalSize(index), model.items.size()) << trace;

    std::vector<uint64_t> asked = kItemKeys;
    asked.push_back(kVersionKey);
    // Results are matched by position, so the repeated key 255 needs its own entry in the answer.
    asked.push_back(kItemKeys[3]);  // a key asked twice
    std::vector<Bytes> expected_values;
    for (uint64_t key : asked) expected_values.push_back(model.ValueOf(key));
    // Values come back at their full stored length whatever the value size; missing keys give
    // empty vectors.
    ASSERT_EQ(store().BatchGetVariableImpl(index, asked), expected_values) << trace;

    const Array2D<unsigned char> rows = store().BatchGetItemsImpl(index, asked);
    ASSERT_EQ(rows.rows, asked.size()) << trace;
    ASSERT_EQ(rows.cols, model.value_size) << trace;
    for (size_t i = 0; i < asked.size(); ++i) {
      const Bytes& value = expected_values[i];
      // Starts as zeros, which is the expected row for a missing key and for a length the store
      // does not accept.
      Bytes expected_row(model.value_size, 0);
      if (value.size() == model.value_size || GetParam().reads_other_lengths_as_prefix) {
        // The smaller length limits the copy both ways: 12 stored bytes at size 8 give the first
        // 8, and 3 stored bytes at size 8 give those 3 followed by five zeros.
        std::copy_n(value.begin(), std::min(value.size(), model.value_size), expected_row.begin());
      }
      ASSERT_EQ(RowBytes(rows, i), expected_row) << trace << " key " << asked[i];
      // A single read returns the whole value, not a row cut to the value size. An empty array
      // stands for a missing key or an empty value and has no row 0 to read.
      const Array2D<unsigned char> single = store().GetItem(index, asked[i]);
      ASSERT_EQ(single.empty() ? Bytes() : RowBytes(single, 0), value) << trace << " key " << asked[i];
    }

    // The thread-safe store also hands out its values in place.
    if (const auto* thread_safe = dynamic_cast<const ThreadSafeMemoryKeystore*>(&store())) {
      // The view lives only inside this block and is gone before the next step writes to the
      // store.
      const KeySpaceItems::SharedView view = thread_safe->ViewInPlace(index);
      for (size_t i = 0; i < asked.size(); ++i) {
        const std::span<const uint8_t> found = view.Find(asked[i]);
        ASSERT_EQ(Bytes(found.begin(), found.end()), expected_values[i]) << trace << " key " << asked[i];
        // False both for a missing key and for a stored empty value, which this store does keep.
        ASSERT_EQ(view.HoldsNonEmpty(asked[i]), !expected_values[i].empty()) << trace << " key " << asked[i];
      }
    }

    const MapAndVersion map = store().GetMapImpl(index, kMapKey, kVersionKey);
    // The map key can also be written by plain pushes, so the expected bytes are whatever the
    // entry holds now, not those of the last map push.
    ASSERT_EQ(map.map.empty() ? Bytes() : RowBytes(map.map, 0), model.ValueOf(kMapKey)) << trace;
    ASSERT_EQ(map.version, model.Version()) << trace;
  }

  // Declared before the store, so the store is destroyed first and the directory outlives it.
  ScratchDirectory scratch_;
  std::unique_ptr<Keystore> store_;
  // A fresh id matters because the thread-safe memory store keeps items beyond its object; a fixed
  // id could meet entries left by another test.
  const uint64_t first_index_ = UniqueIndexId();
  std::map<uint64_t, ModelSpace> spaces_;
  // The fixed seed makes a failure repeatable, and each store goes through the same sequence of
  // steps.
  std::mt19937_64 random_{20261214};
};

TEST_P(StoreModelTest, RandomOperationsMatchTheModel) {
  std::string trace;  // every step so far, printed with a failure
  for (int step = 0; step < 1500; ++step) {
    const uint64_t index = first_index_ + random_() % 2;
    trace += "\nstep " + std::to_string(step) + " on index " + std::to_string(index - first_index_) + ":";
    // An ASSERT inside Step ends only Step; without this wrapper the loop would run on after a
    // mismatch.
    ASSERT_NO_FATAL_FAILURE(Step(index, trace));
    // Both spaces are checked although the step changed one, which is how a write leaking into the
    // neighbouring index is noticed.
    for (const auto& [id, space] : spaces_) {
      ASSERT_NO_FATAL_FAILURE(Check(id, trace + "\nchecking index " + std::to_string(id - first_index_)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(LocalStores, StoreModelTest, testing::ValuesIn(LocalStores()), StoreName);

// Two RocksDB stores of one folder share its RAM cache. Random writes through either store's
// write-through wrappers, mixed with loads, reloads, dropped copies and deletions of the
// cached index through either store, must leave every read of either (from its cache or from
// its database, whichever it uses) equal to the model.
TEST(StoreModelCacheTest, WritesThroughEitherStoreOfAFolderReachEveryReadOfIt) {
  ScratchDirectory scratch;
  DBConfig config(Location::RocksDB, std::nullopt, scratch.str());
  RocksDBKeystore first_store(config, BackingStoreType::Index), second_store(config, BackingStoreType::Index);
  Keystore* stores[] = {&first_store, &second_store};
  for (Keystore* store : stores) store->EnableCache();
  // The premise of the whole test: both objects must hold the very same cache, otherwise a write
  // through one could not reach cached reads of the other.
  ASSERT_EQ(first_store.GetCache(), second_store.GetCache());
  const uint64_t index = UniqueIndexId();
  std::mt19937_64 random(99);
  // One model serves both stores, since they share the folder and the index.
  ModelSpace model;
  auto any_key = [&] { return kItemKeys[random() % kItemKeys.size()]; };
  auto some_keys = [&] {
    std::vector<uint64_t> keys(1 + random() % 5);
    for (uint64_t& key : keys) key = any_key();
    return keys;
  };
  auto random_bytes = [&](size_t length) {
    Bytes bytes(length);
    for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random() % 255 + 1);
    return bytes;
  };

  std::string trace;
  for (int step = 0; step < 1500; ++step) {
    const size_t which = random() % 2;
    Keystore& store = *stores[which];
    const uint64_t choice = random() % 100;
    trace += "\nstep " + std::to_string(step) + " store " + std::to_string(which) + ":";
    if (choice < 20) {
      const std::vector<uint64_t> keys = some_keys();
      Array2D<unsigned char> rows(keys.size(), model.value_size);
      for (size_t i = 0; i < keys.size(); ++i) {
        const Bytes row = random_bytes(model.value_size);
        std::memcpy(rows.row(i), row.data(), row.size());
        model.items[keys[i]] = row;
      }
      trace += " rows" + std::to_string(keys.size());
      // The calls without the Impl suffix are the wrappers that also maintain the cache.
      store.BatchPushItems(index, keys, rows);
    } else if (choice < 40) {
      // Non-empty values only: the store skips an empty one where the cache stores it.
      const std::vector<uint64_t> keys = some_keys();
      std::vector<Bytes> values;
      for (uint64_t key : keys) {
        values.push_back(random_bytes(random() % 20 + 1));
        model.items[key] = values.back();
      }
      trace += " variable" + std::to_string(keys.size());
      store.BatchPushVariable(index, keys, values);
    } else if (choice < 52) {
      const std::vector<uint64_t> keys = some_keys();
      for (uint64_t key : keys) model.items.erase(key);
      trace += " delete" + std::to_string(keys.size());
      store.BatchDeleteItems(index, keys);
    } else if (choice < 67) {
      const uint64_t current = model.Version();
      const uint64_t expected = random() % 4 == 0 ? current + 1 : current;
      // Never an empty map: a reload copies no empty value and keeps what the cache held.
      const Bytes map = random_bytes(random() % 40 + 1);
      // As in the fixture, a wrong expected version must be refused, leaving both the database and
      // the shared cache as they were.
      const bool stored = expected == current;
      if (stored) model.StoreMap(map);
      trace += " map" + std::to_string(map.size());
      ASSERT_EQ(store.PushMap(index, kMapKey, map.data(), map.size(), kVersionKey, expected), stored) << trace;
    } else if (choice < 72) {
      // Every store of the index is given its value size, as every client of it does.
      model.value_size = kValueSizes[random() % std::size(kValueSizes)];
      trace += " size" + std::to_string(model.value_size);
      for (Keystore* each : stores) each->SetValueSize(index, model.value_size);
    } else if (choice < 80) {
      trace += " eager-load";
      // This and the next two operations change where reads are answered from but not what they
      // return, so the model is not touched.
      store.EagerLoadCache(index);
    } else if (choice < 88) {
      trace += " reload";
      store.ReloadCache(index);
    } else if (choice < 93) {
      trace += " clear-cache";
      store.ClearCacheForIndex(index);
    } else if (choice < 96) {
      // The map and its version survive, so the next successful map push continues from the
      // current version instead of starting again at 1.
      std::erase_if(model.items, [](const auto& item) { return item.first != kMapKey && item.first != kVersionKey; });
      trace += " delete-except-map";
      store.DeleteIndexExceptMap(index, kMapKey, kVersionKey);
    } else {
      model.items.clear();
      trace += " drop";
      store.DeleteIndex(index);
    }

    std::vector<uint64_t> asked = kItemKeys;
    asked.push_back(kVersionKey);
    std::vector<Bytes> expected_values;
    for (uint64_t key : asked) expected_values.push_back(model.ValueOf(key));
    const Bytes expected_map = model.ValueOf(kMapKey);
    // Each step is read back through both stores, so the one that did not make the change is
    // tested as well.
    for (size_t s = 0; s < std::size(stores); ++s) {
      Keystore& reader = *stores[s];
      // Records whether this read was served from the cache or the database, which tells a failure
      // which of the two is out of date.
      const std::string where = trace + "\nreading through store " + std::to_string(s) +
                                (reader.ReadsFromCache(index) ? " (cache)" : " (database)");
      ASSERT_EQ(reader.BatchGetVariable(index, asked), expected_values) << where;
      const Array2D<unsigned char> rows = reader.BatchGetItems(index, asked);
      ASSERT_EQ(rows.cols, model.value_size) << where;
      for (size_t i = 0; i < asked.size(); ++i) {
        const Bytes& value = expected_values[i];
        // RocksDB does not read other lengths as a prefix, so a value of 12 bytes at size 8 must
        // come back as eight zeros, from the cache as well as from the database.
        ASSERT_EQ(RowBytes(rows, i), value.size() == model.value_size ? value : Bytes(model.value_size, 0))
            << where << " key " << asked[i];
      }
      const MapAndVersion map = reader.GetMap(index, kMapKey, kVersionKey);
      ASSERT_EQ(map.map.empty() ? Bytes() : RowBytes(map.map, 0), expected_map) << where;
      ASSERT_EQ(map.version, model.Version()) << where;
    }
  }
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
