/*
 * Checks that the connection manager keeps one open TransactionDB per directory, counts its
 * holders and closes it when the last one lets go. The manager comes from Instance(), so its state
 * outlives a single test: each successful get here is paired with a release, and each test uses
 * paths below its own scratch directory. Results are judged by comparing returned handles and by
 * reading the captured log.
 */
#include "storage/rocksdb_connection_manager.h"

#include <gtest/gtest.h>
#include <rocksdb/utilities/transaction_db.h>

#include <fstream>
#include <stdexcept>

#include "support/log_capture.h"
#include "storage/rocksdb_test_support.h"

namespace zelvor_encrypted_index::testing_support {
namespace {

using zelvor::test_support::LogCapture;
using zelvor::test_support::LogLine;

using internal::backing_store::RocksDBConnectionManager;

class RocksDBConnectionManagerTest : public testing::Test {
 protected:
  RocksDBConnectionManager& manager_ = RocksDBConnectionManager::Instance();
  ScratchDirectory scratch_;
  LogCapture log_;
};

TEST_F(RocksDBConnectionManagerTest, CountsHoldersAndClosesAtZero) {
  const std::string path = scratch_.str() + "/db";
  rocksdb::TransactionDB* first = manager_.GetConnection(path).database;
  rocksdb::TransactionDB* second = manager_.GetConnection(path).database;
  EXPECT_EQ(first, second);
  ASSERT_TRUE(first->Put(rocksdb::WriteOptions(), "k", "v").ok());
  // Two gets are followed by three releases: the count goes 2, 1, 0, the database closes at 0, and
  // the third release finds no entry, which brings a warning rather than an exception.
  manager_.ReleaseConnection(path);
  manager_.ReleaseConnection(path);
  manager_.ReleaseConnection(path);
  const std::vector<LogLine> expected = {
      {"INFO", "Opening RocksDB at: " + path},
      {"INFO", "RocksDB TransactionDB initialized at: " + path},
      {"INFO", "Opened new RocksDB connection for: " + path},
      {"INFO", "Reusing existing RocksDB connection for: " + path + " (ref_count: 2)"},
      {"INFO", "Released RocksDB connection for: " + path + " (ref_count: 1)"},
      {"INFO", "Released RocksDB connection for: " + path + " (ref_count: 0)"},
      {"INFO", "Closed RocksDB connection for: " + path},
      {"WARNING", "Attempted to release non-existent RocksDB connection for: " + path},
  };
  // Compares the whole log, so an extra, missing or reordered line fails as well.
  EXPECT_EQ(log_.Lines(), expected);

  // Opened anew after the close, with the data written before.
  rocksdb::TransactionDB* reopened = manager_.GetConnection(path).database;
  std::string value;
  EXPECT_TRUE(reopened->Get(rocksdb::ReadOptions(), "k", &value).ok());
  EXPECT_EQ(value, "v");
  manager_.ReleaseConnection(path);
}

TEST_F(RocksDBConnectionManagerTest, SpellingsOfOneDirectoryShareOneHandle) {
  const std::string path = scratch_.str() + "/db";
  std::filesystem::create_directories(path);
  // The target exists before the link is made, so the link already leads to a real directory when
  // the manager first sees it.
  std::filesystem::create_directory_symlink(path, scratch_.path() / "link");
  rocksdb::TransactionDB* plain = manager_.GetConnection(path).database;
  const std::vector<std::string> spellings = {scratch_.str() + "//db", scratch_.str() + "/./db/",
                                              scratch_.str() + "/link"};
  for (const std::string& spelling : spellings) EXPECT_EQ(manager_.GetConnection(spelling).database, plain) << spelling;
  EXPECT_EQ(manager_.GetOpenConnection(scratch_.str() + "/db/").database, plain);
  // GetOpenConnection takes a hold too: one plain get, three spellings and one lookup make five
  // holds, hence size() + 2. Releasing them all by the plain path shows that the spellings share
  // one count.
  for (size_t i = 0; i < spellings.size() + 2; ++i) manager_.ReleaseConnection(path);
  EXPECT_TRUE(log_.Contains("INFO", "Closed RocksDB connection for: " + path));
  // With nothing open, the lookup gives a null handle and takes no hold, so no release follows.
  EXPECT_EQ(manager_.GetOpenConnection(path).database, nullptr);
}

TEST_F(RocksDBConnectionManagerTest, FailedOpenRegistersNothing) {
  const std::string path = scratch_.str() + "/file";
  // A regular file where the database directory belongs makes the open fail.
  std::ofstream(path) << "not a directory";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      (void)manager_.GetConnection(path).database;
      ADD_FAILURE();
    } catch (const std::runtime_error& e) {
      // rfind with position 0 is a prefix test; the rest of the text comes from the failed open
      // and is not pinned.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to open RocksDB: ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(log_.Messages("CRITICAL").size(), 2u);  // the second call tried to open again
  EXPECT_EQ(log_.Messages("CRITICAL")[0].rfind("Failed to open RocksDB at " + path + ": ", 0), 0u);
  EXPECT_EQ(manager_.GetOpenConnection(path).database, nullptr);
}

}  // namespace
}  // namespace zelvor_encrypted_index::testing_support
