#include "storage/ram_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "storage/fault_injecting_keystore.h"
#include "storage/keystore_contract.h"
#include "storage/memory_keystore.h"
#include "storage/rocksdb_keystore.h"
#include "storage/rocksdb_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::CacheForRole;
using internal::backing_store::Keystore;
using internal::backing_store::MemoryKeystore;
using internal::backing_store::RocksDBKeystore;
using internal::backing_store::ThreadSafeMemoryKeystore;
using zelvor::DBConfig;
using zelvor::Location;

constexpr uint64_t kMapKey = ~0ULL;
constexpr uint64_t kVersionKey = 42;

class RamCacheTest : public testing::Test {
 protected:
  std::unique_ptr<RocksDBKeystore> OpenRocksDB(BackingStoreType role, const std::string& folder = "") {
    DBConfig config(Location::RocksDB, std::nullopt, folder.empty() ? scratch_.str() : folder);
    return std::make_unique<RocksDBKeystore>(config, role);
  }
  static std::vector<uint64_t> Keys(uint64_t count) {
    std::vector<uint64_t> keys(count);
    for (uint64_t k = 0; k < count; ++k) keys[k] = k * 11 + 1;
    return keys;
  }
  // Stores 2,500 rows of 20 bytes (PatternRows) in `store`; returns their keys.
  std::vector<uint64_t> PushRows(Keystore& store) const {
    store.SetValueSizeImpl(index_, 20);
    std::vector<uint64_t> keys = Keys(2500);
    store.BatchPushItemsImpl(index_, keys, PatternRows(keys, 20));
    return keys;
  }

  ScratchDirectory scratch_;
  const uint64_t index_ = UniqueIndexId();  // the caches are process-wide
};

TEST_F(RamCacheTest, OnlyStoresOutsideProcessMemoryGetACache) {
  DBConfig config;
  MemoryKeystore memory(config, BackingStoreType::Index);
  ThreadSafeMemoryKeystore thread_safe(config, BackingStoreType::Index);
  memory.EnableCache();
  thread_safe.EnableCache();
  EXPECT_FALSE(memory.IsCacheEnabled());
  EXPECT_FALSE(thread_safe.IsCacheEnabled());

  auto first = OpenRocksDB(BackingStoreType::Index);
  auto second = OpenRocksDB(BackingStoreType::Index);
  auto other_role = OpenRocksDB(BackingStoreType::Id);
  first->EnableCache();
  second->EnableCache();
  other_role->EnableCache();
  EXPECT_EQ(first->GetCache(), &CacheForRole(BackingStoreType::Index, first->CachePlace()));
  EXPECT_EQ(first->GetCache(), second->GetCache());
  EXPECT_NE(first->GetCache(), other_role->GetCache());
  EXPECT_EQ(first->GetCache()->GetBackingStoreType(), BackingStoreType::Index);

  first->cache_loaded_ = true;
  first->DisableCache();
  EXPECT_FALSE(first->IsCacheEnabled());
  EXPECT_FALSE(first->IsCacheLoaded());
}

// One index id in two folders (one index name and key in both) is two indexes: each folder's
// stores read their own items through their caches. Two spellings of one folder share one.
TEST_F(RamCacheTest, CachesOfTwoFoldersNeverShareAnEntry) {
  ScratchDirectory other_folder;
  auto ours = OpenRocksDB(BackingStoreType::Vectors);
  auto theirs = OpenRocksDB(BackingStoreType::Vectors, other_folder.str());
  auto ours_again = OpenRocksDB(BackingStoreType::Vectors, scratch_.str() + "/./");
  for (RocksDBKeystore* store : {ours.get(), theirs.get(), ours_again.get()}) {
    store->EnableCache();
    store->SetValueSize(index_, 8);
  }
  EXPECT_NE(ours->GetCache(), theirs->GetCache());
  EXPECT_EQ(ours->GetCache(), ours_again->GetCache());

  ours->BatchPushItems(index_, {1}, PatternRows({1}, 8));
  theirs->BatchPushItems(index_, {1, 2}, PatternRows({7, 8}, 8));
  for (RocksDBKeystore* store : {ours.get(), theirs.get(), ours_again.get()}) store->EagerLoadCache(index_);
  EXPECT_EQ(RowBytes(ours->BatchGetItems(index_, {1}), 0), PatternBytes(1, 8));
  EXPECT_EQ(RowBytes(ours_again->BatchGetItems(index_, {1}), 0), PatternBytes(1, 8));
  EXPECT_EQ(RowBytes(theirs->BatchGetItems(index_, {1}), 0), PatternBytes(7, 8));
  EXPECT_TRUE(ours->BatchGetVariable(index_, {2})[0].empty());
  EXPECT_EQ(ours->GetCache()->GetTotalSize(index_), 1u);

  // Nor does the cache of a folder share entries with the thread-safe memory stores.
  DBConfig unused;
  EXPECT_EQ(ThreadSafeMemoryKeystore(unused, BackingStoreType::Vectors).GetTotalSize(index_), 0u);
}

