// The index front over remote stores: an index whose three locations are one PostgreSQL
// database, one Redis database, one S3 bucket, or all three kinds at once, is created,
// filled, trained, queried, reopened by another client, queried again, listed and deleted,
// leaving nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "core/index_config.h"
#include "index/client.h"
#include "index/encrypted_index.h"
#include "index/index_write_lock.h"
#include "pg_session.h"
#include "redis_test_support.h"
#include "remote_storage/remote_storage.h"
#include "s3_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::DBConfig;
using zelvor::Location;

// One set of locations for the walk in CreateReopenListDelete: index, config and items go to
// zelvor::Client in that order and may name the same location. stored_entries must be above zero
// once the index is filled and zero after its deletion, so nothing but the test may write to what
// it counts.
struct RemotePlace {
  DBConfig index, config, items;
  std::function<uint64_t()> stored_entries;  // everything the place holds
};

// Returns the bytes 1 to 32, the same on each call, so the client that reopens an index presents
// the key it was created with.
std::array<uint8_t, 32> Key() {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  return key;
}

bool Contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Builds a one-row query, the vector's length being the column count. An empty result row gives
// "(none)", so a missing match shows up as a readable mismatch and not as an out-of-range read.
std::string NearestTo(zelvor::EncryptedIndex& index, std::vector<float> query) {
  zelvor::QueryParams params;
  params.top_k = 1;
  const zelvor::QueryResults results = index.Query(zelvor::Array2D<float>(query, query.size()), params);
  return results.ids.at(0).empty() ? std::string("(none)") : results.ids[0][0];
}

// The three nearest items of a fixed probe (a, b and c, at distances without ties), with
// their distances.
std::pair<std::vector<std::string>, std::vector<float>> ThreeNearest(zelvor::EncryptedIndex& index) {
  // The squared Euclidean distances from this probe are 0.06 to c, 1.46 to a and 1.66 to b, far
  // enough apart that the order cannot depend on rounding.
  std::vector<float> probe = {0.2f, 0.1f, 0.9f, 0};
  zelvor::QueryParams params;
  params.top_k = 3;
  const zelvor::QueryResults results = index.Query(zelvor::Array2D<float>(probe, probe.size()), params);
  return {results.ids.at(0), results.distances.at(0)};
}

// Walks one index through its whole life at the given place. The first client and its index go out
// of scope before the second client is built from the same locations, and the answers from before
// and after are then compared. The order matters: the count above zero shows that stored_entries
// sees the data, without which the zero at the end would prove nothing.
void CreateReopenListDelete(const RemotePlace& place) {
  RegisterRemoteStoreKinds();  // as the Python module does when it is imported
  // The process id keeps two runs that share a server from using one index name.
  const std::string name = "remote_" + std::to_string(::getpid());
  std::pair<std::vector<std::string>, std::vector<float>> before;
  {
    zelvor::Client client("", place.index, place.config, place.items, 0, {});
    zelvor::IndexIVFFlat config(4);
    auto index = client.CreateIndex(name, Key(), &config, std::nullopt, nullptr);
    // Twelve floats in rows of four: a, b and c are the unit vectors of the first three axes.
    zelvor::Array2D<float> vectors(std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}, 4);
    index->Upsert({"a", "b", "c"}, vectors, {{'x'}, {'y'}, {'z'}}, {R"({"n":1})", R"({"n":2})", R"({"n":3})"});
    // Training needs 10,000 items; the filler lies far from the three probes below.
    std::vector<std::string> filler_ids;
    std::vector<float> filler;
    for (int i = 0; i < 10000; ++i) {
      filler_ids.push_back("filler" + std::to_string(i));
      // The coordinates run from -10 to -16; i = 5 and d = 3, for example, give 8 % 7 = 1 and so
      // -11. The three unit vectors therefore stay the nearest items to each query here.
      for (int d = 0; d < 4; ++d) filler.push_back(-10.0f - static_cast<float>((i + d) % 7));
    }
    zelvor::Array2D<float> filler_vectors(filler, 4);
    index->Upsert(filler_ids, filler_vectors, {}, {});
    EXPECT_EQ(index->GetNumVectors(), 10003u);
    zelvor::TrainingConfig training;
    // With one list, each vector falls into it, so a query cannot miss its nearest item by
    // searching the wrong list.
    training.n_lists = 1;
    index->TrainIndex(training);
    EXPECT_TRUE(index->IsTrained());
    EXPECT_EQ(NearestTo(*index, {0, 0.9f, 0.1f, 0}), "b");
    // Taken after training, so that the reopened index is compared with the same trained state.
    before = ThreeNearest(*index);
  }
  EXPECT_GT(place.stored_entries(), 0u);
  zelvor::Client client("", place.index, place.config, place.items, 0, {});
  EXPECT_TRUE(Contains(client.ListIndexes(), name));
  // Just the name and the key are passed, so the dimension and the trained state have to be found
  // without help from the caller.
  auto index = client.LoadIndex(name, Key(), nullptr);
  EXPECT_TRUE(index->IsTrained());
  EXPECT_EQ(index->GetNumVectors(), 10003u);
  EXPECT_EQ(NearestTo(*index, {0.1f, 0, 0.9f, 0}), "c");
  // Compares ids and distances for exact equality: reopening must not change a distance even in
  // its last bit.
  EXPECT_EQ(ThreeNearest(*index), before);
  index->DeleteIndex();
  EXPECT_FALSE(Contains(client.ListIndexes(), name));
  // The index entries, the configuration item and the vectors must all be gone, since the count
  // covers the three locations together.
  EXPECT_EQ(place.stored_entries(), 0u);
}

