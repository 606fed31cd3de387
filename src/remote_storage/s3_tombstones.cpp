#include "remote_storage/s3_tombstones.h"

#include <stdexcept>

#include "core/byte_order.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Other writers changing one index's tombstones this many times in a row, each between our
// read and our write, is no longer contention but a fault.
constexpr int kMaxWriteAttempts = 100;

}  // namespace

std::vector<uint8_t> EncodeTombstones(const TombstoneSet& keys) {
  std::vector<uint8_t> bytes(8 + 8 * keys.size());
  zelvor::StoreLittleEndian64(keys.size(), bytes.data());
  size_t at = 8;
  for (uint64_t key : keys) {
    zelvor::StoreLittleEndian64(key, bytes.data() + at);
    at += 8;
  }
  return bytes;
}

TombstoneSet DecodeTombstones(const std::vector<uint8_t>& bytes) {
  TombstoneSet keys;
  if (bytes.size() < 8) return keys;
  const uint64_t count = zelvor::LoadLittleEndian64(bytes.data());
  if (count > (bytes.size() - 8) / 8) return keys;
  for (uint64_t i = 0; i < count; ++i) keys.insert(zelvor::LoadLittleEndian64(bytes.data() + 8 + 8 * i));
  return keys;
}

S3Tombstones::Space& S3Tombstones::LoadedUnlocked(uint64_t index_id) {
  Space& space = spaces_[index_id];
  if (space.loaded) return space;
  VersionedObject object = objects_.GetWithETag(names_.TombstoneKey(index_id));
  space.keys = DecodeTombstones(object.bytes);
  space.etag = std::move(object.etag);
  space.loaded = true;
  if (!space.keys.empty()) LogInfo("Loaded " + std::to_string(space.keys.size()) + " tombstones from S3");
  return space;
}

TombstoneSet S3Tombstones::Snapshot(uint64_t index_id) {
  std::lock_guard lock(mutex_);
  // Another process may have changed the set since it was read: a read must not bring back
  // an item deleted there, nor hide one pushed there again.
  Space& space = spaces_[index_id];
  if (space.loaded && objects_.CurrentETag(names_.TombstoneKey(index_id)) != space.etag) space.loaded = false;
  return LoadedUnlocked(index_id).keys;
}

void S3Tombstones::Update(uint64_t index_id, const std::function<bool(TombstoneSet&)>& change) {
  std::lock_guard lock(mutex_);
  const std::string name = names_.TombstoneKey(index_id);
  for (int attempt = 0; attempt < kMaxWriteAttempts; ++attempt) {
    Space& space = LoadedUnlocked(index_id);
    TombstoneSet updated = space.keys;
    if (!change(updated)) {
      // Nothing to write if the cached set is still the stored one; if another writer changed
      // it since (a key we think deleted may have been pushed again), apply ours to theirs.
      if (objects_.CurrentETag(name) == space.etag) return;
      space.loaded = false;
      continue;
    }
    const std::vector<uint8_t> bytes = EncodeTombstones(updated);
    std::optional<std::string> etag = objects_.PutConditional(name, bytes.data(), bytes.size(), space.etag);
    if (!etag) {
      space.loaded = false;  // another writer got in first: read its set and apply ours to it
      continue;
    }
    space.keys = std::move(updated);
    space.etag = std::move(*etag);
    // A reply without an ETag leaves nothing to compare the next write against.
    space.loaded = !space.etag.empty();
    LogInfo("Saved " + std::to_string(space.keys.size()) + " tombstones to S3");
    return;
  }
  throw std::runtime_error("Failed to put object conditionally " + name + ": changed by other writers " +
                           std::to_string(kMaxWriteAttempts) + " times in a row");
}

void S3Tombstones::Add(uint64_t index_id, const std::vector<uint64_t>& keys) {
  Update(index_id, [&](TombstoneSet& set) {
    bool changed = false;
    for (uint64_t key : keys) changed = set.insert(key).second || changed;
    return changed;
  });
}

void S3Tombstones::Remove(uint64_t index_id, const std::vector<uint64_t>& keys) {
  Update(index_id, [&](TombstoneSet& set) {
    bool changed = false;
    for (uint64_t key : keys) changed = set.erase(key) > 0 || changed;
    return changed;
  });
}

void S3Tombstones::DeleteAll(uint64_t index_id) {
  std::lock_guard lock(mutex_);
  objects_.Delete(names_.TombstoneKey(index_id));
  spaces_.erase(index_id);
}

}  // namespace zelvor_encrypted_index::internal::backing_store