TEST_F(RamCacheTest, WritesGoThroughReadsWaitForALoad) {
  auto store = OpenRocksDB(BackingStoreType::Vectors);
  store->EnableCache();
  ThreadSafeMemoryKeystore& cache = *store->GetCache();
  store->SetValueSize(index_, 16);
  store->BatchPushItems(index_, {1, 2}, PatternRows({1, 2}, 16));
  store->BatchPushVariable(index_, {3}, {PatternBytes(3, 5)});
  EXPECT_EQ(cache.GetValueSizeImpl(index_), 16u);
  EXPECT_EQ(RowBytes(cache.BatchGetItemsImpl(index_, {2}), 0), PatternBytes(2, 16));
  store->BatchDeleteItems(index_, {1});
  EXPECT_EQ(cache.GetTotalSize(index_), 2u);

  // Not loaded: reads go to the store, which has what the cache lacks.
  store->BatchPushItemsImpl(index_, {9}, PatternRows({9}, 16));
  EXPECT_EQ(RowBytes(store->BatchGetItems(index_, {9}), 0), PatternBytes(9, 16));
  // Loaded: the cache alone answers; a key it lacks reads as absent.
  store->cache_loaded_ = true;
  EXPECT_EQ(RowBytes(store->BatchGetItems(index_, {9}), 0), std::vector<uint8_t>(16, 0));
  EXPECT_TRUE(store->BatchGetVariable(index_, {9})[0].empty());

  store->DeleteIndex(index_);
  EXPECT_EQ(cache.GetTotalSize(index_), 0u);
  EXPECT_EQ(store->GetTotalSize(index_), 0u);
  EXPECT_FALSE(store->IsCacheLoaded());
}

TEST_F(RamCacheTest, MapPushReachesTheCacheOnlyAfterTheStoreAcceptedIt) {
  auto store = OpenRocksDB(BackingStoreType::Index);
  store->EnableCache();
  ThreadSafeMemoryKeystore& cache = *store->GetCache();
  const std::vector<uint8_t> map = PatternBytes(1, 12);
  EXPECT_TRUE(store->PushMap(index_, kMapKey, map.data(), map.size(), kVersionKey, 0));
  EXPECT_EQ(cache.GetMapImpl(index_, kMapKey, kVersionKey).version, 1u);
  EXPECT_FALSE(store->PushMap(index_, kMapKey, map.data(), map.size(), kVersionKey, 0));
  EXPECT_EQ(cache.GetMapImpl(index_, kMapKey, kVersionKey).version, 1u);

  // A loaded cache whose map is empty sends the read to the store.
  const uint64_t other = index_ + 128;
  ASSERT_TRUE(store->PushMapImpl(other, kMapKey, map.data(), map.size(), kVersionKey, 0));
  store->cache_loaded_ = true;
  const auto read = store->GetMap(other, kMapKey, kVersionKey);
  EXPECT_EQ(read.version, 1u);
  EXPECT_EQ(RowBytes(read.map, 0), map);
}

