// Where a store lives (DBConfig), the GPU flag byte and the item-part selector.
//
// The enum values are exchanged with Python and stored in configuration items: never change
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelvor {

enum class Location : int32_t {
  Redis = 0,
  Memory = 1,
  Postgres = 2,
  // 3 has no location name: the store factory and the index listing refuse it.
  RocksDB = 4,
  ThreadSafeMemory = 5,
  S3 = 6,
};

struct DBConfig {
  Location location = Location::Memory;
  std::optional<std::string> table_name;         // table or container name, for kinds that use one
  std::optional<std::string> connection_string;  // connection text or base path, for kinds that use one

  DBConfig() = default;
  DBConfig(Location loc, std::optional<std::string> table, std::optional<std::string> connection)
      : location(loc), table_name(std::move(table)), connection_string(std::move(connection)) {}
};

// One bit per operation that may run on a GPU. This build has no GPU code: an operation
// whose bit is set fails with kNoCudaMessage.
struct GPUConfig {
  static constexpr uint8_t kUpsert = 1;  // code assignment; ingestion in the encrypted client
  static constexpr uint8_t kTrain = 2;   // k-means
  static constexpr uint8_t kQuery = 4;   // probing and ranking; neighbour retrieval

  uint8_t flags = 0;

  bool upsert() const { return (flags & kUpsert) != 0; }
  bool train() const { return (flags & kTrain) != 0; }
  bool query() const { return (flags & kQuery) != 0; }
};

inline constexpr const char* kNoCudaMessage =
    "CUDA support is required, but the library was built without CUDA. Please build and run the program with "
    "CUDA support (e.g., ./build.sh -cuda).";

enum class ItemFields : int32_t {
  Vector = 0,
  Metadata = 1,
  Contents = 2,
};

}  // namespace zelvor
