#include <exception>
#include <memory>
#include <stdexcept>

#include "storage/keystore.h"
#include "storage/memory_keystore.h"
#include "storage/rocksdb_keystore.h"
#include "storage/store_log.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

std::unique_ptr<Keystore> Construct(DBConfig& config, const BackingStoreType& role) {
  switch (config.location) {
    case Location::Memory: return std::make_unique<MemoryKeystore>(config, role);
    case Location::RocksDB: return std::make_unique<RocksDBKeystore>(config, role);
    case Location::ThreadSafeMemory: return std::make_unique<ThreadSafeMemoryKeystore>(config, role);
    case Location::Redis: throw std::runtime_error("The Redis store is not built yet");
    case Location::Postgres: throw std::runtime_error("The PostgreSQL store is not built yet");
    case Location::S3: throw std::runtime_error("The S3 store is not built yet");
  }
  // 3, negative values and anything above 6.
  throw std::invalid_argument("Invalid location for backing store");
}

}  // namespace

std::unique_ptr<Keystore> Keystore::CreateKeystore(DBConfig& config, const BackingStoreType& role) {
  try {
    return Construct(config, role);
  } catch (const std::exception& e) {
    LogStore(zelvor::LogLevel::CRITICAL, std::string("Failed to create keystore: ") + e.what());
    throw;
  }
}

}  // namespace zelvor_encrypted_index::internal::backing_store