TEST_F(RamCacheTest, EagerLoadWithoutCacheOrData) {
  auto store = OpenRocksDB(BackingStoreType::Vectors);
  store->EagerLoadCache(index_);
  EXPECT_FALSE(store->IsCacheLoaded());

  store->EnableCache();
  store->SetValueSizeImpl(index_, 36);
  store->EagerLoadCache(index_);
  EXPECT_TRUE(store->IsCacheLoaded());
  // Nothing stored, nothing copied, but fixed-row reads through the cache need the width.
  EXPECT_EQ(store->GetCache()->GetValueSizeImpl(index_), 36u);
}

TEST_F(RamCacheTest, ReloadMakesAFilledCacheEqualToTheStore) {
  auto store = OpenRocksDB(BackingStoreType::Vectors);
  const std::vector<uint64_t> keys = PushRows(*store);
  store->EnableCache();
  store->EagerLoadCache(index_);
  // The store changes behind the cache's back, as another process would change it.
  store->BatchDeleteItemsImpl(index_, {keys[0], keys[1500]});
  store->BatchPushItemsImpl(index_, {keys[7], 99999}, PatternRows({1, 2}, 20));
  store->EagerLoadCache(index_);  // trusts the filled cache
  ThreadSafeMemoryKeystore& cache = *store->GetCache();
  EXPECT_EQ(cache.GetTotalSize(index_), 2500u);

  store->ReloadCache(index_);
  EXPECT_TRUE(store->IsCacheLoaded());
  EXPECT_EQ(cache.GetTotalSize(index_), 2499u);
  std::vector<uint64_t> cached = cache.GetAllKeys(index_);
  std::vector<uint64_t> stored = store->GetAllKeys(index_);
  std::sort(cached.begin(), cached.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(cached, stored);
  EXPECT_EQ(RowBytes(store->BatchGetItems(index_, {keys[7]}), 0), PatternBytes(1, 20));
}

TEST_F(RamCacheTest, EagerLoadCopiesInBatchesOfAThousand) {
  auto rocks = OpenRocksDB(BackingStoreType::Vectors);
  FaultInjectingKeystore store(*rocks);
  const std::vector<uint64_t> keys = PushRows(store);
  store.EnableCache();
  store.EagerLoadCache(index_);
  EXPECT_TRUE(store.IsCacheLoaded());
  EXPECT_EQ(store.Calls(KeystoreOperation::BatchGetVariable), 3u);
  ThreadSafeMemoryKeystore& cache = *store.GetCache();
  EXPECT_EQ(cache.GetTotalSize(index_), 2500u);
  EXPECT_EQ(cache.GetValueSizeImpl(index_), 20u);
  EXPECT_EQ(RowBytes(cache.BatchGetItemsImpl(index_, {keys[2499]}), 0), PatternBytes(keys[2499], 20));

  // A second store of the role finds the cache filled: it copies nothing.
  auto rocks_again = OpenRocksDB(BackingStoreType::Vectors);
  FaultInjectingKeystore again(*rocks_again);
  again.EnableCache();
  again.EagerLoadCache(index_);
  EXPECT_TRUE(again.IsCacheLoaded());
  EXPECT_EQ(again.Calls(KeystoreOperation::GetAllKeys), 0u);
}

TEST_F(RamCacheTest, FailedLoadLeavesNothingOfTheIndex) {
  auto rocks = OpenRocksDB(BackingStoreType::Metadata);
  FaultInjectingKeystore store(*rocks);
  const std::vector<uint64_t> keys = Keys(2500);
  store.BatchPushVariableImpl(index_, keys, std::vector<std::vector<uint8_t>>(keys.size(), PatternBytes(1, 30)));
  store.EnableCache();
  store.FailNthCall(KeystoreOperation::BatchGetVariable, 2, std::runtime_error("disk read failed"));
  try {
    store.EagerLoadCache(index_);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk read failed");
  }
  EXPECT_FALSE(store.IsCacheLoaded());
  EXPECT_EQ(store.GetCache()->GetTotalSize(index_), 0u);
  store.EagerLoadCache(index_);  // a retry loads everything
  EXPECT_EQ(store.GetCache()->GetTotalSize(index_), 2500u);
}

TEST_F(RamCacheTest, FailedReloadLeavesAFilledCacheToItsOtherReaders) {
  auto rocks = OpenRocksDB(BackingStoreType::Vectors);
  FaultInjectingKeystore store(*rocks);
  const std::vector<uint64_t> keys = PushRows(store);
  store.EnableCache();
  store.EagerLoadCache(index_);

  // A second store of the role (another client of the same index) fails to reload.
  auto rocks_again = OpenRocksDB(BackingStoreType::Vectors);
  FaultInjectingKeystore again(*rocks_again);
  again.SetValueSizeImpl(index_, 20);
  again.EnableCache();
  ASSERT_EQ(again.GetCache(), store.GetCache());
  again.FailNthCall(KeystoreOperation::BatchGetVariable, 2, std::runtime_error("disk read failed"));
  EXPECT_THROW(again.ReloadCache(index_), std::runtime_error);
  EXPECT_FALSE(again.IsCacheLoaded());
  // The first store still reads every row through the cache it loaded.
  ASSERT_TRUE(store.IsCacheLoaded());
  EXPECT_EQ(store.GetCache()->GetTotalSize(index_), 2500u);
  EXPECT_EQ(RowBytes(store.BatchGetItems(index_, {keys[2499]}), 0), PatternBytes(keys[2499], 20));

  // Into an empty cache, a failed reload leaves nothing a later load could take for a copy.
  store.ClearCacheForIndex(index_);
  again.FailNthCall(KeystoreOperation::BatchGetVariable, 2, std::runtime_error("disk read failed"));
  EXPECT_THROW(again.ReloadCache(index_), std::runtime_error);
  EXPECT_EQ(again.GetCache()->GetTotalSize(index_), 0u);
}

TEST_F(RamCacheTest, LoadedIndexRoleReadsAsTheStoreHoldsIt) {
  // The index role keeps 8-byte token rows, the counter map with its version and metadata
  // records of other lengths side by side; all must read back through the cache unchanged,
  // and the next compare-and-set must work on both.
  auto store = OpenRocksDB(BackingStoreType::Index);
  const std::vector<uint64_t> tokens = Keys(30);
  store->BatchPushItemsImpl(index_, tokens, PatternRows(tokens, 8));
  store->BatchPushVariableImpl(index_, {7777}, {PatternBytes(7777, 300)});
  std::vector<uint8_t> map;
  for (uint64_t v = 0; v < 5; ++v) {
    map = PatternBytes(100 + v, 64);
    ASSERT_TRUE(store->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, v));
  }
  store->EnableCache();
  store->EagerLoadCache(index_);
  store->EagerLoadMapCache(index_, kMapKey, kVersionKey);

  const auto cached = store->GetCache()->GetMapImpl(index_, kMapKey, kVersionKey);
  EXPECT_EQ(cached.version, 5u);
  EXPECT_EQ(RowBytes(cached.map, 0), map);
  EXPECT_EQ(store->GetMap(index_, kMapKey, kVersionKey).version, 5u);
  EXPECT_EQ(store->BatchGetVariable(index_, {7777})[0], PatternBytes(7777, 300));
  EXPECT_EQ(RowBytes(store->BatchGetItems(index_, {tokens[3]}), 0), PatternBytes(tokens[3], 8));

  const std::vector<uint8_t> next = PatternBytes(200, 64);
  EXPECT_TRUE(store->PushMap(index_, kMapKey, next.data(), next.size(), kVersionKey, 5));
  EXPECT_EQ(store->GetCache()->GetMapImpl(index_, kMapKey, kVersionKey).version, 6u);
  EXPECT_EQ(store->GetMapImpl(index_, kMapKey, kVersionKey).version, 6u);
}

