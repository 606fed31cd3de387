#include "storage/rocksdb_keystore.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "storage/keystore_contract.h"
#include "storage/rocksdb_connection_manager.h"
#include "storage/rocksdb_test_support.h"
#include "support/log_capture.h"
#include "support/resident_memory.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;

using internal::backing_store::RocksDBConnectionManager;
using internal::backing_store::RocksDBKeystore;
using zelvor::DBConfig;
using zelvor::Location;

std::unique_ptr<Keystore> MakeRocksDB(BackingStoreType role, const std::filesystem::path& scratch) {
  DBConfig config(Location::RocksDB, std::nullopt, scratch.string());
  return std::make_unique<RocksDBKeystore>(config, role);
}

INSTANTIATE_TEST_SUITE_P(RocksDB, KeystoreContractTest,
                         testing::Values(KeystoreContractParam{"RocksDB", Location::RocksDB, MakeRocksDB,
                                                               KeystoreDifferences{}}),
                         ContractParamName);

std::string Bytes(std::initializer_list<int> bytes) {
  std::string text;
  for (int b : bytes) text.push_back(static_cast<char>(b));
  return text;
}

class RocksDBKeystoreTest : public testing::Test {
 protected:
  std::unique_ptr<RocksDBKeystore> Open(BackingStoreType role, const std::string& base) {
    DBConfig config(Location::RocksDB, std::nullopt, base);
    return std::make_unique<RocksDBKeystore>(config, role);
  }
  std::unique_ptr<RocksDBKeystore> Open(BackingStoreType role) { return Open(role, scratch_.str()); }

  ScratchDirectory scratch_;
};