// Index entries and items share one table here and the configuration has its own. The counting
// query names the shared table once, so its rows are not counted twice. It runs only after a
// client has worked on the tables, because counting a missing table would be an error.
TEST(IndexFrontOnRemoteStoresTest, Postgres) {
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_POSTGRES");
  const std::string connection = *TestService("ZELVOR_TEST_POSTGRES");
  const std::string data = "front_data_" + std::to_string(::getpid());
  const std::string config = "front_config_" + std::to_string(::getpid());
  RemotePlace place{DBConfig(Location::Postgres, data, connection), DBConfig(Location::Postgres, config, connection),
                    DBConfig(Location::Postgres, data, connection), [&] {
                      PgSession session(connection);
                      return std::stoull(session.Value("SELECT (SELECT COUNT(*) FROM " + data +
                                                       ") + (SELECT COUNT(*) FROM " + config + ")"));
                    }};
  CreateReopenListDelete(place);
}

TEST(IndexFrontOnRemoteStoresTest, Redis) {
  SKIP_WITHOUT_SERVICE(kRedis);
  // Database 5 holds nothing but this test's keys.
  const std::string connection = RequireTestService(kRedis) + ",db:5";
  const DBConfig location(Location::Redis, "front_config", connection);
  RemotePlace place{location, location, location, [&] {
                      // redis-cli answers in the form "(integer) 12"; the first ten characters are
                      // the label and its space, which leaves "12" to convert.
                      return static_cast<uint64_t>(std::stoull(RedisCli(kRedis, 5, "DBSIZE").substr(10)));
                    }};
  CreateReopenListDelete(place);
}

// Two spellings of one Redis database reach the same data, so their clients must take turns
// writing to an index: one writer lock, and one cached set of quantizers, for both.
TEST(IndexFrontOnRemoteStoresTest, SpellingsOfOneRedisDatabaseAreOneStore) {
  SKIP_WITHOUT_SERVICE(kRedis);
  RegisterRemoteStoreKinds();
  const auto server = internal::backing_store::ParseConnectionString(RequireTestService(kRedis));
  const std::string host = server.at("host"), port = server.at("port");
  // Builds a client just to ask for its identity, with one location in all three places, and lets
  // it go again before the string is compared.
  auto identity = [](const std::string& connection) {
    const DBConfig location(Location::Redis, "front_config", connection);
    return zelvor::Client("", location, location, location, 0, {}).StoreIdentity();
  };
  const std::string identity_of_one = identity("host:" + host + ",port:" + port + ",db:5");
  EXPECT_EQ(identity("db:5,port:" + port + ",host:" + host), identity_of_one);
  // The database number belongs to the identity; otherwise indexes of the same name in databases 5
  // and 6 would share a lock.
  EXPECT_NE(identity("host:" + host + ",port:" + port + ",db:6"), identity_of_one);

  // The returned lock is a temporary that is released at the end of the statement. Only the mutex
  // address is kept, so the next line can lock the same mutex without waiting on itself.
  std::mutex* writers = zelvor::LockIndexWriters({identity_of_one, "docs"}).mutex();
  EXPECT_EQ(zelvor::LockIndexWriters({identity("db:5,port:" + port + ",host:" + host), "docs"}).mutex(), writers);
}

TEST(IndexFrontOnRemoteStoresTest, S3) {
  SKIP_WITHOUT_SERVICE(kS3);
  const std::string prefix = ProcessPrefix("front");
  const DBConfig location(Location::S3, std::nullopt, S3Address(prefix));
  // Counts the objects under this process's prefix and not the whole bucket, which other tests may
  // be using.
  RemotePlace place{location, location, location, [&] { return static_cast<uint64_t>(ObjectsUnder(prefix).size()); }};
  CreateReopenListDelete(place);
}

