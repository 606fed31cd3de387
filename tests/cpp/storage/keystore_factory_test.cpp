/*
 * Drives Keystore::CreateKeystore with one DBConfig per case and checks both outcomes. When a
 * store comes back, the tests look at its class, role, cache state or directory. When creation
 * fails, a LogCapture that was alive during the call lets them compare the logged CRITICAL message
 * with the exception that reached the caller.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "storage/keystore.h"
#include "support/log_capture.h"
#include "storage/rocksdb_keystore.h"
#include "storage/rocksdb_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;

using internal::backing_store::Keystore;
using internal::backing_store::RocksDBKeystore;
using zelvor::DBConfig;
using zelvor::Location;

TEST(KeystoreFactoryTest, BuildsTheLocalStores) {
  ScratchDirectory scratch;
  for (Location location : {Location::Memory, Location::RocksDB, Location::ThreadSafeMemory}) {
    // The memory kinds ignore the table name and connection string.
    DBConfig config(location, std::string("table"), scratch.str());
    const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, BackingStoreType::Metadata);
    EXPECT_EQ(store->GetLocation(), location);
    EXPECT_EQ(store->GetBackingStoreType(), BackingStoreType::Metadata);
    EXPECT_EQ(store->GetCache(), nullptr);
    EXPECT_FALSE(store->IsCacheLoaded());
  }
  // Only the RocksDB pass uses the scratch path, and its database lies in a subdirectory named
  // after the role.
  EXPECT_TRUE(std::filesystem::exists(scratch.path() / "metadata"));
}

TEST(KeystoreFactoryTest, EmptyConnectionStringSelectsTheDefaultDirectory) {
  ScratchDirectory home;
  // HOME has to be set before the store is created, because the default path is built from it.
  ScopedEnvironment set_home("HOME", home.str());
  DBConfig config(Location::RocksDB, std::nullopt, std::string());
  const std::unique_ptr<Keystore> store = Keystore::CreateKeystore(config, BackingStoreType::Index);
  EXPECT_EQ(dynamic_cast<RocksDBKeystore&>(*store).database_path(), home.str() + "/.dadirire/data/index");
}

TEST(KeystoreFactoryTest, RefusedLocationsAreLoggedAndRethrown) {
  struct Case {
    int location;
    // Says which handler must run: true for std::invalid_argument, false for std::runtime_error.
    bool invalid_argument;
    std::string text;
  };
  const std::vector<Case> cases = {
      {3, true, "Invalid location for backing store"},
      {7, true, "Invalid location for backing store"},
      {-1, true, "Invalid location for backing store"},
      {0, false, "The Redis store is not built yet"},
      {2, false, "The PostgreSQL store is not built yet"},
      {6, false, "The S3 store is not built yet"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    DBConfig config(static_cast<Location>(c.location), std::string("t"), std::string("c"));
    try {
      (void)Keystore::CreateKeystore(config, BackingStoreType::Index);
      ADD_FAILURE() << c.location;
    } catch (const std::invalid_argument& e) {
      EXPECT_TRUE(c.invalid_argument) << c.location;
      EXPECT_EQ(e.what(), c.text);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.invalid_argument) << c.location;
      EXPECT_EQ(e.what(), c.text);
    }
    // Comparing the whole vector also demands exactly one CRITICAL line per refusal.
    EXPECT_EQ(log.Messages("CRITICAL"), std::vector<std::string>{"Failed to create keystore: " + c.text});
  }
}

TEST(KeystoreFactoryTest, StoreConstructorFailuresPassUnchanged) {
  ScratchDirectory scratch;
  const std::string file = scratch.str() + "/plain_file";
  std::ofstream(file) << "x";
  DBConfig config(Location::RocksDB, std::nullopt, file);  // a directory cannot be made below a file
  LogCapture log;
  // filesystem_error derives from runtime_error, so naming the exact type shows that the exception
  // was not replaced by a plainer one.
  EXPECT_THROW((void)Keystore::CreateKeystore(config, BackingStoreType::Index), std::filesystem::filesystem_error);
  ASSERT_EQ(log.Messages("CRITICAL").size(), 1u);
  // rfind from position 0 matches only a leading prefix; the rest is the system's own text.
  EXPECT_EQ(log.Messages("CRITICAL")[0].rfind("Failed to create keystore: ", 0), 0u);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
