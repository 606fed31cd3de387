/*
 * Resolves a Location value to the functions that make and list its stores, through one table
 * shared by the whole process. Lookups copy a row while holding the table's mutex and then work on
 * the copy, so makers and listers run without that lock. The constructor fills in the local kinds,
 * while remote rows start with a display name and a refusal text until RegisterStoreKind supplies
 * their functions.
 */
#include "storage/store_kinds.h"

#include <array>
#include <exception>
#include <iostream>
#include <mutex>
#include <stdexcept>

#include "storage/memory_keystore.h"
#include "storage/rocksdb_index_listing.h"
#include "storage/rocksdb_keystore.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index {
namespace internal::backing_store {
namespace {

constexpr const char* kInvalidLocation = "Invalid location for backing store";

struct Row {
  // The constructor leaves slot 3 at this default, so Location value 3 is refused just like a
  // value outside the array.
  bool names_a_kind = false;
  StoreKind kind{nullptr, nullptr, nullptr};
  const char* unbuilt_text = nullptr;  // thrown while a remote kind has no maker
};

template <typename Store>
std::unique_ptr<Keystore> Make(DBConfig& config, const BackingStoreType& role) {
  return std::make_unique<Store>(config, role);
}

struct Table {
  std::mutex mutex;
  std::array<Row, 7> rows;  // indexed by the Location value; guarded by mutex

  Table() {
    rows[static_cast<int>(Location::Redis)] = {true, {"Redis", nullptr, nullptr}, "The Redis store is not built yet"};
    rows[static_cast<int>(Location::Memory)] = {true, {"Memory", &Make<MemoryKeystore>, &ListMemoryIndexes}, nullptr};
    rows[static_cast<int>(Location::Postgres)] = {
        true, {"Postgres", nullptr, nullptr}, "The PostgreSQL store is not built yet"};
    rows[static_cast<int>(Location::RocksDB)] = {true, {"RocksDB", &Make<RocksDBKeystore>, &ListRocksDBIndexes}, nullptr};
    rows[static_cast<int>(Location::ThreadSafeMemory)] = {
        true, {"Memory", &Make<ThreadSafeMemoryKeystore>, &ListMemoryIndexes}, nullptr};
    rows[static_cast<int>(Location::S3)] = {true, {"S3", nullptr, nullptr}, "The S3 store is not built yet"};
  }
};

// Built on the first call, and C++ runs that construction once even when several threads arrive
// together.
Table& Kinds() {
  static Table table;
  return table;
}

// A copy of the row of `location`; a row that names no kind for values outside the table.
Row RowOf(Location location) {
  // The range check must come before the indexing: -1 or 7 gets an empty Row instead of reading
  // outside the array.
  const auto slot = static_cast<int64_t>(location);
  if (slot < 0 || slot >= 7) return Row{};
  Table& table = Kinds();
  std::lock_guard lock(table.mutex);
  return table.rows[slot];
}

}  // namespace

std::optional<StoreKind> FindStoreKind(Location location) {
  const Row row = RowOf(location);
  if (!row.names_a_kind) return std::nullopt;
  return row.kind;
}

void RegisterStoreKind(Location location, StoreMaker make, IndexLister list) {
  // RowOf takes and releases the mutex itself, so this check has to stay ahead of the lock below;
  // a std::mutex cannot be locked twice by one thread. The answer still holds afterwards because
  // names_a_kind is not changed once the table is built.
  if (!RowOf(location).names_a_kind) throw std::invalid_argument(kInvalidLocation);
  Table& table = Kinds();
  std::lock_guard lock(table.mutex);
  Row& row = table.rows[static_cast<int>(location)];
  row.kind.make = make;
  row.kind.list = list;
}

std::unique_ptr<Keystore> MakeStoreOfKind(DBConfig& config, const BackingStoreType& role) {
  const Row row = RowOf(config.location);
  if (!row.names_a_kind) throw std::invalid_argument(kInvalidLocation);
  if (row.kind.make == nullptr) throw std::runtime_error(row.unbuilt_text);
  return row.kind.make(config, role);
}

}  // namespace internal::backing_store

std::vector<std::string> ListIndexesOfKind(zelvor::Location index_kind, const zelvor::DBConfig& config_location) {
  const std::optional<internal::backing_store::StoreKind> kind = internal::backing_store::FindStoreKind(index_kind);
  if (kind && kind->list != nullptr) {
    try {
      return kind->list(config_location);
    } catch (const std::exception& e) {
      std::cerr << "Error in ListIndexes for " << kind->display_name << ": " << e.what() << std::endl;
    }
  }
  throw std::invalid_argument(kListingUnsupported);
}

}  // namespace zelvor_encrypted_index
