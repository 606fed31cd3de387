// The counter map: one count per centroid, the positions handed out under it so far.
//
// Stored form: a versioned map of the index store (map key 2^64 - 1, version key 42) whose
// bytes are one AES-256-GCM record under the index key of the counts as consecutive
// little-endian uint32 values, one per centroid. The version is 0 while nothing is stored and
// rises by one with every successful compare-and-set.
//
// The store is the authority. Positions are handed out only by loading the store's own map
// and compare-and-setting the store against the version loaded, so clients in one process
// or in several never hand out a position twice, whatever the RAM cache holds. The cache
// receives a copy of the store's map at the store's exact version after each successful
// store and after each lost race; queries may read it.
#include <algorithm>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "encrypted/client.h"
#include "encrypted/counter_map_record.h"
#include "storage/thread_safe_memory_keystore.h"

namespace zelvor_encrypted_index {
namespace {

using internal::backing_store::MapAndVersion;
using internal::encrypted_index::DecryptCounterMap;
using internal::encrypted_index::EncryptCounterMap;
using internal::encrypted_index::MatrixBytes;
using zelvor::LogLevel;

constexpr int kMapUpdateAttempts = 100;

// 30 to 70 ms, drawn from a generator of this thread seeded from the random device, so
// clients that collided (in this process or another) do not retry in lockstep.
int BackoffMilliseconds() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_int_distribution<int>(30, 70)(generator);
}

void Sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

}  // namespace

void Client::AdoptMap(const MapAndVersion& stored) {
  // The version is the store's even without map bytes, so a compare-and-set against it can
  // succeed.
  map_version_ = stored.version;
  counter_map_dirty_ = false;
  if (stored.map.empty()) {
    Log(LogLevel::WARNING, "No map data found in the backing store. Creating a new map.");
    counter_map_.assign(static_cast<size_t>(vocab_size_), 0);
    return;
  }
  counter_map_ = DecryptCounterMap(MatrixBytes(stored.map), keys_.index_key);
  Log(LogLevel::INFO, "Current counter_map version: " + std::to_string(map_version_));
}

void Client::LoadMap() {
  RequireLiveIndex();
  AdoptMap(index_store_->GetMap(index_id_, kCounterMapKey, kCounterMapVersionKey));
}

bool Client::StoreMap() {
  RequireLiveIndex();
  if (counter_map_.empty()) throw std::invalid_argument("Data size must be a multiple of the number of columns");
  const zelvor::Array2D<uint8_t> record = EncryptCounterMap(counter_map_, keys_.index_key);
  // The working copy is spent whether or not the store takes it.
  std::fill(counter_map_.begin(), counter_map_.end(), 0);
  counter_map_dirty_ = false;
  const bool stored = index_store_->PushMapImpl(index_id_, kCounterMapKey, record.data, record.cols,
                                                kCounterMapVersionKey, map_version_);
  if (stored) MirrorMapIntoCache(MatrixBytes(record), map_version_ + 1);
  return stored;
}

MapAndVersion Client::ReadStoredMap() {
  return index_store_->GetMapImpl(index_id_, kCounterMapKey, kCounterMapVersionKey);
}

void Client::MirrorMapIntoCache(std::span<const uint8_t> bytes, uint64_t version) {
  if (index_store_->cache_ == nullptr) return;
  (void)index_store_->cache_->InstallMapIfNewer(index_id_, kCounterMapKey, bytes.data(), bytes.size(),
                                                kCounterMapVersionKey, version);
}

void Client::MirrorStoredMapIntoCache() {
  if (index_store_->cache_ == nullptr) return;
  const MapAndVersion stored = ReadStoredMap();
  if (!stored.map.empty()) MirrorMapIntoCache(MatrixBytes(stored.map), stored.version);
}

