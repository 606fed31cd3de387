// Presence of a payload record in a fixed-row read.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zelvor_encrypted_index::internal::encrypted_index {

// A store answers a key it does not hold with a zero row, and a record's first 16 bytes (its
// IV and the first ciphertext bytes) are never all zero in practice. An item is present
// when its payload record is, whatever the decrypted payload holds: a zero vector is a
// valid vector. REQUIRES: at least 16 readable bytes (every record has 28 or more).
inline bool PayloadRecordPresent(const uint8_t* record) {
  return std::any_of(record, record + 16, [](uint8_t byte) { return byte != 0; });
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index
