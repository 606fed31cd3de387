/*
 * Packs per-centroid counts into one encrypted record and unpacks them again. The whole vector is
 * encrypted as a single item, and the number of counts is not stored but follows from the
 * plaintext length. Both directions wipe the plaintext buffer before they return.
 */
#include "encrypted/counter_map_record.h"

#include "core/byte_order.h"
#include "encrypted/aes_gcm_records.h"

namespace zelvor_encrypted_index::internal::encrypted_index {

zelvor::Array2D<uint8_t> EncryptCounterMap(const std::vector<uint32_t>& counts, const cryptography::Bytes32& index_key) {
  std::vector<uint8_t> plaintext(4 * counts.size());
  for (size_t c = 0; c < counts.size(); ++c) zelvor::StoreLittleEndian32(counts[c], plaintext.data() + 4 * c);
  // Three counts make a 12-byte plaintext and a 40-byte record.
  zelvor::Array2D<uint8_t> record = cryptography::EncryptItemsFixed(plaintext.data(), 1, plaintext.size(), index_key);
  cryptography::WipeAndClear(plaintext);
  return record;
}

std::vector<uint32_t> DecryptCounterMap(std::span<const uint8_t> record, const cryptography::Bytes32& index_key) {
  std::vector<uint8_t> plaintext = cryptography::DecryptRecord(record, index_key);
  // The division rounds down, so 10 bytes give 2 counts and each 4-byte load stays inside the
  // buffer.
  std::vector<uint32_t> counts(plaintext.size() / 4);
  for (size_t c = 0; c < counts.size(); ++c) counts[c] = zelvor::LoadLittleEndian32(plaintext.data() + 4 * c);
  cryptography::WipeAndClear(plaintext);
  return counts;
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