TEST_F(RocksDBKeystoreTest, StoredKeyAndVersionBytes) {
  {
    auto vectors = Open(BackingStoreType::Vectors);
    EXPECT_EQ(vectors->CreateKey(7, 258), Bytes({0x0A, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0}));
    vectors->BatchPushItemsImpl(7, {258}, PatternRows({258}, 8));
    const std::vector<uint8_t> map = {0xAB, 0xCD};
    ASSERT_TRUE(vectors->PushMapImpl(7, ~0ULL, map.data(), map.size(), 42, 0));
    vectors->PushConfigItem("idx.zei", map.data(), map.size());
  }
  const auto entries = RawEntries(scratch_.str() + "/vectors");
  const std::string prefix = Bytes({0x0A, 0, 0, 0, 0, 0, 0, 0});
  const std::vector<uint8_t> row = PatternBytes(258, 8);
  EXPECT_EQ(entries.at(prefix + Bytes({0x02, 0x01, 0, 0, 0, 0, 0, 0})), std::string(row.begin(), row.end()));
  EXPECT_EQ(entries.at(prefix + Bytes({42, 0, 0, 0, 0, 0, 0, 0})), Bytes({1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(entries.at(prefix + std::string(8, '\xff')), Bytes({0xAB, 0xCD}));
  EXPECT_EQ(entries.at("config:idx.zei"), Bytes({0xAB, 0xCD}));
  EXPECT_EQ(entries.size(), 4u);
}

TEST_F(RocksDBKeystoreTest, RolesLiveInTheirOwnDirectories) {
  // Index 7 in role 3 and index 8 in role 2 share the key-space id 10, in different databases.
  auto vectors = Open(BackingStoreType::Vectors);
  auto contents = Open(BackingStoreType::Contents);
  EXPECT_EQ(vectors->database_path(), scratch_.str() + "/vectors");
  EXPECT_EQ(contents->CreateKey(8, 258), vectors->CreateKey(7, 258));
  vectors->BatchPushVariableImpl(7, {258}, {PatternBytes(1, 4)});
  EXPECT_TRUE(contents->BatchGetVariableImpl(8, {258})[0].empty());

  auto trailing = Open(BackingStoreType::Metadata, scratch_.str() + "/");
  EXPECT_EQ(trailing->database_path(), scratch_.str() + "//metadata");
}

TEST_F(RocksDBKeystoreTest, KeysListInLittleEndianByteOrder) {
  auto store = Open(BackingStoreType::Index);
  store->BatchPushItemsImpl(3, {1, 256}, PatternRows({1, 256}, 8));
  EXPECT_EQ(store->GetAllKeys(3), (std::vector<uint64_t>{256, 1}));
}

TEST_F(RocksDBKeystoreTest, DefaultDirectoryComesFromHome) {
  {
    ScopedEnvironment home("HOME", scratch_.str());
    EXPECT_EQ(RocksDBKeystore::DefaultDataDirectory(), scratch_.str() + "/.dadirire/data");
    DBConfig config(Location::RocksDB, std::nullopt, std::string());
    RocksDBKeystore store(config, BackingStoreType::Id);
    EXPECT_EQ(store.database_path(), scratch_.str() + "/.dadirire/data/id");
    EXPECT_TRUE(std::filesystem::exists(scratch_.path() / ".dadirire/data/id/CURRENT"));
  }
  ScopedEnvironment no_home("HOME", std::nullopt);
  DBConfig config(Location::RocksDB, std::nullopt, std::nullopt);
  try {
    RocksDBKeystore store(config, BackingStoreType::Id);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No data directory was provided and HOME environment variable is not set");
  }
}

TEST_F(RocksDBKeystoreTest, StaleCompareAndSetWarns) {
  auto store = Open(BackingStoreType::Index);
  const std::vector<uint8_t> map = PatternBytes(1, 9);
  for (uint64_t v = 0; v < 4; ++v) ASSERT_TRUE(store->PushMapImpl(1, 5, map.data(), map.size(), 6, v));
  LogCapture log;
  EXPECT_FALSE(store->PushMapImpl(1, 5, PatternBytes(2, 3).data(), 3, 6, 3));
  EXPECT_EQ(log.Messages("WARNING"), std::vector<std::string>{"Version mismatch: expected 3, got 4"});
  const auto stored = store->GetMapImpl(1, 5, 6);
  EXPECT_EQ(stored.version, 4u);
  EXPECT_EQ(RowBytes(stored.map, 0), map);
}

TEST_F(RocksDBKeystoreTest, MalformedVersionFailsMapOperations) {
  auto store = Open(BackingStoreType::Index);
  const std::vector<uint8_t> seven(7, 1);
  store->PushItem(1, 6, seven.data(), seven.size());
  try {
    (void)store->PushMapImpl(1, 5, seven.data(), seven.size(), 6, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in PushMap: Failed to get version: OK");
  }
  try {
    (void)store->GetMapImpl(1, 5, 6);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to retrieve map from RocksDB: Failed to get version: OK");
  }
}

TEST_F(RocksDBKeystoreTest, FailureTextsCarryTheOperation) {
  auto store = Open(BackingStoreType::Config);
  LogCapture log;
  try {
    (void)store->LoadConfigItem("never.zei");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in LoadConfigItem: Config item not found");
  }
  EXPECT_TRUE(log.Contains("WARNING", "Config item not found in RocksDB"));
  EXPECT_FALSE(store->ConfigItemExists("never.zei"));

  store->SetValueSizeImpl(1, 0);
  try {
    (void)store->BatchGetItemsImpl(1, {1});
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exception in BatchGetItems: Data size must be a multiple of the number of columns");
  }
}

TEST_F(RocksDBKeystoreTest, DeleteIndexLogsAndCompacts) {
  auto store = Open(BackingStoreType::Index);
  LogCapture log;
  store->DeleteIndexImpl(123);
  EXPECT_EQ(log.Messages("INFO"), (std::vector<std::string>{"Deleting index data from RocksDB",
                                                            "Compaction completed after index deletion",
                                                            "Index data successfully deleted from RocksDB"}));
}

TEST_F(RocksDBKeystoreTest, StoresOfOnePathShareOneDatabase) {
  auto first = Open(BackingStoreType::Vectors);
  auto second = Open(BackingStoreType::Vectors, scratch_.str() + "/./");
  first->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});
  EXPECT_EQ(second->BatchGetVariableImpl(1, {1})[0], PatternBytes(1, 3));
  first.reset();
  second->BatchPushVariableImpl(1, {2}, {PatternBytes(2, 3)});
  EXPECT_EQ(second->GetTotalSize(1), 2u);
}

// A base reached through a link that is pointed elsewhere while a store is open (a "current"
// link moved to a new release): the store keeps releasing and naming the database it opened,
// never the one the link leads to now, which another store may be using.
TEST_F(RocksDBKeystoreTest, AStoreKeepsItsDatabaseWhenItsLinkIsPointedElsewhere) {
  const std::filesystem::path link = scratch_.path() / "current";
  std::filesystem::create_directories(scratch_.path() / "v1");
  std::filesystem::create_directories(scratch_.path() / "v2");
  std::filesystem::create_directory_symlink(scratch_.path() / "v1", link);
  auto older = Open(BackingStoreType::Vectors, link.string());
  std::filesystem::remove(link);
  std::filesystem::create_directory_symlink(scratch_.path() / "v2", link);
  auto newer = Open(BackingStoreType::Vectors, link.string());
  newer->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});
  EXPECT_NE(older->CachePlace(), newer->CachePlace());

  older.reset();
  RocksDBConnectionManager& manager = RocksDBConnectionManager::Instance();
  const std::string older_path = (scratch_.path() / "v1" / "vectors").string();
  const std::string newer_path = (scratch_.path() / "v2" / "vectors").string();
  rocksdb::TransactionDB* closed = manager.GetOpenConnection(older_path).database;
  if (closed != nullptr) manager.ReleaseConnection(older_path);
  EXPECT_EQ(closed, nullptr) << "the older store's database stayed open";
  rocksdb::TransactionDB* open = manager.GetOpenConnection(newer_path).database;
  ASSERT_NE(open, nullptr) << "the newer store's database was closed under it";
  manager.ReleaseConnection(newer_path);
  EXPECT_EQ(newer->BatchGetVariableImpl(1, {1})[0], PatternBytes(1, 3));
}

