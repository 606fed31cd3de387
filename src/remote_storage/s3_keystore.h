// S3Keystore: the store of location "s3", one role of index data as objects of one bucket
// of an S3-compatible service, below the key prefix of its address (s3_config.h). Object
// names: s3_object_names.h; slab format and ids: s3_slabs.h; tombstones: s3_tombstones.h.
//
// Items pushed in batches are written as new slabs of up to 1,000 items (earlier slabs are
// never rewritten); a key's value is the one in the last slab, in name order, that holds it.
// Deleting items adds their keys to the key space's tombstone set; pushing them again
// removes them. A batch read downloads every slab of the key space (all at once) and so
// costs the whole index: reads are meant to be served by a RAM cache, which LoadWholeIndex
// fills with the same download.
//
// Thread rules: any number of threads may call one object. Slab uploads run on up to 32
// threads of their own; tombstone changes of one object are serialised by its tombstone
// mutex. Nothing locks slabs, single items, maps or configuration items: concurrent batch
// pushes write separate slabs, and map pushes are compare-and-set on the object's ETag,
// which holds between processes too.
//
// Differences from the Keystore contract:
//  - a map lives in its own object (version, then bytes), not among the items;
//  - PushItem writes a single object that GetItem reads (before the slabs) and DeleteItem
//    deletes; batch reads, key lists and counts see only items pushed in batches;
//  - rows of any width are stored; a fixed-row read of a value of another length gives a
//    zero row;
//  - empty variable values are stored as empty values;
//  - a batch push is not atomic: when some slab uploads fail, the others stay written and
//    their keys stay tombstoned if they were.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote_storage/s3_config.h"
#include "remote_storage/s3_object_names.h"
#include "remote_storage/s3_objects.h"
#include "remote_storage/s3_tombstones.h"
#include "storage/keystore.h"
#include "storage/value_size_table.h"

namespace zelvor_encrypted_index::internal::backing_store {

class S3Keystore final : public Keystore {
 public:
  // Parses config.connection_string, takes the shared client of its address from
  // S3ConnectionManager and checks that the bucket can be reached. Throws (after a CRITICAL
  // line) std::invalid_argument "S3 connection string is required but not provided", the
  // address errors of s3_config.h, the manager's errors, and std::runtime_error "S3
  // connection check failed for bucket '<bucket>': <message>"; a failed check gives the
  // client back.
  S3Keystore(DBConfig& config, const BackingStoreType& role);
  ~S3Keystore() override;

  // Service, bucket and key prefix: items of one index in two buckets or under two prefixes
  // never share a RAM cache, and two spellings of one endpoint give one place.
  [[nodiscard]] std::string CachePlace() const override {
    const std::string service = config_.endpoint.empty() ? "" : S3EndpointUrl(config_.endpoint);
    return "s3://" + service + "/" + config_.region + "/" + config_.bucket + "/" + config_.prefix;
  }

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
  // Removes every object of the key space (slabs, maps, tombstones, single items), trying
  // all of them, then throws std::runtime_error "Failed to delete index data from S3 (<n>
  // failed steps): <first message>" if any may remain. The tombstones stay while slabs may.
  void DeleteIndexImpl(const uint64_t& index_id) override;
  // Live keys of the batch-pushed items, each once, in the order first seen in slab order.
  [[nodiscard]] size_t GetTotalSize(const uint64_t& index_id) override;
  [[nodiscard]] std::vector<uint64_t> GetAllKeys(const uint64_t& index_id) override;
  void SetValueSizeImpl(const uint64_t& index_id, size_t value_size) override;
  [[nodiscard]] size_t GetValueSizeImpl(const uint64_t& index_id) const override;
  [[nodiscard]] Location GetLocation() const override { return Location::S3; }
  [[nodiscard]] BackingStoreType GetBackingStoreType() const override { return role_; }

  // The index names of the configuration items under the prefix (see s3_index_listing.h).
  [[nodiscard]] std::vector<std::string> ListConfigItems() const;

 protected:
  // Downloads every slab of the index and pushes its live items into `cache`, byte for byte;
  // returns true (handled) even for an index without slabs.
  [[nodiscard]] bool LoadWholeIndex(const uint64_t& index_id, ThreadSafeMemoryKeystore& cache) override;

 private:
  struct LiveItems {
    std::vector<uint64_t> keys;                 // each once, in first-seen slab order
    std::vector<std::vector<uint8_t>> values;   // the value of the last slab holding the key
  };

  // Pushes unique keys (last value wins) as new slabs, then revives tombstoned keys.
  void PushBatch(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                 std::vector<std::vector<uint8_t>> values);
  // Writes each slab under a fresh id on up to 32 threads, all attempted; an id some other
  // writer took is replaced. Throws "Failed to upload slabs: <first message>".
  void UploadSlabs(const uint64_t& index_id, const std::vector<std::vector<uint8_t>>& slabs);
  // The bytes of every slab of the index in name order.
  [[nodiscard]] std::vector<std::vector<uint8_t>> DownloadAllSlabs(const uint64_t& index_id,
                                                                   const std::string& failure_prefix);
  // The live items of the index (tombstones applied).
  [[nodiscard]] LiveItems ReadLiveItems(const uint64_t& index_id, const std::string& failure_prefix);

  S3Config config_;
  BackingStoreType role_;
  std::shared_ptr<S3Client> client_;
  S3ObjectNames names_;
  S3Objects objects_;
  S3Tombstones tombstones_;
  ValueSizeTable value_sizes_;
};

}  // namespace zelvor_encrypted_index::internal::backing_store
