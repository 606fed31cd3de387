// One index name and key on two servers, databases, tables or prefixes: each store object's
// RAM cache must answer with its own data, while two objects over the same data share one,
// however its place is spelled.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "redis_test_support.h"
#include "remote_storage/postgres_keystore.h"
#include "remote_storage/redis_keystore.h"
#include "remote_storage/s3_keystore.h"
#include "s3_test_support.h"
#include "storage/keystore_contract.h"
#include "test_services.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::Keystore;
using zelvor::DBConfig;
using zelvor::Location;

struct PlaceCase {
  const char* name;
  const char* service;
  // A store over place `which` (0 or 1) of this kind; 2 is place 0 spelled another way where
  // the kind has one.
  std::function<std::unique_ptr<Keystore>(int which)> open;
};

std::string PerProcess(const std::string& stem) { return stem + std::to_string(::getpid()); }

// Place 2 is table a with capitals and its schema: PostgreSQL folds the one and finds the
// other on the search_path.
std::unique_ptr<Keystore> OpenPostgres(int which) {
  const char* tables[] = {"cache_place_a_", "cache_place_b_", "public.CACHE_Place_A_"};
  DBConfig config(Location::Postgres, PerProcess(tables[which]), RequireTestService("ZELVOR_TEST_POSTGRES"));
  return std::make_unique<internal::backing_store::PostgresKeystore>(config, BackingStoreType::Vectors);
}

std::unique_ptr<Keystore> OpenRedis(int which) {
  const char* databases[] = {",db:7", ",db:8", ",db:07"};
  DBConfig config(Location::Redis, "cache_place", RequireTestService(kRedis) + databases[which]);
  return std::make_unique<internal::backing_store::RedisKeystore>(config, BackingStoreType::Vectors);
}

std::unique_ptr<Keystore> OpenS3(int which) {
  DBConfig config(Location::S3, std::nullopt, S3Address(ProcessPrefix(which == 1 ? "place-b" : "place-a")));
  return std::make_unique<internal::backing_store::S3Keystore>(config, BackingStoreType::Vectors);
}

class RemoteCachePlaceTest : public testing::TestWithParam<PlaceCase> {};

TEST_P(RemoteCachePlaceTest, OneIndexInTwoPlacesNeverSharesACache) {
  SKIP_WITHOUT_SERVICE(GetParam().service);
  const uint64_t index = UniqueIndexId();
  std::unique_ptr<Keystore> ours = GetParam().open(0);
  std::unique_ptr<Keystore> theirs = GetParam().open(1);
  std::unique_ptr<Keystore> ours_again = GetParam().open(2);
  for (Keystore* store : {ours.get(), theirs.get(), ours_again.get()}) {
    store->EnableCache();
    store->SetValueSize(index, 8);
  }
  EXPECT_NE(ours->GetCache(), theirs->GetCache());
  EXPECT_EQ(ours->GetCache(), ours_again->GetCache());

  ours->BatchPushItems(index, {1}, PatternRows({1}, 8));
  theirs->BatchPushItems(index, {1}, PatternRows({7}, 8));
  for (Keystore* store : {ours.get(), theirs.get(), ours_again.get()}) store->EagerLoadCache(index);
  EXPECT_EQ(RowBytes(ours->BatchGetItems(index, {1}), 0), PatternBytes(1, 8));
  EXPECT_EQ(RowBytes(ours_again->BatchGetItems(index, {1}), 0), PatternBytes(1, 8));
  EXPECT_EQ(RowBytes(theirs->BatchGetItems(index, {1}), 0), PatternBytes(7, 8));

  ours->DeleteIndex(index);
  theirs->DeleteIndex(index);
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoteCachePlaceTest,
                         testing::Values(PlaceCase{"PostgresTables", "ZELVOR_TEST_POSTGRES", OpenPostgres},
                                         PlaceCase{"RedisDatabases", kRedis, OpenRedis},
                                         PlaceCase{"S3Prefixes", kS3, OpenS3}),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