// A base moved aside and replaced by a link to another folder (a deployment switched over)
// while a store holds its database: releasing that store must not close the database of the
// folder the path leads to now, which another store is using.
TEST_F(RocksDBKeystoreTest, ReleasingAStoreWhoseFolderWasReplacedByALinkLeavesTheLinkedDatabaseOpen) {
  const std::filesystem::path base = scratch_.path() / "data";
  const std::filesystem::path other = scratch_.path() / "other";
  auto older = Open(BackingStoreType::Vectors, base.string());
  std::filesystem::rename(base, scratch_.path() / "data.old");
  std::filesystem::create_directory_symlink(other, base);
  auto newer = Open(BackingStoreType::Vectors, other.string());
  newer->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});

  older.reset();
  RocksDBConnectionManager& manager = RocksDBConnectionManager::Instance();
  const std::string newer_path = (other / "vectors").string();
  rocksdb::TransactionDB* open = manager.GetOpenConnection(newer_path).database;
  ASSERT_NE(open, nullptr) << "the newer store's database was closed under it";
  manager.ReleaseConnection(newer_path);
  EXPECT_EQ(newer->BatchGetVariableImpl(1, {1})[0], PatternBytes(1, 3));
}

// A folder removed while a store still holds its database (a data folder reset while an older
// client object is still alive): a store opened on the new folder must not be handed the
// old database, whose files are gone, and have every write it reports as stored vanish.
TEST_F(RocksDBKeystoreTest, AFolderRemovedWhileOpenIsNotReachedThroughItsOldDatabase) {
  const std::string base = (scratch_.path() / "data").string();
  auto older = Open(BackingStoreType::Vectors, base);
  older->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});
  std::filesystem::remove_all(base);

  std::unique_ptr<RocksDBKeystore> newer;
  try {
    newer = Open(BackingStoreType::Vectors, base);
  } catch (const std::runtime_error&) {
    // Refusing while the old database is held is sound; once released, the folder opens.
    older.reset();
    newer = Open(BackingStoreType::Vectors, base);
  }
  newer->BatchPushVariableImpl(1, {2}, {PatternBytes(2, 3)});
  older.reset();
  newer.reset();
  const std::map<std::string, std::string> entries = RawEntries(base + "/vectors");
  EXPECT_EQ(entries.size(), 1u) << "the write to the new folder was lost";
}

