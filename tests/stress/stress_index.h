// The index the crash-consistency program writes and checks: its stores, its client, and
// how an item's parts encode its identifier and version so that a reader can tell which
// write each part came from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encrypted/client.h"

namespace zelvor_stress {

using zelvor_encrypted_index::Client;
using zelvor_encrypted_index::internal::backing_store::Keystore;

inline constexpr int kCentroids = 4;
inline constexpr size_t kPayloadFloats = 4;

// The six RocksDB stores under one directory, in role order.
class Stores {
 public:
  explicit Stores(const std::string& directory);
  Keystore& operator[](int role) const { return *stores_[static_cast<size_t>(role)]; }

 private:
  std::vector<std::unique_ptr<Keystore>> stores_;
};

// Opens the index, creating it when it has no configuration item yet.
std::unique_ptr<Client> OpenOrCreateIndex(Stores& stores);

// Item "i<number>" at version v.
std::string ItemId(uint32_t number);
std::vector<float> EncodePayload(uint32_t number, uint64_t version);
std::string EncodeMetadata(const std::string& id, uint64_t version);
std::vector<uint8_t> EncodeContents(const std::string& id, uint64_t version);

// The version a part names, or kNoVersion when it is not a well-formed part of item `id`.
inline constexpr int64_t kNoVersion = -1;
int64_t DecodePayload(const std::string& id, const std::vector<uint8_t>& payload);
int64_t DecodeMetadata(const std::string& id, const std::string& metadata);
int64_t DecodeContents(const std::string& id, const std::vector<uint8_t>& contents);

}  // namespace zelvor_stress
