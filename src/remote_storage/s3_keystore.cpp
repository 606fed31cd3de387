/*
 * Keeps index items as S3 objects: a batch is packed into slabs of many keys, a single item gets
 * an object of its own, and deleted keys are marked with tombstones. Both batch entry points check
 * their counts and meet in PushBatch, which drops repeated keys, packs the slabs, uploads them in
 * parallel and clears the keys' tombstones last. Deleting a whole index starts with the slabs and
 * ends with the tombstones. The client comes from a shared manager, so the constructor's claim on
 * it has to be matched by one release.
 */
#include "remote_storage/s3_keystore.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "remote_storage/s3_connection_manager.h"
#include "remote_storage/s3_slabs.h"
#include "storage/store_log.h"

namespace zelvor_encrypted_index::internal::backing_store {
namespace {

// Counts the calling thread, so UploadSlabs starts at most 31 more.
constexpr size_t kMaxUploadThreads = 32;
// Another writer taking the id just made for a slab is already rare; this many times in a
// row means something else is wrong.
constexpr int kMaxSlabIdAttempts = 16;

void LogCritical(const std::string& text) { LogStore(zelvor::LogLevel::CRITICAL, text); }

// Logs before throwing because it runs in the constructor's initializer list, ahead of the
// constructor's body. A parse error is rethrown with its type unchanged.
S3Config ReadAddress(const DBConfig& config) {
  if (!config.connection_string) {
    const std::string text = "S3 connection string is required but not provided";
    LogCritical(text);
    throw std::invalid_argument(text);
  }
  try {
    return ParseS3ConnectionString(*config.connection_string);
  } catch (const std::exception& e) {
    LogCritical(std::string("Failed to parse S3 connection string: ") + e.what());
    throw;
  }
}

std::shared_ptr<S3Client> TakeClient(const S3Config& config) {
  try {
    return S3ConnectionManager::Instance().GetClient(config);
  } catch (const std::exception& e) {
    LogCritical(std::string("Failed to initialize S3 client: ") + e.what());
    throw;
  }
}

}  // namespace

// The initializers build on each other: client_ needs config_, and tombstones_ needs objects_ and
// names_, so the class must declare these members in a matching order.
S3Keystore::S3Keystore(DBConfig& config, const BackingStoreType& role)
    : config_(ReadAddress(config)),
      role_(role),
      client_(TakeClient(config_)),
      names_(config_.prefix, role),
      objects_(client_),
      tombstones_(objects_, names_) {
  const S3Reply reply = client_->HeadBucket();
  if (!reply.ok()) {
    const std::string text = "S3 connection check failed for bucket '" + config_.bucket + "': " + reply.error;
    LogCritical(text);
    // The destructor does not run for an object whose constructor throws, so the claim on the
    // client is given up here.
    S3ConnectionManager::Instance().ReleaseClient(config_);
    throw std::runtime_error(text);
  }
  LogInfo("S3Keystore initialized for bucket: " + config_.bucket);
}

S3Keystore::~S3Keystore() { S3ConnectionManager::Instance().ReleaseClient(config_); }

void S3Keystore::BatchPushItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                    const Array2D<unsigned char>& values) {
  if (keys.empty()) RefuseArgument(kNoKeysForInsertion);
  if (values.rows != keys.size()) RefuseArgument(kKeyCountMismatch);
  std::vector<std::vector<uint8_t>> rows;
  rows.reserve(keys.size());
  // Each value is one row of cols bytes, so the whole batch has a single value length. The copies
  // let PushBatch move the bytes on while the caller's array stays untouched.
  for (size_t i = 0; i < keys.size(); ++i) rows.emplace_back(values.row(i), values.row(i) + values.cols);
  PushBatch(index_id, keys, std::move(rows));
}

void S3Keystore::BatchPushVariableImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                                       const std::vector<std::vector<uint8_t>>& values) {
  if (keys.empty()) RefuseArgument(kNoKeysForInsertion);
  if (values.size() != keys.size()) RefuseArgument(kKeyCountMismatch);
  PushBatch(index_id, keys, values);
}

