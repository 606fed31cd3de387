/*
 * Derives 64-bit keyed SHA3 values from strings and from item hashes. Strings and single hashes go
 * through one sponge helper, while the vector form hands its whole batch to a routine for 64-bit
 * words.
 */
#include "encrypted/item_hashes.h"

#include <span>

#include "core/byte_order.h"
#include "encrypted/sha3.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

// SHA3-64 of key || message, absorbed in two steps so the concatenation is never built.
uint64_t KeyedSha3_64(const Bytes32& key, std::span<const uint8_t> message) {
  cpu::SpongeState state{};
  cpu::AbsorbBuffer buffer{};
  // The position carries over from the key to the message, so a 32-byte key and an 8-byte message
  // are absorbed as one run of 40 bytes. Padding must follow both and precede the squeeze.
  size_t position = 0;
  cpu::Absorb(state, cpu::kSha3Rate256, buffer, position, key);
  cpu::AbsorbVariable(state, cpu::kSha3Rate256, buffer, position, message);
  cpu::Pad(state, cpu::kSha3Rate256, buffer, position);
  return cpu::Squeeze64(state, cpu::kSha3Rate256, buffer, position);
}

}  // namespace

// Results keep the input order, and an empty string still gets an entry, the hash of the key
// alone.
std::vector<uint64_t> ComputeSHA3256String(const std::vector<std::string>& strings, const Bytes32& key) {
  std::vector<uint64_t> hashes;
  hashes.reserve(strings.size());
  for (const std::string& text : strings) {
    hashes.push_back(
        KeyedSha3_64(key, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
  }
  return hashes;
}

uint64_t DeriveKeystoreKey(uint64_t item_hash, const Bytes32& key) {
  uint8_t hash_bytes[8];
  // A fixed byte order makes the store key independent of the host.
  zelvor::StoreLittleEndian64(item_hash, hash_bytes);
  return KeyedSha3_64(key, hash_bytes);
}

std::vector<uint64_t> DeriveKeystoreKeys(const std::vector<uint64_t>& item_hashes, const Bytes32& key) {
  // Sized first because the batch routine writes into existing elements.
  std::vector<uint64_t> store_keys(item_hashes.size());
  cpu::KeyedSHA3_64OfWords(key, item_hashes, store_keys);
  return store_keys;
}

}  // namespace zelvor_encrypted_index::internal::cryptography
