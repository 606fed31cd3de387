// The store-kind table: for every Location, how to make its store, how to list the indexes it
// holds, and the name it carries in messages. CreateKeystore and ListIndexesOfKind look kinds
// up here, so adding a kind adds a table row instead of another switch.
//
// The local kinds (memory, thread-safe memory, RocksDB) are filled in from the start. The
// remote kinds (Redis, PostgreSQL, S3) live in src/remote_storage, which this folder never
// includes; until their makers are registered, making such a store throws
// std::runtime_error "The <kind> store is not built yet" and listing it finds no lister.
//
// For remote-store authors: give your kind one function
//     void RegisterRedisStoreKind() {
//       RegisterStoreKind(zelvor::Location::Redis, &MakeRedisKeystore, &ListRedisIndexes);
//     }
// and have the code that opens clients call it before the first store is made (an explicit
// call, not a static initialiser: the linker drops unreferenced objects of static
// libraries). Registering again replaces the row; registering nullptr makers restores the
// "not built" behaviour (tests use that to put a fake kind back). A store that can load a
// whole index into a RAM cache faster than key by key overrides Keystore::LoadWholeIndex.
//
// Thread rules: every function here may be called from any thread; a lookup sees either the
// row before or after a concurrent registration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/store_config.h"
#include "storage/keystore.h"

namespace zelvor_encrypted_index {

namespace internal::backing_store {

// Makes the store of `config` for `role`; the caller owns it. Throws on failure.
using StoreMaker = std::unique_ptr<Keystore> (*)(DBConfig& config, const BackingStoreType& role);
// The names of the indexes whose configuration items live at `config_location`.
using IndexLister = std::vector<std::string> (*)(const DBConfig& config_location);

struct StoreKind {
  const char* display_name;  // "Redis", "Memory" (both memory kinds), "Postgres", "RocksDB", "S3"
  StoreMaker make;           // nullptr: a remote kind not registered in this process
  IndexLister list;          // nullptr: the kind cannot list its indexes
};

// The row of `location`; nullopt for values that name no kind (3, negatives, above 6).
[[nodiscard]] std::optional<StoreKind> FindStoreKind(Location location);

// Sets the maker and lister of `location`, keeping its display name. Throws
// std::invalid_argument "Invalid location for backing store" for values that name no kind.
void RegisterStoreKind(Location location, StoreMaker make, IndexLister list);

// The store of `config.location` for `role`, made by the kind's maker. Throws
// std::invalid_argument "Invalid location for backing store" for values that name no kind and
// std::runtime_error "The <kind> store is not built yet" for an unregistered remote kind.
// Logs nothing (Keystore::CreateKeystore adds the CRITICAL line).
[[nodiscard]] std::unique_ptr<Keystore> MakeStoreOfKind(DBConfig& config, const BackingStoreType& role);

}  // namespace internal::backing_store

inline constexpr const char* kListingUnsupported =
    "Listing indexes is only supported for Postgres, Redis, RocksDB, Memory, and S3 locations.";

// The index names that the lister of `index_kind` finds at `config_location`, unchanged. A
// lister's standard exception is written to stderr as "Error in ListIndexes for <display
// name>: <text>" and, like a kind without a lister, ends in std::invalid_argument
// kListingUnsupported; other exceptions pass unchanged.
[[nodiscard]] std::vector<std::string> ListIndexesOfKind(zelvor::Location index_kind,
                                                         const zelvor::DBConfig& config_location);

}  // namespace zelvor_encrypted_index