// Relies on its callers for one value per key, since it reads values at the positions of keys.
// Tombstones are cleared only after every slab is stored: if UploadSlabs throws, the keys keep
// theirs, and slabs already written stay in the bucket.
void S3Keystore::PushBatch(const uint64_t& index_id, const std::vector<uint64_t>& keys,
                           std::vector<std::vector<uint8_t>> values) {
  // A slab holds distinct keys: a key given twice keeps its last value, at its first place.
  std::unordered_map<uint64_t, size_t> position;
  std::vector<uint64_t> unique_keys;
  std::vector<std::vector<uint8_t>> unique_values;
  for (size_t i = 0; i < keys.size(); ++i) {
    // position maps a key to its place in unique_keys. For keys 7, 9, 7 with values a, b, c the
    // third emplace inserts nothing and it->second is 0, so c replaces a and the result is 7, 9
    // with c, b.
    const auto [it, inserted] = position.emplace(keys[i], unique_keys.size());
    if (inserted) {
      unique_keys.push_back(keys[i]);
      unique_values.push_back(std::move(values[i]));
    } else {
      unique_values[it->second] = std::move(values[i]);
    }
  }
  // Rounds up: kSlabEntries keys fill one slab, and one key more makes two. The packing loop below
  // arrives at the same number, its last slab taking what is left.
  const size_t slab_count = (unique_keys.size() + kSlabEntries - 1) / kSlabEntries;
  LogInfo("Pushing " + std::to_string(unique_keys.size()) + " unique items in " + std::to_string(slab_count) +
          " slabs to S3 (from " + std::to_string(keys.size()) + " total)");
  std::vector<std::vector<uint8_t>> slabs;
  slabs.reserve(slab_count);
  for (size_t start = 0; start < unique_keys.size(); start += kSlabEntries) {
    slabs.push_back(PackVariableSlab(unique_keys, unique_values, start,
                                     std::min(kSlabEntries, unique_keys.size() - start)));
  }
  UploadSlabs(index_id, slabs);
  tombstones_.Remove(index_id, unique_keys);
  LogInfo("Items successfully pushed to S3 in " + std::to_string(slab_count) + " slabs");
}

// Returns or throws only after every started thread has been joined, because the workers hold
// references to this call's locals and to slabs.
void S3Keystore::UploadSlabs(const uint64_t& index_id, const std::vector<std::vector<uint8_t>>& slabs) {
  // Also keeps extra_threads from wrapping: 0 - 1 in size_t would ask for an enormous number of
  // threads.
  if (slabs.empty()) return;
  std::atomic<size_t> next{0};
  std::mutex error_mutex;
  std::string first_error;
  const auto record = [&](const std::string& message) {
    std::lock_guard lock(error_mutex);
    if (first_error.empty()) first_error = message;
  };
  const auto upload = [&](const std::vector<uint8_t>& slab) {
    for (int attempt = 0; attempt < kMaxSlabIdAttempts; ++attempt) {
      const std::string name = names_.SlabKey(index_id, GenerateSlabId());
      // Never over another writer's slab: a taken id gets a new one.
      if (objects_.PutConditional(name, slab.data(), slab.size(), "")) return;
    }
    throw std::runtime_error("no free slab id after " + std::to_string(kMaxSlabIdAttempts) + " attempts");
  };
  const auto worker = [&] {
    // Every slab is attempted whatever the others did; the first failure is reported.
    for (size_t i = next++; i < slabs.size(); i = next++) {
      // An exception that left a thread's function would end the process, so each failure is
      // caught here and the loop goes on to the next slab.
      try {
        upload(slabs[i]);
      } catch (const std::exception& e) {
        record(e.what());
      }
    }
  };
  // The calling thread uploads too, so a push goes on with the threads it has when the
  // system refuses more (a refused start must not unwind past threads still running).
  std::vector<std::thread> workers;
  // Three slabs give 2 extra threads, a hundred give 31; a single slab gives none and is uploaded
  // by the caller alone.
  const size_t extra_threads = std::min(slabs.size(), kMaxUploadThreads) - 1;
  workers.reserve(extra_threads);
  try {
    for (size_t t = 0; t < extra_threads; ++t) workers.emplace_back(worker);
  } catch (const std::system_error&) {
  }
  worker();
  for (std::thread& thread : workers) thread.join();
  // With all workers joined nobody else writes first_error, so it is read without the lock.
  if (!first_error.empty()) throw std::runtime_error("Failed to upload slabs: " + first_error);
}

