// MemoryKeystore: the store of location "memory". Items and maps live in plain hash maps
// inside the object, for as long as the object lives; nothing persists.
//
// Thread rules: no locks. One object must be used by one thread at a time (the encrypted
// client gives each role its own object). Its batch reads spread over the OpenMP team, whose
// threads only read the maps. The compare-and-set of PushMapImpl relies on the one-user rule.
//
// Differences from the Keystore contract:
//  - no configuration items: PushConfigItem does nothing, ConfigItemExists is false,
//    DeleteConfigItem logs a WARNING, LoadConfigItem always throws kNoConfigItemsMessage
//    (the index front matches that text word for word);
//  - a batch read of a value whose length is not the value size copies its first
//    min(length, value size) bytes and leaves the rest of the row zero;
//  - a variable push skips empty values (the key keeps what it held);
//  - a value size of 0 makes fixed-row reads of at least one key fail.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace zelvor_encrypted_index::internal::backing_store {

class MemoryKeystore final : public Keystore {
 public:
  static constexpr const char* kNoConfigItemsMessage =
      "MemoryKeystore does not support PushConfigItem and LoadConfigItem yet";

  // The configuration is not read.
  MemoryKeystore(DBConfig& config, const BackingStoreType& role);

  void BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                          const Array2D<unsigned char>& values) override;
  void BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                             const std::vector<std::vector<uint8_t>>& values) override;
  void PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) override;
  [[nodiscard]] bool PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                                 const uint64_t& version_key, const uint64_t& expected_version) override;
  void BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) override;
  void DeleteItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] Array2D<unsigned char> GetItem(const uint64_t& index_id, const uint64_t& key) override;
  [[nodiscard]] MapAndVersion GetMapImpl(const uint64_t& index_id, const uint64_t& map_key,
                                         const uint64_t& version_key) override;
  [[nodiscard]] Array2D<unsigned char> BatchGetItemsImpl(const uint64_t& index_id,
                                                         const std::vector<uint64_t>& keys) override;
  [[nodiscard]] std::vector<std::vector<uint8_t>> BatchGetVariableImpl(const uint64_t& index_id,
                                                                       const std::vector<uint64_t>& keys) override;
  void PushConfigItem(const std::string& name, const uint8_t* data, size_t length) override;
  [[nodiscard]] Array2D<unsigned char> LoadConfigItem(const std::string& name) override;
  [[nodiscard]] bool ConfigItemExists(const std::string& name) override;
  void DeleteConfigItem(const std::string& name) override;
  void DeleteIndexImpl(const uint64_t& index_id) override;
  [[nodiscard]] size_t GetTotalSize(const uint64_t& index_id) override;
  [[nodiscard]] std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) override;
  void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) override;
  [[nodiscard]] size_t GetValueSizeImpl(const uint64_t& index_id) const override;
  [[nodiscard]] Location GetLocation() const override { return Location::Memory; }
  [[nodiscard]] bool AllowsConcurrentReads() const override { return false; }
  [[nodiscard]] bool KeepsConfigItems() const override { return false; }
  [[nodiscard]] bool MayHaveRamCache() const override { return false; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }

 private:
  using Items = std::unordered_map<uint64_t, std::vector<uint8_t>>;

  uint64_t KeySpace(uint64_t index_id) const { return KeySpaceId(index_id, role_); }
  Items* FindItems(uint64_t index_id);
  // The items of the key space, created when missing.
  Items& ItemsFor(uint64_t index_id) { return data_[KeySpace(index_id)]; }

  BackingStoreType role_;
  ValueSizeTable value_sizes_;
  std::unordered_map<uint64_t, Items> data_;          // by key-space id, from its first write
};

}  // namespace zelvor_encrypted_index::internal::backing_store
