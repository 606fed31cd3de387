// Random operations through the store interface on the PostgreSQL and Redis stores (plain and
// TLS), each checked against a std::map model: duplicate and missing keys in batches, empty,
// one-byte and long values (longer than one read of the connection), neighbouring indexes,
// two store objects on one place, configuration items with names that need quoting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "redis_test_support.h"
#include "remote_storage/postgres_index_listing.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/redis_index_listing.h"
#include "remote_storage/redis_keystore.h"
#include "storage/keystore_contract.h"
#include "test_services.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::Array2D;
using zelvor::DBConfig;
using zelvor::Location;
using Bytes = std::vector<uint8_t>;

struct ModelCase {
  std::string name;
  const char* service;
  // A store of `role` on the case's server; `table` names the table or configuration hash.
  std::function<std::unique_ptr<Keystore>(BackingStoreType role, const std::string& table)> open;
  std::function<std::vector<std::string>(const std::string& table)> list;
};

std::string TableFor(const std::string& stem) {
  static int counter = 0;
  return stem + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

ModelCase PostgresCase() {
  return {"Postgres", "ZELVOR_TEST_POSTGRES",
          [](BackingStoreType role, const std::string& table) -> std::unique_ptr<Keystore> {
            return std::make_unique<internal::backing_store::PostgresKeystore>(
                DBConfig(Location::Postgres, table, RequireTestService("ZELVOR_TEST_POSTGRES")), role);
          },
          [](const std::string& table) {
            return ListPostgresIndexes(DBConfig(Location::Postgres, table, RequireTestService("ZELVOR_TEST_POSTGRES")));
          }};
}

ModelCase RedisCase(std::string name, const char* service, std::function<std::string()> connection) {
  return {std::move(name), service,
          [connection](BackingStoreType role, const std::string& table) -> std::unique_ptr<Keystore> {
            return std::make_unique<internal::backing_store::RedisKeystore>(
                DBConfig(Location::Redis, table, connection()), role);
          },
          [connection](const std::string& table) {
            return ListRedisIndexes(DBConfig(Location::Redis, table, connection()));
          }};
}

void PrintTo(const ModelCase& model_case, std::ostream* out) { *out << model_case.name; }

class RemoteKeystoreModelTest : public testing::TestWithParam<ModelCase> {
 protected:
  void SetUp() override { SKIP_WITHOUT_SERVICE(GetParam().service); }
};

// Byte values with zeros, high bytes and a seed-dependent pattern.
Bytes RandomBytes(std::mt19937_64& random, size_t length) {
  Bytes bytes(length);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(random());
  if (length > 0) bytes[random() % length] = 0;
  return bytes;
}

size_t RandomLength(std::mt19937_64& random) {
  static constexpr size_t kLengths[] = {0, 1, 3, 8, 16, 17, 255, 16384, 65536, 70000, 200001};
  return kLengths[random() % std::size(kLengths)];
}

// Keys from a small range, so batches repeat them and reads find and miss them, and a few
// at the ends of the 64-bit range.
uint64_t RandomKey(std::mt19937_64& random) {
  static constexpr uint64_t kEdges[] = {0, ~0ULL - 1, 1ULL << 63, (1ULL << 63) - 1, 0x00ff00ff00ff00ffULL};
  if (random() % 8 == 0) return kEdges[random() % std::size(kEdges)];
  return random() % 24;
}

std::vector<uint64_t> RandomKeys(std::mt19937_64& random) {
  std::vector<uint64_t> keys(1 + random() % 12);
  for (uint64_t& key : keys) key = RandomKey(random);
  return keys;
}

// The value stored under `key`, empty when there is none.
Bytes StoredValue(const std::map<uint64_t, Bytes>& items, uint64_t key) {
  const auto it = items.find(key);
  return it == items.end() ? Bytes() : it->second;
}

// The row a fixed-width read gives for a stored value: its first bytes, zeros after it.
Bytes FixedRow(const std::map<uint64_t, Bytes>& items, uint64_t key, size_t width) {
  Bytes row(width, 0);
  const Bytes value = StoredValue(items, key);
  std::copy_n(value.begin(), std::min(width, value.size()), row.begin());
  return row;
}

struct IndexModel {
  uint64_t id;
  size_t width;
  std::map<uint64_t, Bytes> items;
};

// One random step on one index of `store`, checked against (and applied to) the model.
void RandomStep(std::mt19937_64& random, Keystore& store, IndexModel& index, const std::string& where) {
  SCOPED_TRACE(where);
  switch (random() % 11) {
    case 0: {  // fixed-width batch push
      const std::vector<uint64_t> keys = RandomKeys(random);
      Array2D<unsigned char> rows(keys.size(), index.width);
      for (size_t i = 0; i < keys.size(); ++i) {
        const Bytes row = RandomBytes(random, index.width);
        std::copy(row.begin(), row.end(), rows.row(i));
        index.items[keys[i]] = row;
      }
      store.BatchPushItemsImpl(index.id, keys, rows);
      break;
    }
    case 1:
    case 2: {  // variable batch push: empty values leave the key as it was
      const std::vector<uint64_t> keys = RandomKeys(random);
      std::vector<Bytes> values;
      for (size_t i = 0; i < keys.size(); ++i) values.push_back(RandomBytes(random, RandomLength(random)));
      for (size_t i = 0; i < keys.size(); ++i) {
        if (!values[i].empty()) index.items[keys[i]] = values[i];
      }
      store.BatchPushVariableImpl(index.id, keys, values);
      break;
    }
    case 3: {  // single push, an empty value stored as such
      const uint64_t key = RandomKey(random);
      const Bytes value = RandomBytes(random, RandomLength(random));
      store.PushItem(index.id, key, value.data(), value.size());
      index.items[key] = value;
      break;
    }
    case 4: {  // batch delete, with repeated and missing keys
      const std::vector<uint64_t> keys = RandomKeys(random);
      store.BatchDeleteItemsImpl(index.id, keys);
      for (uint64_t key : keys) index.items.erase(key);
      break;
    }
    case 5: {
      const uint64_t key = RandomKey(random);
      store.DeleteItem(index.id, key);
      index.items.erase(key);
      break;
    }
    case 6: {
      const uint64_t key = RandomKey(random);
      const Array2D<unsigned char> item = store.GetItem(index.id, key);
      EXPECT_EQ(item.empty() ? Bytes() : RowBytes(item, 0), StoredValue(index.items, key)) << "GetItem " << key;
      break;
    }
    case 7: {
      const std::vector<uint64_t> keys = RandomKeys(random);
      const Array2D<unsigned char> rows = store.BatchGetItemsImpl(index.id, keys);
      ASSERT_EQ(rows.rows, keys.size());
      ASSERT_EQ(rows.cols, index.width);
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(RowBytes(rows, i), FixedRow(index.items, keys[i], index.width)) << "BatchGetItems " << keys[i];
      }
      break;
    }
    case 8: {
      const std::vector<uint64_t> keys = RandomKeys(random);
      const std::vector<Bytes> values = store.BatchGetVariableImpl(index.id, keys);
      ASSERT_EQ(values.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(values[i], StoredValue(index.items, keys[i])) << "BatchGetVariable " << keys[i];
      }
      break;
    }
    case 9: {
      std::vector<uint64_t> keys = store.GetAllKeys(index.id);
      std::sort(keys.begin(), keys.end());
      std::vector<uint64_t> expected;
      for (const auto& [key, value] : index.items) expected.push_back(key);
      EXPECT_EQ(keys, expected) << "GetAllKeys";
      EXPECT_EQ(store.GetTotalSize(index.id), expected.size()) << "GetTotalSize";
      break;
    }
    case 10: {
      if (random() % 4 != 0) break;
      store.DeleteIndexImpl(index.id);
      index.items.clear();
      break;
    }
  }
}

