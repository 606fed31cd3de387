// AES-256-GCM item records: the form of every value the encrypted layer stores.
//
// Record of an L-byte plaintext (L >= 0), L + 28 bytes:
//
//   offset 0       12 bytes  IV, fresh random bytes (RAND_bytes) per record
//   offset 12      L bytes   AES-256-GCM ciphertext
//   offset 12 + L  16 bytes  GCM tag (no additional authenticated data)
//
// Missing rows: stores fill the rows of keys they do not hold with zeros, so the bulk
// fixed-row decryption treats a record whose first 16 bytes are zero as absent and does not
// check its tag; an empty element of a variable list is absent in the same way. Data whose
// absence the store decides (the counter map, configuration items) must go through the
// strict DecryptRecord instead, which never skips the tag check.
//
// Bulk operations spread their items over one OpenMP region of the caller's OpenMP thread
// count, in contiguous chunks, one cipher context per thread. Per-item failures are counted
// and the call throws once afterwards, so a caller never receives a partly decrypted batch:
// "Encryption failed for N items" (logged, then thrown) or "Decryption failed for N items"
// (thrown without a log line), both std::runtime_error. N counts items, except that a
// thread whose context or key set-up fails adds 1 and a thread whose IV draw fails adds its
// chunk size. When a decryption fails, every row it wrote is zeroed before the throw, so no
// unauthenticated plaintext is left in the caller's buffer.
//
// Thread safety: calls may run concurrently from several threads; they share nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/array2d.h"
#include "encrypted/aes_gcm.h"
#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography {

// IV + tag: the bytes a record adds to its plaintext.
inline constexpr size_t kRecordOverhead = 28;

// `count` plaintext rows of `item_size` bytes at data + r * item_size become a
// count x (item_size + 28) matrix of records. count 0 gives an empty 0 x 0 matrix.
[[nodiscard]] zelvor::Array2D<uint8_t> EncryptItemsFixed(const uint8_t* data, size_t count, size_t item_size,
                                                         const Bytes32& key);

// One record per plaintext, same order.
[[nodiscard]] std::vector<std::vector<uint8_t>> EncryptItemsVariable(const std::vector<std::vector<uint8_t>>& plaintexts,
                                                                     const Bytes32& key);

// `count` records of `record_size` bytes at records + r * record_size become a
// count x (record_size - 28) matrix of plaintexts; missing (zero-prefixed) rows read as
// zeros. Throws "Encrypted payload size too small" when count > 0 and record_size < 28.
[[nodiscard]] zelvor::Array2D<uint8_t> DecryptItemsFixed(const uint8_t* records, size_t count, size_t record_size,
                                                         const Bytes32& key);

// As DecryptItemsFixed, but row r's record_size - 28 plaintext bytes go to
// output + r * output_stride; the rest of each row and every missing row stay untouched.
// Throws "Output row stride too small for plaintext size" when the stride is shorter than a
// plaintext. count 0 returns at once without checking sizes.
void DecryptItemsFixedInto(const uint8_t* records, size_t count, size_t record_size, const Bytes32& key,
                           uint8_t* output, size_t output_stride);

// One plaintext per record, same order; an empty record gives an empty plaintext, a record
// of 1 to 27 bytes is a failed item.
[[nodiscard]] std::vector<std::vector<uint8_t>> DecryptItemsVariable(const std::vector<std::vector<uint8_t>>& records,
                                                                     const Bytes32& key);

// Opens records of one size, one at a time, on the calling thread, with one cipher context:
// for callers that decrypt records where a store keeps them rather than from a copied batch.
// The missing-row rule is the caller's (PayloadRecordPresent); Open always checks the tag.
// One object per thread.
class RecordOpener {
 public:
  // Throws "Encrypted payload size too small" when record_size < 28.
  RecordOpener(const Bytes32& key, size_t record_size);
  // The record_size - 28 plaintext bytes of `record` into `plaintext`. False when the record
  // does not authenticate or the context could not be made; the plaintext is then wiped.
  [[nodiscard]] bool Open(const uint8_t* record, uint8_t* plaintext);

 private:
  CipherContext context_;
  size_t record_size_;
};

// Throws std::runtime_error "Decryption failed for <failures> items", without a log line, as
// the bulk decryptions do.
[[noreturn]] void ThrowDecryptionFailed(uint64_t failures);

// Strict decryption of one record on the caller's thread: no missing-row rule, the tag is
// always checked. Throws std::runtime_error "Encrypted payload size too small" for fewer
// than 28 bytes (the empty record included) and "Decryption failed for 1 items" when the
// record does not authenticate; neither is logged.
[[nodiscard]] std::vector<uint8_t> DecryptRecord(std::span<const uint8_t> record, const Bytes32& key);

}  // namespace zelvor_encrypted_index::internal::cryptography