template <typename Change>
auto Client::ChangeStoredMap(Change&& change) {
  for (int attempt = 0; attempt < kMapUpdateAttempts; ++attempt) {
    Log(LogLevel::INFO, "Updating Map. Num retries: " + std::to_string(attempt));
    try {
      AdoptMap(ReadStoredMap());
      auto result = change();
      counter_map_dirty_ = true;
      if (StoreMap()) {
        Log(LogLevel::INFO, "Map update succeeded.");
        return result;
      }
      // Another client stored first; a loaded cache must not keep serving the older map.
      if (index_store_->cache_loaded_.load()) MirrorStoredMapIntoCache();
      Sleep(BackoffMilliseconds());
      Log(LogLevel::WARNING, "Map update failed. Retrying...");
    } catch (const std::logic_error&) {
      throw;  // a refused argument (an id outside the map, an empty map) fails the same way every time
    } catch (const std::exception& error) {
      const int wait = BackoffMilliseconds();
      Sleep(wait);
      Log(LogLevel::WARNING, std::string("Map update failed: ") + error.what() + ". Retrying after " +
                                 std::to_string(wait) + "ms...");
    }
  }
  LogAndThrowRuntime("Failed to update map in " + std::to_string(kMapUpdateAttempts) + " retries.");
}

std::vector<uint32_t> Client::UpdateMap(std::vector<uint32_t>& centroid_ids) {
  RequireLiveIndex();
  return ChangeStoredMap([&] {
    RequireCentroidsInRange(centroid_ids, counter_map_.size());
    const uint64_t capacity = PositionCapacity();
    std::vector<uint32_t> positions;
    positions.reserve(centroid_ids.size());
    for (uint32_t centroid : centroid_ids) {
      uint32_t& count = counter_map_[centroid];
      // A count past the capacity would wrap or reuse a token path, hiding the item there.
      if (count >= capacity) {
        const std::string text = "No free position left under centroid " + std::to_string(centroid) + ": all " +
                                 std::to_string(capacity) + " positions were handed out";
        Log(LogLevel::ERROR, text);
        throw std::length_error(text);
      }
      positions.push_back(count++);
    }
    return positions;
  });
}

void Client::ResizeVocabulary(size_t vocab_size) {
  RequireLiveIndex();
  RequireParametersInRange<std::invalid_argument>("Invalid index parameters: ", static_cast<uint64_t>(tree_depth_),
                                                  vocab_size, payload_size_, kIndexValueSize);
  Log(LogLevel::INFO, "Resizing vocabulary from " + std::to_string(vocab_size_) + " to " + std::to_string(vocab_size));
  ChangeStoredMap([&] {
    if (counter_map_.size() == vocab_size) {
      Log(LogLevel::INFO, "Loaded existing counter map with correct size (" + std::to_string(vocab_size) + ")");
    } else {
      Log(LogLevel::INFO, "Counter map size mismatch (has " + std::to_string(counter_map_.size()) + ", needs " +
                              std::to_string(vocab_size) + "), creating new empty counter map");
      // Positions restart under every centroid: the lists of the old vocabulary are gone.
      counter_map_.assign(vocab_size, 0);
    }
    return true;
  });
  // Taken only once the store holds a map of the size: a client that took a size the store
  // refused would check centroids against a vocabulary no stored map has, and index callers
  // that compare sizes would never resize again.
  vocab_size_ = static_cast<int64_t>(vocab_size);
  salts_and_seeds_.clear();
  GetSaltsAndSeeds();
  Log(LogLevel::INFO, "Vocabulary resized and salts/seeds regenerated");
}

void Client::EmptyIndexStore() {
  RequireLiveIndex();
  // Zeroed first, so the stored map never counts tokens that are gone.
  if (ReadStoredMap().version != 0) {
    ChangeStoredMap([&] {
      counter_map_.assign(static_cast<size_t>(vocab_size_), 0);
      return true;
    });
  }
  index_store_->DeleteIndexExceptMap(index_id_, kCounterMapKey, kCounterMapVersionKey);
}

uint64_t Client::PositionCapacity() const {
  // Depths below 32 use the low bits of a position only; a count is a 32-bit number.
  constexpr uint64_t kLargestCount = 0xFFFFFFFFULL;
  return tree_depth_ >= 32 ? kLargestCount : std::min(kLargestCount, uint64_t{1} << tree_depth_);
}

uint64_t Client::num_vectors() {
  LoadMap();
  uint64_t total = 0;
  for (uint32_t count : counter_map_) total += count;
  return total;
}

}  // namespace zelvor_encrypted_index