// An S3 endpoint with or without its final "/" is one service: one writer lock for both.
TEST(IndexFrontOnRemoteStoresTest, SpellingsOfOneS3PlaceAreOneStore) {
  SKIP_WITHOUT_SERVICE(kS3);
  RegisterRemoteStoreKinds();
  const std::string prefix = ProcessPrefix("front_spellings");
  auto identity = [](const std::string& connection) {
    const DBConfig location(Location::S3, std::nullopt, connection);
    return zelvor::Client("", location, location, location, 0, {}).StoreIdentity();
  };
  const std::string identity_of_one = identity(S3Address(prefix));
  EXPECT_EQ(identity(S3Address(prefix, "/")), identity_of_one);
  EXPECT_EQ(identity(S3Address(prefix, "//")), identity_of_one);
  // Extra slashes after the endpoint are ignored, but a different prefix is still a different
  // store.
  EXPECT_NE(identity(S3Address(prefix + "other/")), identity_of_one);
}

// libpq cuts a name at its NUL byte: "<name>.zei\0x" would reach the items of <name> itself.
TEST(IndexFrontOnRemoteStoresTest, NamesWithANulByteReachNoIndex) {
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_POSTGRES");
  RegisterRemoteStoreKinds();
  const std::string connection = *TestService("ZELVOR_TEST_POSTGRES");
  const DBConfig data(Location::Postgres, "front_nul_data_" + std::to_string(::getpid()), connection);
  // A configuration table for this test alone lets the final listing be compared with exactly one
  // name.
  const DBConfig config_items(Location::Postgres, "front_nul_config_" + std::to_string(::getpid()), connection);
  zelvor::Client client("", data, config_items, data, 0, {});
  const std::string name = "nul_" + std::to_string(::getpid());
  zelvor::IndexIVFFlat config(4);
  zelvor::Array2D<float> vector(std::vector<float>{1, 0, 0, 0}, 4);
  client.CreateIndex(name, Key(), &config, std::nullopt, nullptr)->Upsert({"a"}, vector, {}, {});

  // The NUL is added as a counted string: a literal such as "\0x" would be read as ending at its
  // first byte and would append nothing.
  const std::string nul_name = name + ".zei" + std::string(1, '\0') + "x";
  const struct {
    const char* label;
    // The first entry also deletes whatever it loads, so a name that slipped through would destroy
    // the real index and fail the checks after the loop.
    std::function<void()> call;
  } entry_points[] = {
      {"load, then delete what loaded", [&] { client.LoadIndex(nul_name, Key(), nullptr)->DeleteIndex(); }},
      {"create", [&] { (void)client.CreateIndex(nul_name, Key(), &config, std::nullopt, nullptr); }},
      {"create with defaults", [&] { (void)client.CreateIndex(nul_name, Key(), std::nullopt, nullptr); }},
  };
  for (const auto& entry : entry_points) {
    SCOPED_TRACE(entry.label);
    try {
      entry.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Index name cannot contain a NUL character.");
    }
  }
  // Exactly one name: the refused creations left no entry, and the real index is still listed.
  EXPECT_EQ(client.ListIndexes(), std::vector<std::string>{name});
  auto index = client.LoadIndex(name, Key(), nullptr);
  EXPECT_EQ(index->GetNumVectors(), 1u);
  index->DeleteIndex();
}

// Index entries in Redis, configuration items in PostgreSQL, items in S3.
TEST(IndexFrontOnRemoteStoresTest, EveryKindAtOnce) {
  SKIP_WITHOUT_SERVICE(kS3);
  SKIP_WITHOUT_SERVICE(kRedis);
  SKIP_WITHOUT_SERVICE("ZELVOR_TEST_POSTGRES");
  const std::string postgres = *TestService("ZELVOR_TEST_POSTGRES");
  const std::string config_table = "front_mixed_config_" + std::to_string(::getpid());
  const std::string prefix = ProcessPrefix("front-mixed");
  // Database 6 holds nothing but this test's keys.
  RemotePlace place{DBConfig(Location::Redis, "front_mixed_config", RequireTestService(kRedis) + ",db:6"),
                    DBConfig(Location::Postgres, config_table, postgres),
                    DBConfig(Location::S3, std::nullopt, S3Address(prefix)), [&] {
                      PgSession session(postgres);
                      // The counts are unsigned and cannot cancel out, so the sum is zero only
                      // when Redis, the configuration table and the S3 prefix are all empty.
                      return std::stoull(RedisCli(kRedis, 6, "DBSIZE").substr(10)) +
                             std::stoull(session.Value("SELECT COUNT(*) FROM " + config_table)) +
                             ObjectsUnder(prefix).size();
                    }};
  CreateReopenListDelete(place);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
