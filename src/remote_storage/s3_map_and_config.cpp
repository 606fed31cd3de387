// The S3 store's versioned maps (one object each: version, then bytes, changed only over the
// ETag it was read at) and its configuration items (one object per name).
#include <algorithm>
#include <stdexcept>

#include "core/byte_order.h"
#include "remote_storage/s3_keystore.h"
#include "storage/byte_rows.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Width of the little-endian 64-bit version that starts every map object; the map's own bytes
// follow it.
constexpr size_t kVersionBytes = 8;
constexpr const char* kMapTooSmall = "Map data too small to contain version";
constexpr const char* kZvsSuffix = ".zvs";
constexpr const char* kZeiSuffix = ".zei";

}  // namespace

// Compare-and-set in two steps: the stored version must equal expected_version, then the write
// must still meet the ETag read with it. Absent with expected 0 writes version 1; stored 4 with
// expected 4 writes 5; stored 5 with expected 4 returns false. False means a conflict, while
// service failures throw. The version key is ignored because the version lives inside the map
// object.
bool S3Keystore::PushMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint8_t* data, size_t length,
                             const uint64_t&, const uint64_t& expected_version) {
  LogInfo("Pushing map. Expected version: " + std::to_string(expected_version));
  const std::string name = names_.MapKey(index_id, map_key);
  const VersionedObject current = objects_.GetWithETag(name);
  // Absent with expected version 0 passes both checks: that is how a map is first created.
  if (current.bytes.empty() && expected_version != 0) {
    LogWarning("Map doesn't exist but expected version " + std::to_string(expected_version));
    return false;
  }
  if (!current.bytes.empty()) {
    // Must come before the load, which reads eight bytes; an object of one to seven bytes throws
    // here.
    if (current.bytes.size() < kVersionBytes) throw std::runtime_error(kMapTooSmall);
    const uint64_t stored_version = zelvor::LoadLittleEndian64(current.bytes.data());
    if (stored_version != expected_version) {
      LogWarning(VersionMismatchMessage(expected_version, stored_version));
      return false;
    }
  }
  std::vector<uint8_t> object(kVersionBytes + length);
  zelvor::StoreLittleEndian64(expected_version + 1, object.data());
  // With length 0 the data pointer is not touched and the object is just its version.
  if (length != 0) std::copy(data, data + length, object.begin() + kVersionBytes);
  // Over the ETag just read (or only if still absent): a writer that got in between wins.
  const bool stored = objects_.PutConditional(name, object.data(), object.size(), current.etag).has_value();
  if (stored) {
    LogInfo("Map and version successfully pushed to S3");
  } else {
    LogWarning("Map push failed due to version conflict");
  }
  return stored;
}

// Version and map come from one get, so they belong to the same write. A missing map gives a
// default result, while an object of exactly eight bytes gives its version with a map of no bytes.
MapAndVersion S3Keystore::GetMapImpl(const uint64_t& index_id, const uint64_t& map_key, const uint64_t&) {
  LogInfo("Getting map and version from S3");
  const std::vector<uint8_t> bytes = objects_.Get(names_.MapKey(index_id, map_key));
  if (bytes.empty()) {
    LogWarning("Map not found in S3");
    return {};
  }
  if (bytes.size() < kVersionBytes) throw std::runtime_error(kMapTooSmall);
  MapAndVersion result;
  result.version = zelvor::LoadLittleEndian64(bytes.data());
  result.map = OneRow(bytes.data() + kVersionBytes, bytes.size() - kVersionBytes);
  LogInfo("Map and version retrieved from S3");
  return result;
}

// An unconditional put, unlike the maps: the last writer of a name wins.
void S3Keystore::PushConfigItem(const std::string& name, const uint8_t* data, size_t length) {
  LogInfo("Pushing config item to S3");
  objects_.Put(names_.ConfigKey(name), data, length);
  LogInfo("Config item successfully pushed to S3");
}

// Throws when the item is missing, where GetMapImpl returns an empty result. An item of zero bytes
// counts as missing here.
Array2D<unsigned char> S3Keystore::LoadConfigItem(const std::string& name) {
  LogInfo("Loading config item from S3");
  const std::vector<uint8_t> bytes = objects_.Get(names_.ConfigKey(name));
  if (bytes.empty()) {
    LogWarning("Config item not found in S3");
    throw std::runtime_error("Config item not found");
  }
  LogInfo("Config item found in S3");
  return OneRow(bytes.data(), bytes.size());
}

bool S3Keystore::ConfigItemExists(const std::string& name) { return objects_.Exists(names_.ConfigKey(name)); }

void S3Keystore::DeleteConfigItem(const std::string& name) {
  LogInfo("Deleting config item from S3: " + name);
  objects_.Delete(names_.ConfigKey(name));
  LogInfo("Config item successfully deleted from S3");
}

// Turns object names back into index names by cutting the prefix and the suffix. Objects "a.zvs"
// and "a.zei" together give "a" once; names with other endings are skipped.
std::vector<std::string> S3Keystore::ListConfigItems() const {
  const std::string prefix = names_.ConfigPrefix();
  std::vector<std::string> indexes;
  for (const std::string& object : objects_.List(prefix)) {
    if (object.size() <= prefix.size() + 4) continue;  // ".zvs" alone names no index
    const std::string name = object.substr(prefix.size());
    // The 4 is the length of either suffix, and the size check above keeps the remaining name from
    // being empty.
    if (name.ends_with(kZvsSuffix) || name.ends_with(kZeiSuffix)) indexes.push_back(name.substr(0, name.size() - 4));
  }
  std::sort(indexes.begin(), indexes.end());
  // unique drops only neighbouring duplicates, so the sort has to come first.
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
