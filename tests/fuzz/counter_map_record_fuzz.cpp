// The stored counter map: arbitrary records are refused unless they authenticate, counts
// come back as they were stored, and a stored record with any one byte changed is refused.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <exception>
#include <vector>

#include "encrypted/counter_map_record.h"
#include "encrypted/secret_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zelvor_encrypted_index::internal;
  cryptography::Bytes32 key;
  key.fill(7);
  FuzzedDataProvider input(data, size);
  const auto flipped_byte = input.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> rest = input.ConsumeRemainingBytes<uint8_t>();
  try {
    (void)encrypted_index::DecryptCounterMap(rest, key);
  } catch (const std::exception&) {
  }
  std::vector<uint32_t> counts(rest.size() / 4);
  for (size_t i = 0; i < counts.size(); ++i) {
    counts[i] = rest[4 * i] | rest[4 * i + 1] << 8 | rest[4 * i + 2] << 16 | static_cast<uint32_t>(rest[4 * i + 3]) << 24;
  }
  const zelvor::Array2D<uint8_t> record = encrypted_index::EncryptCounterMap(counts, key);
  std::vector<uint8_t> stored(record.data, record.data + record.cols);
  if (encrypted_index::DecryptCounterMap(stored, key) != counts) __builtin_trap();
  stored[flipped_byte % stored.size()] ^= 1;
  try {
    (void)encrypted_index::DecryptCounterMap(stored, key);
    __builtin_trap();  // a changed record was taken
  } catch (const std::runtime_error&) {
  }
  return 0;
}
