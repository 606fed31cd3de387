/*
 * Builds what the index tests run on. A location goes into MakeClient, and the stores of that
 * client then go by address into the configurations of ExistingIndexOn and NewIndexOn, so the
 * client has to outlive whatever uses them. RawKeys works from the other end and reads the
 * databases from disk after the client has let go of them. CapturedLog pairs a file of its own
 * with a logger from a process-wide list guarded by a mutex.
 */
#include "index_test_support.h"

#include <gtest/gtest.h>
#include <rocksdb/db.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

#include "storage/rocksdb_keystore.h"

namespace zelvor::testing {

std::array<uint8_t, 32> TestKey(uint8_t seed) {
  std::array<uint8_t, 32> key{};
  // OR with 1 makes each byte odd, so none is 0 even where the sum wraps past 255. Seed 1 has the
  // sums 38, 39, 40, 41 and so starts 39, 39, 41, 41.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed * 37 + i + 1) | 1;
  return key;
}

DBConfig MemoryLocation() { return DBConfig(Location::Memory, std::nullopt, std::nullopt); }
DBConfig ThreadSafeMemoryLocation() { return DBConfig(Location::ThreadSafeMemory, std::nullopt, std::nullopt); }
DBConfig RocksDBLocation(const std::string& directory) { return DBConfig(Location::RocksDB, std::nullopt, directory); }

std::unique_ptr<Client> MakeClient(const DBConfig& location, int cpu_threads, GPUConfig gpu) {
  return std::make_unique<Client>("test-api-key", location, location, location, cpu_threads, gpu);
}

namespace {

void UseIndexOn(Client& client, zelvor_encrypted_index::internal::backing_store::Keystore& index_store,
                const std::string& name, const std::array<uint8_t, 32>& key,
                zelvor_encrypted_index::IndexClientConfig& config) {
  config.index_name = name;
  config.index_key = key;
  // The caller chooses this store, so slot 0 of the client is not read here.
  config.index_store = &index_store;
  config.config_store = &ClientTestPeer::Store(client, 1);
  config.contents_store = &ClientTestPeer::Store(client, 2);
  config.vectors_store = &ClientTestPeer::Store(client, 3);
  config.metadata_store = &ClientTestPeer::Store(client, 4);
  config.id_store = &ClientTestPeer::Store(client, 5);
}

}  // namespace

zelvor_encrypted_index::ExistingIndexConfig ExistingIndexOn(
    Client& client, zelvor_encrypted_index::internal::backing_store::Keystore& index_store, const std::string& name,
    const std::array<uint8_t, 32>& key) {
  zelvor_encrypted_index::ExistingIndexConfig config;
  UseIndexOn(client, index_store, name, key, config);
  return config;
}

zelvor_encrypted_index::NewIndexConfig NewIndexOn(Client& client,
                                                  zelvor_encrypted_index::internal::backing_store::Keystore& index_store,
                                                  const std::string& name, const std::array<uint8_t, 32>& key) {
  zelvor_encrypted_index::NewIndexConfig config;
  UseIndexOn(client, index_store, name, key, config);
  config.tree_depth = 32;
  config.vocab_size = 1;
  return config;
}

std::map<std::string, std::set<std::string>> RawKeys(const std::string& base) {
  using zelvor_encrypted_index::BackingStoreType;
  using zelvor_encrypted_index::internal::backing_store::RocksDBKeystore;
  std::map<std::string, std::set<std::string>> keys;
  for (int role = 0; role < 6; ++role) {
    const std::string name = RocksDBKeystore::RoleDirectoryName(static_cast<BackingStoreType>(role));
    rocksdb::DB* opened = nullptr;
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), base + "/" + name, &opened);
    EXPECT_TRUE(status.ok()) << name << ": " << status.ToString();
    // A role that fails to open is reported and skipped, and the others are still read. It gets no
    // entry in the result, nor does an empty database, because the first insert creates
    // keys[name].
    if (!status.ok()) continue;
    std::unique_ptr<rocksdb::DB> db(opened);
    // Declared after db and so destroyed before it, as RocksDB requires of iterators.
    std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys[name].insert(it->key().ToString());
  }
  return keys;
}

namespace {

// An index may keep a captured logger current after its capture ends, so these loggers are
// never destroyed; the list keeps them reachable, which the leak checker needs to see.
Logger* KeptLogger() {
  static std::mutex mutex;
  static auto* kept = new std::vector<std::unique_ptr<Logger>>();
  std::lock_guard lock(mutex);
  // The list may reallocate as it grows, but each Logger has its own heap block, so earlier
  // pointers stay valid.
  return kept->emplace_back(std::make_unique<Logger>()).get();
}

}  // namespace

CapturedLog::CapturedLog()
    : path_(std::filesystem::temp_directory_path() / (UniqueIndexName("zelvor_index_log") + ".log")),
      logger_(KeptLogger()) {
  logger_->Configure("info", true, path_.string());
}

CapturedLog::~CapturedLog() {
  // The logger lives on, so it is pointed away from the file before the file is removed.
  logger_->Configure("critical", true, "/dev/null");
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::string CapturedLog::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  // If the file cannot be opened, nothing is inserted and the result is an empty string.
  text << in.rdbuf();
  return text.str();
}

size_t CapturedLog::Count(const std::string& needle) const {
  const std::string text = Text();
  size_t count = 0;
  // Matches do not overlap: "aa" counts twice in "aaaa". The needle must not be empty, since the
  // search moves on by its length.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace zelvor::testing
