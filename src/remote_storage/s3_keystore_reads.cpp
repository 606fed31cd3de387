// The S3 store's item reads: every one downloads the slabs of the key space.
#include <unordered_map>

#include "remote_storage/s3_keystore.h"
#include "remote_storage/s3_slabs.h"
#include "storage/byte_rows.h"
#include "storage/store_log.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index::internal::backing_store {

// GetAll returns bodies by position, so the result keeps the listing's name order, which
// ReadLiveItems needs to pick the winning value. A slab deleted between listing and download stays
// as an empty vector; other failures throw with failure_prefix in front of the message.
std::vector<std::vector<uint8_t>> S3Keystore::DownloadAllSlabs(const uint64_t& index_id,
                                                               const std::string& failure_prefix) {
  const std::vector<std::string> names = objects_.List(names_.SlabPrefix(index_id));
  LogInfo("DownloadAllSlabs: Listed " + std::to_string(names.size()) + " slabs");
  return objects_.GetAll(names, failure_prefix);
}

// Merges all slabs into one value per key by remembering the slot each key first took in live and
// overwriting the value there. Slabs {5:a, 7:b} and then {5:c} give keys 5, 7 with values c, b, so
// keys and values stay parallel.
S3Keystore::LiveItems S3Keystore::ReadLiveItems(const uint64_t& index_id, const std::string& failure_prefix) {
  // One set is applied to every slab of this call. A tombstone hides its key whichever slab holds
  // it, so a key pushed again shows up only once its tombstone has been removed.
  const TombstoneSet tombstones = tombstones_.Snapshot(index_id);
  const std::vector<std::vector<uint8_t>> slabs = DownloadAllSlabs(index_id, failure_prefix);
  LiveItems live;
  std::unordered_map<uint64_t, size_t> position;
  std::vector<uint64_t> keys;
  std::vector<std::vector<uint8_t>> values;
  for (const std::vector<uint8_t>& slab : slabs) {
    if (slab.empty()) continue;  // vanished after the listing
    keys.clear();
    values.clear();
    UnpackVariableSlab(slab, keys, values);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (tombstones.count(keys[i]) != 0) continue;
      // Slabs come in name order, which is write order: a later slab's value replaces.
      const auto [it, inserted] = position.emplace(keys[i], live.keys.size());
      // The emplaced slot is live.keys.size() before the two push_backs, which is where the key
      // then lands. On a repeat, emplace changes nothing and it->second is still the earlier slot.
      if (inserted) {
        live.keys.push_back(keys[i]);
        live.values.push_back(std::move(values[i]));
      } else {
        live.values[it->second] = std::move(values[i]);
      }
    }
  }
  return live;
}

// Looks in three places in a fixed order: the tombstones, the key's own object, then the slabs.
// The last step downloads the whole key space for one item.
Array2D<unsigned char> S3Keystore::GetItem(const uint64_t& index_id, const uint64_t& key) {
  LogInfo("Getting item from S3");
  if (tombstones_.Snapshot(index_id).count(key) != 0) {
    LogInfo("Key is tombstoned, returning empty");
    return {};
  }
  const std::vector<uint8_t> direct = objects_.Get(names_.DataKey(index_id, key));
  if (!direct.empty()) {
    LogInfo("Item found in S3 (direct path)");
    return OneRow(direct.data(), direct.size());
  }
  const std::vector<std::vector<uint8_t>> values = BatchGetVariableImpl(index_id, {key});
  // An absent key and a stored value of zero bytes both arrive here as an empty vector, so both
  // are reported as not found.
  if (values.empty() || values[0].empty()) {
    LogWarning("Key not found in S3");
    return {};
  }
  LogInfo("Item found in S3 (slab)");
  return OneRow(values[0].data(), values[0].size());
}

// Row r answers keys[r], so duplicates and unknown keys each keep their own row. With a width of
// 128, a stored value of 96 bytes leaves its row untouched, just as a missing key does.
Array2D<unsigned char> S3Keystore::BatchGetItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  if (keys.empty()) {
    LogWarning(kNoKeysForRetrieval);
    return {};
  }
  // The width is the value size recorded for the index; it is not derived from the slabs.
  const size_t width = GetValueSizeImpl(index_id);
  const LiveItems live = ReadLiveItems(index_id, "Failed to download slabs: ");
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < live.keys.size(); ++i) position.emplace(live.keys[i], i);
  Array2D<unsigned char> rows(keys.size(), width);
  for (size_t r = 0; r < keys.size(); ++r) {
    const auto it = position.find(keys[r]);
    // A value of another length than the rows' gives a zero row, never a cut or padded one.
    if (it == position.end() || live.values[it->second].size() != width || width == 0) continue;
    std::copy(live.values[it->second].begin(), live.values[it->second].end(), rows.row(r));
  }
  return rows;
}

// Has no width to match, so values come back at their stored length, one per requested position,
// and an unknown key leaves an empty vector there.
std::vector<std::vector<uint8_t>> S3Keystore::BatchGetVariableImpl(const uint64_t& index_id,
                                                                   const std::vector<uint64_t>& keys) {
  if (keys.empty()) {
    LogWarning(kNoKeysForRetrieval);
    return {};
  }
  const LiveItems live = ReadLiveItems(index_id, "Failed to download slabs: ");
  std::unordered_map<uint64_t, size_t> position;
  for (size_t i = 0; i < live.keys.size(); ++i) position.emplace(live.keys[i], i);
  std::vector<std::vector<uint8_t>> values(keys.size());
  for (size_t r = 0; r < keys.size(); ++r) {
    const auto it = position.find(keys[r]);
    if (it != position.end()) values[r] = live.values[it->second];  // a key asked twice gets it twice
  }
  return values;
}

// Pays for a full download of the values too, because keys are only known by unpacking the slabs.
// GetTotalSize goes through here and costs the same.
std::vector<uint64_t> S3Keystore::GetAllKeys(const uint64_t& index_id) {
  return ReadLiveItems(index_id, "Failed to get slabs: ").keys;
}

size_t S3Keystore::GetTotalSize(const uint64_t& index_id) { return GetAllKeys(index_id).size(); }

bool S3Keystore::LoadWholeIndex(const uint64_t& index_id, ThreadSafeMemoryKeystore& cache) {
  const LiveItems live = ReadLiveItems(index_id, "Failed to get slabs: ");
  // Byte for byte, whatever the role: the index role keeps per-centroid records of other
  // lengths next to its fixed-size token rows, and fixed-row reads through the cache give a
  // zero row for those anyway.
  for (size_t start = 0; start < live.keys.size(); start += kSlabEntries) {
    // The last batch may be short: with kSlabEntries at 1,000, 2,500 live items go out as 0-1,000,
    // 1,000-2,000 and 2,000-2,500. Keys and values are cut at the same bounds, so they stay
    // paired.
    const size_t end = std::min(live.keys.size(), start + kSlabEntries);
    const std::vector<uint64_t> keys(live.keys.begin() + static_cast<std::ptrdiff_t>(start),
                                     live.keys.begin() + static_cast<std::ptrdiff_t>(end));
    const std::vector<std::vector<uint8_t>> values(live.values.begin() + static_cast<std::ptrdiff_t>(start),
                                                   live.values.begin() + static_cast<std::ptrdiff_t>(end));
    cache.BatchPushVariableImpl(index_id, keys, values);
  }
  return true;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
