/*
 * Keeps each centroid's token keys and pads as an encrypted entry, so that a later request can
 * decrypt them instead of deriving them again. Storing packs the lists into a flat plaintext
 * buffer, encrypts that and files the entry under the centroid; looking up runs the same path
 * backwards. The plaintext passes through per-thread buffers that are wiped after each use. A
 * lookup that finds fewer tokens than needed still succeeds, and the caller must compare the count
 * with its need.
 */
#include "encrypted/token_cache.h"

#include <stdexcept>

#include "core/byte_order.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

using zelvor::LoadLittleEndian32;
using zelvor::LoadLittleEndian64;
using zelvor::StoreLittleEndian32;
using zelvor::StoreLittleEndian64;
using cryptography::WipeAndClear;

// The 8-byte count, then the 4-byte last position.
constexpr size_t kHeaderSize = 12;
constexpr size_t kBytesPerPosition = 16;
// Holds an entry of up to 4,095 positions without growing.
constexpr size_t kInitialScratchBytes = 64 * 1024;

// This thread's serialization buffer (for store) and decryption buffer (for tryGet). Both
// are wiped and emptied after every use; they are freed with the thread.
struct ThreadScratch {
  std::vector<uint8_t> serialized;
  std::vector<uint8_t> decrypted;

  ThreadScratch() {
    // Reserved up front because growth would move plaintext and free the old block unwiped; 4,095
    // positions take 12 + 16 * 4,095 = 65,532 of the 65,536 bytes.
    serialized.reserve(kInitialScratchBytes);
    decrypted.reserve(kInitialScratchBytes);
  }
};

ThreadScratch& ScratchOfThisThread() {
  thread_local ThreadScratch scratch;
  return scratch;
}

void EmptyData(CachedCentroidData& data) {
  WipeAndClear(data.keys);
  WipeAndClear(data.pads);
  WipeAndClear(data.path_states);
  data.count = 0;
  data.last_pos = 0;
}

}  // namespace

void serializeCacheDataInto(const CachedCentroidData& data, std::vector<uint8_t>& out) {
  if (data.keys.size() < data.count || data.pads.size() < data.count) {
    throw std::invalid_argument("Cached token lists are shorter than their count");
  }
  const size_t count = static_cast<size_t>(data.count);
  // Wiped before the resize, which may release the old block.
  WipeAndClear(out);
  out.resize(kHeaderSize + kBytesPerPosition * count);
  StoreLittleEndian64(data.count, out.data());
  StoreLittleEndian32(data.last_pos, out.data() + 8);
  uint8_t* keys = out.data() + kHeaderSize;
  // All keys come first, then all pads: with 3 positions, keys start at byte 12, pads at 36, and
  // the buffer ends at 60.
  uint8_t* pads = keys + 8 * count;
  for (size_t i = 0; i < count; ++i) {
    StoreLittleEndian64(data.keys[i], keys + 8 * i);
    StoreLittleEndian64(data.pads[i], pads + 8 * i);
  }
}

// Path states are not part of the format, so they are empty after a load.
bool deserializeCacheDataInto(const std::vector<uint8_t>& in, CachedCentroidData& data) {
  EmptyData(data);
  if (in.size() < kHeaderSize || (in.size() - kHeaderSize) % kBytesPerPosition != 0) return false;
  const uint64_t count = LoadLittleEndian64(in.data());
  // Dividing the length, rather than multiplying the stored count, cannot overflow and bounds the
  // resizes below.
  if (count != (in.size() - kHeaderSize) / kBytesPerPosition) return false;
  data.count = count;
  data.last_pos = LoadLittleEndian32(in.data() + 8);
  data.keys.resize(count);
  data.pads.resize(count);
  const uint8_t* keys = in.data() + kHeaderSize;
  const uint8_t* pads = keys + 8 * count;
  for (size_t i = 0; i < count; ++i) {
    data.keys[i] = LoadLittleEndian64(keys + 8 * i);
    data.pads[i] = LoadLittleEndian64(pads + 8 * i);
  }
  return true;
}

bool EncryptedTokenCache::tryGet(uint32_t centroid, size_t needed, CachedCentroidData& data) {
  const std::optional<EncryptedCacheEntry> entry = entries_.Find(centroid);
  bool found = false;
  if (entry) {
    // Room for `needed` tokens first: an extension then appends without moving the cached
    // tokens and leaving an unwiped copy behind.
    EmptyData(data);
    data.keys.reserve(needed);
    data.pads.reserve(needed);
    std::vector<uint8_t>& plaintext = ScratchOfThisThread().decrypted;
    found = encryptor_.decryptInto(*entry, plaintext) && deserializeCacheDataInto(plaintext, data);
    WipeAndClear(plaintext);
  }
  // An entry that fails to decrypt or parse counts as a miss, like an absent one.
  if (!found) {
    EmptyData(data);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  (data.count < needed ? extends_ : hits_).fetch_add(1, std::memory_order_relaxed);
  return true;
}

void EncryptedTokenCache::store(uint32_t centroid, const CachedCentroidData& data) {
  std::vector<uint8_t>& plaintext = ScratchOfThisThread().serialized;
  serializeCacheDataInto(data, plaintext);
  std::optional<EncryptedCacheEntry> entry = encryptor_.encrypt(plaintext);
  WipeAndClear(plaintext);
  // When encryption yields nothing, any earlier entry for the centroid stays.
  if (entry) entries_.InsertOrAssign(centroid, std::move(*entry));
}

void EncryptedTokenCache::clear() {
  entries_.Clear();
  identifier_keys_.clear();
  hits_.store(0, std::memory_order_relaxed);
  misses_.store(0, std::memory_order_relaxed);
  extends_.store(0, std::memory_order_relaxed);
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
