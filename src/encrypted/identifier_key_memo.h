// IdentifierKeyMemo: per centroid, the item hash last read at each position and the
// identifier-store key derived from it.
//
// A candidate is present only when its identifier record exists, and the record's key is a
// keyed SHA3 of the item hash: one hash per candidate per query, which cost more than half
// of the decryption of the candidate's payload. The hash at a position stays the same from
// the moment its token row is written, so a repeated query finds its keys here by a
// sequential read instead.
//
// An entry is only a memo, never trusted: a position's key is reused only when the hash read
// there now equals the hash remembered, and is recomputed and remembered otherwise. A
// position read before its token row was written yields its pad as the hash and the item's
// hash later; the comparison catches that and every other change, so entries never need
// invalidating.
//
// The pairs tell which item hashes sit under which centroid, the link the tokens exist to
// hide, so entries are AES-256-GCM encrypted under a random key that lives only in this
// object, like the token cache's. Plaintext of an entry of m positions, 16 * m bytes in
// native byte order (it never leaves the process): the m hashes, then their m keys.
//
// Thread safety: every member may run concurrently with every other. Entries live in a
// sharded map whose shard lock is held only to copy or replace an entry; the cipher work
// runs outside it on per-thread buffers, wiped after each use. Two threads updating one
// centroid derive the same keys, and the last store wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/sharded_map.h"
#include "encrypted/cache_encryptor.h"

namespace zelvor_encrypted_index::internal::encrypted_index::cpu {

class IdentifierKeyMemo {
 public:
  // Draws the entry key; throws std::runtime_error when it cannot be drawn.
  IdentifierKeyMemo() = default;
  IdentifierKeyMemo(const IdentifierKeyMemo&) = delete;
  IdentifierKeyMemo& operator=(const IdentifierKeyMemo&) = delete;

  // keys[p] = DeriveKeystoreKey(hashes[p], id_key) (item_hashes.h), where hashes[p] is the
  // item hash read at position p of `centroid`, for p in 0 .. hashes.size() - 1. Positions
  // whose hash differs from the remembered one are derived and remembered; remembered
  // positions beyond hashes.size() are kept. Every call on one memo must pass the same
  // id_key: the memo does not record which key its entries were derived under.
  // REQUIRES: keys.size() >= hashes.size().
  void DeriveIdentifierKeys(uint32_t centroid, std::span<const uint64_t> hashes, const Bytes32& id_key,
                            std::span<uint64_t> keys);

  // Removes every entry.
  void clear() { entries_.Clear(); }
  [[nodiscard]] size_t size() const { return entries_.Size(); }

 private:
  friend struct IdentifierKeyMemoTestPeer;

  zelvor::ShardedMap<uint32_t, EncryptedCacheEntry> entries_;
  AESEncryptor encryptor_;
};

}  // namespace zelvor_encrypted_index::internal::encrypted_index::cpu
