// Where the S3 store keeps each thing of an index, as object names under its key prefix P
// (empty or ending in "/"). h is the key space KeySpaceId(index id, role); every number is
// written as 16 lowercase hexadecimal digits, so names sort in numeric order.
//
//   P + "config/" + name                    configuration item (no key space: shared by roles)
//   P + "data/" + hex(h) + "/" + hex(key)   an item written alone (PushItem)
//   P + "map/" + hex(h) + "/" + hex(key)    versioned map: version (8 bytes LE), then the map
//   P + "slab/" + hex(h) + "/" + hex(id)    up to 1,000 items of one batch (s3_slabs.h)
//   P + "tombstones/" + hex(h)              keys deleted from the slabs (s3_tombstones.h)
//
// These names are the stored layout: never change them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "storage/keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {

// 16 lowercase hexadecimal digits with leading zeros.
[[nodiscard]] std::string ToHexString(uint64_t value);

class S3ObjectNames {
 public:
  S3ObjectNames(std::string prefix, BackingStoreType role) : prefix_(std::move(prefix)), role_(role) {}

  [[nodiscard]] std::string ConfigPrefix() const { return prefix_ + "config/"; }
  [[nodiscard]] std::string ConfigKey(const std::string& name) const { return ConfigPrefix() + name; }
  [[nodiscard]] std::string DataPrefix(uint64_t index_id) const { return Space("data/", index_id) + "/"; }
  [[nodiscard]] std::string DataKey(uint64_t index_id, uint64_t key) const {
    return DataPrefix(index_id) + ToHexString(key);
  }
  [[nodiscard]] std::string MapPrefix(uint64_t index_id) const { return Space("map/", index_id) + "/"; }
  [[nodiscard]] std::string MapKey(uint64_t index_id, uint64_t key) const {
    return MapPrefix(index_id) + ToHexString(key);
  }
  [[nodiscard]] std::string SlabPrefix(uint64_t index_id) const { return Space("slab/", index_id) + "/"; }
  [[nodiscard]] std::string SlabKey(uint64_t index_id, uint64_t slab_id) const {
    return SlabPrefix(index_id) + ToHexString(slab_id);
  }
  [[nodiscard]] std::string TombstoneKey(uint64_t index_id) const { return Space("tombstones/", index_id); }

 private:
  [[nodiscard]] std::string Space(const char* folder, uint64_t index_id) const {
    return prefix_ + folder + ToHexString(KeySpaceId(index_id, role_));
  }

  std::string prefix_;
  BackingStoreType role_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