// A data folder renamed while a store holds its database (moved to a new name by an operator
// or a deployment script): a store opened under the new name reaches the same directory, and
// must share the open database rather than open it a second time, which RocksDB does not
// notice inside one process and which leaves each instance blind to the other's writes.
TEST_F(RocksDBKeystoreTest, AFolderRenamedWhileOpenSharesItsDatabase) {
  const std::filesystem::path before = scratch_.path() / "before";
  const std::filesystem::path after = scratch_.path() / "after";
  auto older = Open(BackingStoreType::Vectors, before.string());
  std::filesystem::rename(before, after);
  auto newer = Open(BackingStoreType::Vectors, after.string());
  older->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});
  EXPECT_EQ(newer->BatchGetVariableImpl(1, {1})[0], PatternBytes(1, 3));
  newer->BatchPushVariableImpl(1, {2}, {PatternBytes(2, 3)});
  EXPECT_EQ(older->BatchGetVariableImpl(1, {2})[0], PatternBytes(2, 3));
  // One database, so one RAM cache: a cache per name would answer one store with the other's
  // stale copy.
  EXPECT_EQ(older->CachePlace(), newer->CachePlace());
  older.reset();
  newer.reset();
  EXPECT_EQ(RawEntries((after / "vectors").string()).size(), 2u);
}

// A process forked from one that holds a database open (a worker of a process pool) shares
// its files but neither its threads nor its file lock. A write from the copy lands in the
// write-ahead log out of step with the opener's, and closing the copy cuts that log back to
// the length it had at the fork: either way writes the opener reported stored were gone at
// the next open. The copy may still read what was stored before the fork.
TEST_F(RocksDBKeystoreTest, AForkedProcessReadsButNeitherWritesNorClosesTheOpenersDatabase) {
  const std::string base = (scratch_.path() / "data").string();
  {
    auto store = Open(BackingStoreType::Vectors, base);
    store->BatchPushVariableImpl(1, {1}, {PatternBytes(1, 3)});
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte = 0;
      if (::read(go[0], &byte, 1) != 1) ::_exit(8);
      int failures = 0;
      try {
        if (store->BatchGetVariableImpl(1, {1})[0] != PatternBytes(1, 3)) failures |= 1;
      } catch (...) {
        failures |= 1;
      }
      try {
        store->BatchPushVariableImpl(1, {2}, {PatternBytes(2, 3)});
        failures |= 2;
      } catch (const std::runtime_error&) {
      }
      store.reset();
      ::_exit(failures);
    }
    store->BatchPushVariableImpl(1, {3}, {PatternBytes(3, 3)});
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(go[0]);
    ::close(go[1]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "the forked process could not read";
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the forked process's write was reported stored";
    store->BatchPushVariableImpl(1, {4}, {PatternBytes(4, 3)});
  }
  EXPECT_EQ(RawEntries(base + "/vectors").size(), 3u) << "writes of the opener were lost";
}

// Deleting an index locks every key it deletes in the transaction database until the write
// ends: in one batch, the locks of a large index took about 450 bytes per entry at once
// (about 4.5 GB for ten million items of one store).
TEST_F(RocksDBKeystoreTest, DeletingALargeIndexHoldsBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed blocks resident";
#endif
  constexpr uint64_t kEntries = 200000;
  auto store = Open(BackingStoreType::Vectors);
  for (uint64_t start = 0; start < kEntries; start += 50000) {
    std::vector<uint64_t> keys(50000);
    for (uint64_t i = 0; i < keys.size(); ++i) keys[i] = (start + i) * 2654435761u;
    store->BatchPushVariableImpl(1, keys, std::vector<std::vector<uint8_t>>(keys.size(), std::vector<uint8_t>(8, 1)));
  }
  const std::optional<uint64_t> growth =
      zelvor::test_support::PeakGrowthKiB(1, [&] { store->DeleteIndexImpl(1); });
  EXPECT_EQ(store->GetTotalSize(1), 0u);
  if (!growth) GTEST_SKIP() << "the peak resident size cannot be reset here";
  EXPECT_LT(*growth, 40u * 1024) << "KiB held at once by the deletion of " << kEntries << " entries";
}

TEST_F(RocksDBKeystoreTest, UnknownRoleIsRefusedBeforeAnythingIsCreated) {
  DBConfig config(Location::RocksDB, std::nullopt, (scratch_.path() / "fresh").string());
  try {
    RocksDBKeystore store(config, static_cast<BackingStoreType>(6));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unknown BackingStoreType");
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "fresh"));
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