TEST_P(RemoteKeystoreModelTest, ItemsFollowAMapModel) {
  const std::string table = TableFor("model_items");
  // Two objects on one place: what one writes, the other reads.
  std::unique_ptr<Keystore> stores[2] = {GetParam().open(BackingStoreType::Vectors, table),
                                         GetParam().open(BackingStoreType::Vectors, table)};
  // Neighbouring ids, so a step that strays into the next key space shows.
  const uint64_t base = UniqueIndexId();
  std::vector<IndexModel> indexes = {{base, 16, {}}, {base + 1, 24, {}}, {base + 2, 1, {}}};
  for (auto& store : stores) {
    for (const IndexModel& index : indexes) store->SetValueSizeImpl(index.id, index.width);
  }
  for (uint64_t seed : {1u, 2u, 3u}) {
    std::mt19937_64 random(seed);
    for (int step = 0; step < 300 && !HasFatalFailure(); ++step) {
      const size_t which = random() % indexes.size();
      RandomStep(random, *stores[random() % 2], indexes[which],
                 "seed " + std::to_string(seed) + " step " + std::to_string(step) + " index " + std::to_string(which));
    }
  }
  for (const IndexModel& index : indexes) stores[0]->DeleteIndexImpl(index.id);
}

// Configuration item names with quotes, glob and pattern characters, spaces, non-ASCII text
// and prefixes of one another: each name reaches its own item alone, deleting one leaves
// the others, and the listing names exactly the indexes with a state item.
TEST_P(RemoteKeystoreModelTest, ConfigItemsFollowAMapModel) {
  const std::string table = TableFor("model_config");
  std::unique_ptr<Keystore> store = GetParam().open(BackingStoreType::Config, table);
  const std::vector<std::string> stems = {"a",     "a*",   "a?",      "[a]",   "a[b-z]", "it's", "a\"b", "a\\b",
                                          "a b",   "%_",   "a%",      "ü✓",    "ab",     "a.zvs", "*",   "?",
                                          "a;b--", "{x}",  "a\nb", std::string(200, 'n')};
  const std::vector<std::string> suffixes = {".zvs", ".zei", ""};
  std::map<std::string, Bytes> model;
  std::mt19937_64 random(7);
  for (int step = 0; step < 400 && !HasFatalFailure(); ++step) {
    const std::string name = stems[random() % stems.size()] + suffixes[random() % suffixes.size()];
    SCOPED_TRACE("step " + std::to_string(step) + " name " + name);
    switch (random() % 4) {
      case 0: {
        const Bytes value = RandomBytes(random, 1 + RandomLength(random));
        store->PushConfigItem(name, value.data(), value.size());
        model[name] = value;
        break;
      }
      case 1:
        store->DeleteConfigItem(name);
        model.erase(name);
        break;
      case 2:
        EXPECT_EQ(store->ConfigItemExists(name), model.contains(name));
        if (model.contains(name)) {
          EXPECT_EQ(RowBytes(store->LoadConfigItem(name), 0), model[name]);
        }
        break;
      case 3: {
        std::vector<std::string> listed = GetParam().list(table);
        std::sort(listed.begin(), listed.end());
        std::vector<std::string> expected;
        for (const auto& [item, value] : model) {
          if (item.size() > 4 && item.ends_with(".zvs")) expected.push_back(item.substr(0, item.size() - 4));
        }
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(listed, expected);
        break;
      }
    }
  }
  for (const auto& [name, value] : model) store->DeleteConfigItem(name);
}

INSTANTIATE_TEST_SUITE_P(Servers, RemoteKeystoreModelTest,
                         testing::Values(PostgresCase(),
                                         RedisCase("RedisPlain", kRedis, [] { return RequireTestService(kRedis); }),
                                         RedisCase("RedisTls", kRedisMtls, [] { return TlsConnection(kRedisMtls, true); })),
                         [](const testing::TestParamInfo<ModelCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
