// AES-256-GCM records: arbitrary bytes given to the strict, the fixed-size and the
// variable-size decryptions are refused (or, for the bulk forms, reported as failed rows)
// without reading outside them, and a record with any one byte changed never authenticates.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "encrypted/aes_gcm_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvor_encrypted_index::internal::cryptography;
  Bytes32 key;
  key.fill(7);
  FuzzedDataProvider input(data, size);
  const auto record_size = input.ConsumeIntegralInRange<size_t>(0, 96);
  const auto flipped_byte = input.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> bytes = input.ConsumeRemainingBytes<uint8_t>();
  try {
    (void)DecryptRecord(bytes, key);
  } catch (const std::exception&) {
  }
  try {
    const size_t count = record_size == 0 ? 0 : bytes.size() / record_size;
    (void)DecryptItemsFixed(bytes.data(), count, record_size, key);
  } catch (const std::exception&) {
  }
  try {
    (void)DecryptItemsVariable({bytes, {bytes.begin(), bytes.begin() + bytes.size() / 2}}, key);
  } catch (const std::exception&) {
  }
  if (bytes.empty()) return 0;
  const zelvor::Array2D<uint8_t> sealed = EncryptItemsFixed(bytes.data(), 1, bytes.size(), key);
  std::vector<uint8_t> record(sealed.data, sealed.data + sealed.cols);
  if (DecryptRecord(record, key) != bytes) __builtin_trap();
  record[flipped_byte % record.size()] ^= 0x80;
  try {
    (void)DecryptRecord(record, key);
    __builtin_trap();  // a changed record was taken
  } catch (const std::runtime_error&) {
  }
  return 0;
}
