/*
 * Checks how index names are read from the configuration database: a name counts as an index only
 * when both its ".zei" and its ".zvs" item are stored. The tests write items through a
 * RocksDBKeystore in the Config role, then list with a separate DBConfig that leads to the same
 * folder. They also cover a database that is absent, held open, replaced on disk or found through
 * HOME.
 */
#include "storage/rocksdb_index_listing.h"

#include <gtest/gtest.h>

#include "storage/rocksdb_keystore.h"
#include "storage/rocksdb_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using internal::backing_store::RocksDBKeystore;
using zelvor::DBConfig;
using zelvor::Location;

class RocksDBIndexListingTest : public testing::Test {
 protected:
  static DBConfig ConfigAt(const std::string& base) { return DBConfig(Location::RocksDB, std::nullopt, base); }
  DBConfig Config() const { return ConfigAt(scratch_.str()); }
  // The store is local, so its hold on the database ends before the caller lists or moves the
  // folder. One byte serves as each value, since the listing depends on the item names.
  static void StoreConfigItems(const std::string& base, const std::vector<std::string>& names) {
    DBConfig config = ConfigAt(base);
    RocksDBKeystore store(config, BackingStoreType::Config);
    const uint8_t byte = 1;
    for (const std::string& name : names) store.PushConfigItem(name, &byte, 1);
  }

  ScratchDirectory scratch_;
};

TEST_F(RocksDBIndexListingTest, ListsNamesWithBothConfigurationItems) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> listed;
  };
  // In the first case b lacks its ".zei" item and is left out; in the second, b is written first
  // but the result is still a, b; in the third, d has only half of its pair.
  const std::vector<Case> cases = {
      {{"a.zei", "a.zvs", "b.zvs", "c.zei", "c.zvs"}, {"a", "c"}},
      {{"b.zei", "b.zvs", "a.zei", "a.zvs"}, {"a", "b"}},
      {{".zei", ".zvs", "d.zei"}, {}},  // an empty name is never an index
  };
  for (const Case& c : cases) {
    // A fresh folder per case keeps earlier items out: the a and c of the first case would
    // otherwise appear in the third, which expects nothing.
    ScratchDirectory base;
    StoreConfigItems(base.str(), c.items);
    EXPECT_EQ(ListRocksDBIndexes(ConfigAt(base.str())), c.listed);
  }
}

TEST_F(RocksDBIndexListingTest, MissingDatabaseListsNothingAndCreatesNothing) {
  const std::string base = scratch_.str() + "/absent";
  EXPECT_TRUE(ListRocksDBIndexes(DBConfig(Location::RocksDB, std::nullopt, base)).empty());
  // Opening a database in create mode would leave a folder behind, so this shows that listing is
  // free of that side effect.
  EXPECT_FALSE(std::filesystem::exists(base));
  std::filesystem::create_directories(scratch_.path() / "empty" / "config");  // no CURRENT file
  EXPECT_TRUE(ListRocksDBIndexes(DBConfig(Location::RocksDB, std::nullopt, scratch_.str() + "/empty")).empty());
}

TEST_F(RocksDBIndexListingTest, ListsWhileAStoreHoldsTheDatabaseOpen) {
  StoreConfigItems(scratch_.str(), {"x.zei", "x.zvs", "y.zei"});
  DBConfig config = Config();
  RocksDBKeystore open_store(config, BackingStoreType::Config);
  const uint8_t byte = 1;
  // Completes the pair for y through the store that is still open, so y is listed only if the
  // listing sees writes made since that store opened.
  open_store.PushConfigItem("y.zvs", &byte, 1);
  EXPECT_EQ(ListRocksDBIndexes(Config()), (std::vector<std::string>{"x", "y"}));
  open_store.PushConfigItem("z.zvs", &byte, 1);  // the store still works after the listing
  EXPECT_TRUE(open_store.ConfigItemExists("z.zvs"));
}

// A folder restored from a copy while a store still holds the database it replaced: the
// listing reads the folder as it is now, not the removed database.
TEST_F(RocksDBIndexListingTest, ListsAFolderReplacedWhileAStoreHoldsTheOldDatabase) {
  StoreConfigItems(scratch_.str(), {"old.zei", "old.zvs"});
  DBConfig config = Config();
  RocksDBKeystore open_store(config, BackingStoreType::Config);
  ScratchDirectory copy;
  StoreConfigItems(copy.str(), {"new.zei", "new.zvs"});
  // The open store keeps its handle while its files are unlinked and another database takes over
  // the same path. A listing that reused that handle would return "old".
  std::filesystem::remove_all(scratch_.path() / "config");
  std::filesystem::rename(copy.path() / "config", scratch_.path() / "config");
  EXPECT_EQ(ListRocksDBIndexes(Config()), std::vector<std::string>{"new"});
}

TEST_F(RocksDBIndexListingTest, DefaultLocationComesFromHome) {
  // HOME points to the scratch directory before any configuration is used, so the default data
  // folder is created there and not in the real home.
  ScopedEnvironment home("HOME", scratch_.str());
  {
    DBConfig config(Location::RocksDB, std::nullopt, std::nullopt);
    RocksDBKeystore store(config, BackingStoreType::Config);
    const uint8_t byte = 1;
    store.PushConfigItem("h.zei", &byte, 1);
    store.PushConfigItem("h.zvs", &byte, 1);
  }
  // The listing gets no path either, so it finds h only if it derives the same default folder as
  // the store did.
  EXPECT_EQ(ListRocksDBIndexes(DBConfig(Location::RocksDB, std::nullopt, std::nullopt)),
            std::vector<std::string>{"h"});
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
