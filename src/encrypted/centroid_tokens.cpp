/*
 * Turns centroid ids, positions and item hashes into the masked entries of the index store, and
 * turns stored values back into item hashes. Each centroid's salt and seed come from keyed hashes
 * of its id; the seed is then hashed along the bits of a position down to a leaf, and salt and
 * leaf together give a store key and a pad. Ingestion XORs the pad into the item hash, and
 * decryption XORs the same pad out again, so both sides must use equal records, depth and
 * positions. The functions keep no state between calls.
 */
#include "encrypted/centroid_tokens.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "core/byte_order.h"
#include "core/parallel_errors.h"
#include "encrypted/hmac.h"
#include "encrypted/log_and_throw.h"
#include "encrypted/sha3.h"

namespace zelvor_encrypted_index::internal::encrypted_index {
namespace {

using zelvor::LoadLittleEndian64;

constexpr size_t kStoredValueSize = 8;

// SHA3-64 of the given half of the salt followed by the same half of the leaf.
uint64_t HalfHash(const Bytes32& salt, const Bytes32& leaf, size_t offset) {
  // Two 16-byte pieces fill the 32 bytes exactly, so `offset` may only be 0 or 16. The two offsets
  // read disjoint halves of salt and leaf, which keeps the pad's input apart from the key's.
  Bytes32 message;
  std::memcpy(message.data(), salt.data() + offset, 16);
  std::memcpy(message.data() + 16, leaf.data() + offset, 16);
  return cryptography::cpu::SHA3Direct64(message);
}

}  // namespace

std::vector<SaltsAndSeeds> ComputeSaltsAndSeeds(const std::vector<uint32_t>& centroid_ids, const Bytes32& seed_key,
                                                const Bytes32& salt_key) {
  std::vector<SaltsAndSeeds> records(centroid_ids.size());
  for (size_t i = 0; i < centroid_ids.size(); ++i) {
    uint8_t message[4];
    // The byte order is fixed because the HMAC input must be the same on every machine: id 258
    // becomes the bytes 2, 1, 0, 0.
    zelvor::StoreLittleEndian32(centroid_ids[i], message);
    records[i].salt = cryptography::ComputeHMAC256(salt_key, message);
    records[i].seed = cryptography::ComputeHMAC256(seed_key, message);
  }
  return records;
}

// The index key goes in as the seed key and the name key as the salt key; swapping them would
// change every token.
std::vector<SaltsAndSeeds> ComputeAllSaltsAndSeeds(size_t n, const Bytes32& index_key, const Bytes32& name_key) {
  std::vector<uint32_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint32_t>(i);
  return ComputeSaltsAndSeeds(ids, index_key, name_key);
}

std::vector<uint64_t> DecryptItemIdSHAs(const zelvor::Array2D<uint8_t>& stored_values,
                                        const std::vector<uint64_t>& pads) {
  // Checked before any row is read, since each load below takes eight bytes. An array of another
  // width is refused even when it has no rows.
  if (stored_values.cols != kStoredValueSize) {
    LogAndThrow<std::invalid_argument>("Invalid encrypted item ID size\nExpected: 8\nActual: " +
                                           std::to_string(stored_values.cols),
                                       "Invalid encrypted item ID size");
  }
  if (pads.size() < stored_values.rows) {
    LogAndThrow<std::invalid_argument>("value_hashes size mismatch\nExpected at least: " +
                                           std::to_string(stored_values.rows) + "\nActual: " + std::to_string(pads.size()),
                                       "value_hashes size must be at least the number of encrypted_item_id_SHAs rows");
  }
  std::vector<uint64_t> item_hashes(stored_values.rows);
  for (size_t r = 0; r < stored_values.rows; ++r) {
    // XOR is its own inverse: hash 10 under pad 5 is stored as 15, and 15 XOR 5 gives 10 again.
    item_hashes[r] = zelvor::LoadLittleEndian64(stored_values.row(r)) ^ pads[r];
  }
  return item_hashes;
}

namespace cpu {

// Works on a copy, so a caller can derive both children from one state. Bit 0 hashes the state
// unchanged; bit 1 flips one input bit first.
Bytes32 NextPathState(const Bytes32& state, uint32_t bit) {
  Bytes32 input = state;
  input[0] ^= static_cast<uint8_t>(bit);
  return cryptography::cpu::SHA3Direct256(input);
}

// With depth 3, position 5 takes bits 1, 0, 1 and position 4 takes 1, 0, 0, so they part only at
// the last level. Below depth 32, only positions under 2^depth have paths of their own: at depth
// 3, position 8 walks the path of position 0.
Bytes32 GenerateNodeSHA3(uint32_t position, const Bytes32& seed, uint32_t depth) {
  Bytes32 state = seed;
  for (uint32_t level = 0; level < depth; ++level) state = NextPathState(state, PathBit(position, depth, level));
  return state;
}

// Must stay equal to the first half of GenerateKeyValueHash, or keys computed here would miss the
// entries stored by ingestion.
uint64_t GenerateKeyHash(const Bytes32& salt, const Bytes32& leaf) { return HalfHash(salt, leaf, 0); }

std::pair<uint64_t, uint64_t> GenerateKeyValueHash(const Bytes32& salt, const Bytes32& leaf) {
  return {HalfHash(salt, leaf, 0), HalfHash(salt, leaf, 16)};
}

void PerformHashing(const Bytes32& salt, const Bytes32& leaf, std::vector<uint64_t>& keys,
                    std::vector<uint64_t>& pads, size_t i) {
  const auto [key, pad] = GenerateKeyValueHash(salt, leaf);
  keys[i] = key;
  pads[i] = pad;
}

void PerformHashingXOR(const Bytes32& salt, const Bytes32& leaf, std::vector<uint64_t>& keys,
                       std::vector<uint64_t>& values, size_t i, uint64_t item_hash) {
  const auto [key, pad] = GenerateKeyValueHash(salt, leaf);
  keys[i] = key;
  values[i] = item_hash ^ pad;
}

EncryptedTokens IngestCentroids(const std::vector<uint32_t>& centroid_ids, const std::vector<uint64_t>& item_hashes,
                                const std::vector<SaltsAndSeeds>& salts_and_seeds, uint32_t depth,
                                const std::vector<uint32_t>& positions) {
  const size_t n = centroid_ids.size();
  if (n != item_hashes.size()) {
    LogAndThrow<std::invalid_argument>("The number of centroid Ids does not match the number item Ids.\nCentroid Ids: " +
                                           std::to_string(n) + "\nItem Ids: " + std::to_string(item_hashes.size()),
                                       "The number of centroid Ids does not match the number item Ids.");
  }
  // At depth 0 the leaf would be the seed itself, giving every position of a centroid the same key
  // and pad.
  if (depth == 0) {
    LogAndThrow<std::invalid_argument>("The number of round should be at least 1.",
                                       "The number of round should be at least 1.");
  }
  // A short positions list or an id beyond the records would read out of bounds.
  if (positions.size() < n) {
    LogAndThrow<std::out_of_range>("Positions missing for ingestion: " + std::to_string(n) + " items, " +
                                       std::to_string(positions.size()) + " positions",
                                   "Positions missing for ingestion");
  }
  for (uint32_t id : centroid_ids) {
    if (id >= salts_and_seeds.size()) {
      LogAndThrow<std::out_of_range>("Centroid id " + std::to_string(id) + " out of range: " +
                                         std::to_string(salts_and_seeds.size()) + " salt-and-seed records",
                                     "Centroid id out of range");
    }
  }

  EncryptedTokens tokens;
  // Sized before the loop because the threads write by index; each iteration touches only slot i,
  // so no lock is needed and input order is kept.
  tokens.keys.resize(n);
  tokens.values.resize(n);
  // An exception must not leave an OpenMP loop body, so failures are held here until the loop has
  // ended.
  zelvor::ParallelErrors errors(zelvor::AfterFailure::RunRest);
#pragma omp parallel for schedule(static)
  for (size_t i = 0; i < n; ++i) {
    errors.Run([&] {
      const SaltsAndSeeds& record = salts_and_seeds[centroid_ids[i]];
      const Bytes32 leaf = GenerateNodeSHA3(positions[i], record.seed, depth);
      PerformHashingXOR(record.salt, leaf, tokens.keys, tokens.values, i, item_hashes[i]);
    });
  }
  // Comes before the return so that a failed item raises an error instead of leaving zeroed slots
  // in the result.
  errors.RethrowIfAny();
  return tokens;
}

}  // namespace cpu
}  // namespace zelvor_encrypted_index::internal::encrypted_index