TEST_F(RamCacheTest, EagerLoadMapCacheKeepsTheStoredVersion) {
  auto store = OpenRocksDB(BackingStoreType::Index);
  const std::vector<uint8_t> map = PatternBytes(1, 16);
  for (uint64_t v = 0; v < 3; ++v) ASSERT_TRUE(store->PushMapImpl(index_, kMapKey, map.data(), map.size(), kVersionKey, v));
  store->EnableCache();
  store->EagerLoadMapCache(index_, kMapKey, kVersionKey);
  EXPECT_EQ(store->GetCache()->GetMapImpl(index_, kMapKey, kVersionKey).version, 3u);

  // A cache that already holds a version keeps it.
  const std::vector<uint8_t> newer = PatternBytes(2, 16);
  ASSERT_TRUE(store->PushMapImpl(index_, kMapKey, newer.data(), newer.size(), kVersionKey, 3));
  store->EagerLoadMapCache(index_, kMapKey, kVersionKey);
  EXPECT_EQ(RowBytes(store->GetCache()->GetMapImpl(index_, kMapKey, kVersionKey).map, 0), map);
}

TEST_F(RamCacheTest, ClearCacheForIndexDropsOnlyTheCachedCopy) {
  auto store = OpenRocksDB(BackingStoreType::Id);
  store->ClearCacheForIndex(index_);  // no cache: nothing
  store->EnableCache();
  store->BatchPushVariable(index_, {1}, {PatternBytes(1, 4)});
  store->cache_loaded_ = true;
  store->ClearCacheForIndex(index_);
  EXPECT_FALSE(store->IsCacheLoaded());
  EXPECT_EQ(store->GetCache()->GetTotalSize(index_), 0u);
  EXPECT_EQ(store->GetTotalSize(index_), 1u);
}