void S3Keystore::PushItem(const uint64_t& index_id, const uint64_t& key, const uint8_t* data, size_t length) {
  LogInfo("Pushing item to S3 with key: " + std::to_string(key));
  // Stored outside the slabs under a name made from the key, so a later push of the same key
  // writes to the same object. The tombstone is removed second: if the put throws, a deleted key
  // stays marked.
  objects_.Put(names_.DataKey(index_id, key), data, length);
  tombstones_.Remove(index_id, {key});
  LogInfo("Item successfully pushed to S3");
}

void S3Keystore::BatchDeleteItemsImpl(const uint64_t& index_id, const std::vector<uint64_t>& keys) {
  if (keys.empty()) {
    LogWarning(kNoKeysForDeletion);
    return;
  }
  LogInfo("BatchDeleteItems: Adding " + std::to_string(keys.size()) + " tombstones");
  // Only marks the keys; the stored slabs and data objects are not touched here.
  tombstones_.Add(index_id, keys);
}

void S3Keystore::DeleteItem(const uint64_t& index_id, const uint64_t& key) {
  LogInfo("Deleting item from S3 with key: " + std::to_string(key));
  // Removes only the key's own object. A copy packed in a slab with other keys stays there, and
  // the tombstone added next hides it.
  objects_.Delete(names_.DataKey(index_id, key));
  tombstones_.Add(index_id, {key});
  LogInfo("Item successfully deleted from S3");
}

void S3Keystore::DeleteIndexImpl(const uint64_t& index_id) {
  LogInfo("Deleting index data from S3");
  size_t failures = 0;
  std::string first_error;
  const auto record = [&](const std::string& message) {
    // Counts failed steps, not objects: five objects left under one prefix add one.
    ++failures;
    if (first_error.empty()) first_error = message;
  };
  // Every kind of object is attempted whatever happened to the others, so one failure does
  // not leave the rest behind; only then is anything that may remain reported.
  const auto delete_under = [&](const std::string& prefix) {  // false when some may remain
    try {
      const std::vector<std::string> names = objects_.List(prefix);
      if (names.empty()) return true;
      LogInfo("Deleting " + std::to_string(names.size()) + " objects under " + prefix);
      const BulkDeleteResult result = objects_.DeleteAll(names);
      if (result.remaining == 0) return true;
      LogWarning("Failed to delete some objects under " + prefix + ": " + result.first_error);
      record(std::to_string(result.remaining) + " objects under " + prefix + " remain: " + result.first_error);
    } catch (const std::exception& e) {
      record(e.what());
    }
    return false;
  };
  // Only this result is kept, since it decides about the tombstones; failures under the other two
  // prefixes are already noted by record.
  const bool slabs_deleted = delete_under(names_.SlabPrefix(index_id));
  delete_under(names_.MapPrefix(index_id));
  delete_under(names_.DataPrefix(index_id));
  // The tombstones hide the deleted items of slabs that may remain: without them those items
  // would come back until a later deletion removes their slabs.
  if (slabs_deleted) {
    try {
      tombstones_.DeleteAll(index_id);
    } catch (const std::exception& e) {
      record(e.what());
    }
  }
  if (failures != 0) {
    FailOperation("Failed to delete index data from S3 (" + std::to_string(failures) + " failed steps): " + first_error);
  }
  LogInfo("Index data successfully deleted from S3");
}

void S3Keystore::SetValueSizeImpl(const uint64_t& index_id, size_t value_size) {
  // Sizes are kept per index and role together, so the getter must build its key from the same
  // pair to find what was set.
  value_sizes_.Set(KeySpaceId(index_id, role_), value_size);
}

size_t S3Keystore::GetValueSizeImpl(const uint64_t& index_id) const {
  return value_sizes_.Get(KeySpaceId(index_id, role_));
}

}  // namespace zelvor_encrypted_index::internal::backing_store
