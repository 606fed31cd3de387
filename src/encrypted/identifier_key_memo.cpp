#include "encrypted/identifier_key_memo.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "encrypted/sha3.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {
namespace {

using cryptography::WipeAndClear;

constexpr size_t kWord = sizeof(uint64_t);
constexpr size_t kBytesPerPosition = 2 * kWord;

// This thread's buffers; every one is wiped and emptied when DeriveIdentifierKeys returns or
// throws.
struct ThreadScratch {
  std::vector<uint8_t> remembered;  // plaintext of the stored entry
  std::vector<uint8_t> updated;     // plaintext of the entry to store
  std::vector<uint32_t> stale;      // positions whose keys are derived anew
  std::vector<uint64_t> stale_hashes;
  std::vector<uint64_t> stale_keys;

  void Wipe() {
    WipeAndClear(remembered);
    WipeAndClear(updated);
    WipeAndClear(stale);
    WipeAndClear(stale_hashes);
    WipeAndClear(stale_keys);
  }
};

ThreadScratch& ScratchOfThisThread() {
  thread_local ThreadScratch scratch;
  return scratch;
}

struct WipedOnExit {
  ThreadScratch& scratch;
  ~WipedOnExit() { scratch.Wipe(); }
};

uint64_t WordAt(const std::vector<uint8_t>& bytes, size_t index) {
  uint64_t word = 0;
  std::memcpy(&word, bytes.data() + index * kWord, kWord);
  return word;
}

void SetWordAt(std::vector<uint8_t>& bytes, size_t index, uint64_t word) {
  std::memcpy(bytes.data() + index * kWord, &word, kWord);
}

}  // namespace

void IdentifierKeyMemo::DeriveIdentifierKeys(uint32_t centroid, std::span<const uint64_t> hashes,
                                             const Bytes32& id_key, std::span<uint64_t> keys) {
  const size_t n = hashes.size();
  if (n == 0) return;
  ThreadScratch& scratch = ScratchOfThisThread();
  const WipedOnExit wiped{scratch};
  // Decrypted under the shard's shared lock, straight from the stored entry (no copy of it).
  bool found = false;
  entries_.ReadShard(entries_.ShardOf(centroid), [&](const auto& lookup) {
    if (const EncryptedCacheEntry* entry = lookup(centroid)) found = encryptor_.decryptInto(*entry, scratch.remembered);
  });
  if (!found || scratch.remembered.size() % kBytesPerPosition != 0) WipeAndClear(scratch.remembered);
  const size_t remembered = scratch.remembered.size() / kBytesPerPosition;

  // Room for every position first, so that growing never moves (and leaves behind) hashes.
  scratch.stale.reserve(n);
  scratch.stale_hashes.reserve(n);
  for (size_t p = 0; p < n; ++p) {
    if (p < remembered && WordAt(scratch.remembered, p) == hashes[p]) {
      keys[p] = WordAt(scratch.remembered, remembered + p);
    } else {
      scratch.stale.push_back(static_cast<uint32_t>(p));
      scratch.stale_hashes.push_back(hashes[p]);
    }
  }
  if (scratch.stale.empty()) return;

  scratch.stale_keys.resize(scratch.stale.size());
  cryptography::cpu::KeyedSHA3_64OfWords(id_key, scratch.stale_hashes, scratch.stale_keys);
  for (size_t j = 0; j < scratch.stale.size(); ++j) keys[scratch.stale[j]] = scratch.stale_keys[j];

  const size_t count = std::max(n, remembered);
  scratch.updated.resize(count * kBytesPerPosition);
  for (size_t p = 0; p < count; ++p) {
    const bool read_now = p < n;
    SetWordAt(scratch.updated, p, read_now ? hashes[p] : WordAt(scratch.remembered, p));
    SetWordAt(scratch.updated, count + p, read_now ? keys[p] : WordAt(scratch.remembered, remembered + p));
  }
  // A failed IV draw or cipher call skips the store: the next query derives again.
  std::optional<EncryptedCacheEntry> entry = encryptor_.encrypt(scratch.updated);
  if (entry) entries_.InsertOrAssign(centroid, std::move(*entry));
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