// Two clients of one folder share the cache but not their loaded flags: when one drops the
// cached copy (its payload width changed), the other reads the store rather than an empty
// index, and a later load by either makes the cache whole again for both.
TEST_F(RamCacheTest, ADroppedCopyIsReadFromTheStoreByEveryStoreOfThePlace) {
  auto dropper = OpenRocksDB(BackingStoreType::Vectors);
  auto reader = OpenRocksDB(BackingStoreType::Vectors);
  const std::vector<uint64_t> keys = PushRows(*dropper);
  reader->SetValueSizeImpl(index_, 20);
  for (RocksDBKeystore* store : {dropper.get(), reader.get()}) {
    store->EnableCache();
    store->EagerLoadCache(index_);
  }
  dropper->ClearCacheForIndex(index_);
  ASSERT_TRUE(reader->IsCacheLoaded());
  EXPECT_FALSE(reader->ReadsFromCache(index_));
  EXPECT_EQ(RowBytes(reader->BatchGetItems(index_, {keys[5]}), 0), PatternBytes(keys[5], 20));
  EXPECT_EQ(reader->BatchGetVariable(index_, {keys[6]})[0], PatternBytes(keys[6], 20));
  // Writes since the drop put part of the index in the cache: no load may take it for all.
  reader->BatchPushItems(index_, {keys[7]}, PatternRows({keys[7]}, 20));
  dropper->EagerLoadCache(index_);
  EXPECT_EQ(dropper->GetCache()->GetTotalSize(index_), 2500u);
  EXPECT_TRUE(reader->ReadsFromCache(index_));
  EXPECT_EQ(RowBytes(reader->BatchGetItems(index_, {keys[8]}), 0), PatternBytes(keys[8], 20));

  // Deleting the index in store and cache together leaves an exact (empty) copy to read.
  dropper->ClearCacheForIndex(index_);
  dropper->DeleteIndex(index_);
  EXPECT_TRUE(reader->ReadsFromCache(index_));
}

TEST_F(RamCacheTest, StoresThatLoadWholeIndexesSkipTheKeyByKeyCopy) {
  int loader_calls = 0;
  auto rocks = OpenRocksDB(BackingStoreType::Contents);
  FaultInjectingKeystore object_store(*rocks, Location::S3);
  object_store.SetWholeIndexLoader([&](const uint64_t& index_id, ThreadSafeMemoryKeystore& cache) {
    ++loader_calls;
    cache.BatchPushVariableImpl(index_id, {1}, {PatternBytes(1, 2)});
    return true;
  });
  object_store.EnableCache();
  object_store.EagerLoadCache(index_);
  EXPECT_EQ(loader_calls, 1);
  EXPECT_EQ(object_store.Calls(KeystoreOperation::GetAllKeys), 0u);
  EXPECT_TRUE(object_store.IsCacheLoaded());
  EXPECT_EQ(object_store.BatchGetVariable(index_, {1})[0], PatternBytes(1, 2));
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
