// Tombstones: the keys deleted from an index's slabs, one object per key space, so a delete
// never rewrites slabs.
//
// Stored format (little-endian; never change it): a 64-bit count c, then c 64-bit keys. An
// object shorter than 8 + 8*c bytes reads as an empty set. An empty set is written as a count
// of 0 rather than by deleting the object, so every change can be a compare-and-set.
//
// S3Tombstones caches the set of each key space it has touched, with the ETag it was read
// at. A change is applied to the cached set and written over that ETag only; when another
// process (or store object) changed the object meanwhile, the service refuses the write, and
// the set is read again, the change re-applied and the write retried. So concurrent deletes
// and pushes of different processes never lose each other's keys. Reads check the cached set
// against the object's ETag (one head request) and read it again when it changed, so they
// see the deletes and pushes made elsewhere.
//
// Thread rules: one mutex per object guards every set, held across the S3 requests of a
// load or a change, so the changes of one object are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "remote_storage/s3_object_names.h"
#include "remote_storage/s3_objects.h"

namespace zelvor_encrypted_index::internal::backing_store {

using TombstoneSet = std::unordered_set<uint64_t>;

[[nodiscard]] std::vector<uint8_t> EncodeTombstones(const TombstoneSet& keys);
// The set an object holds; a short or inconsistent object gives the empty set.
[[nodiscard]] TombstoneSet DecodeTombstones(const std::vector<uint8_t>& bytes);

class S3Tombstones {
 public:
  S3Tombstones(const S3Objects& objects, const S3ObjectNames& names) : objects_(objects), names_(names) {}

  // A copy of the index's set as stored now (read again when another writer changed it).
  // Throws "Failed to head object <name>: <message>" or the read's errors.
  [[nodiscard]] TombstoneSet Snapshot(uint64_t index_id);
  // Each writes only when the set changes, after checking (one head request) that the cached
  // set is still the stored one when it would not.
  void Add(uint64_t index_id, const std::vector<uint64_t>& keys);
  void Remove(uint64_t index_id, const std::vector<uint64_t>& keys);
  // Deletes the index's tombstone object and drops the cached set.
  void DeleteAll(uint64_t index_id);

 private:
  struct Space {
    TombstoneSet keys;
    std::string etag;  // of the object the set was read from or written as; empty: absent
    bool loaded = false;
  };

  // The index's set, read from the bucket unless cached. Caller holds mutex_.
  Space& LoadedUnlocked(uint64_t index_id);
  // Applies `change` (which says whether it changed anything) and writes the result over the
  // ETag it was read at, re-reading and retrying while other writers get in first.
  void Update(uint64_t index_id, const std::function<bool(TombstoneSet&)>& change);

  const S3Objects& objects_;
  const S3ObjectNames& names_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Space> spaces_;  // by index id; guarded by mutex_
};

}  // namespace zelvor_encrypted_index::internal::backing_store
