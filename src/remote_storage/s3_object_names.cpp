/*
 * Fixed-width hexadecimal text for numbers in object names, filled from the last digit backwards:
 * 31 gives 000000000000001f.
 */
#include "remote_storage/s3_object_names.h"

namespace zelvor_encrypted_index::internal::backing_store {

std::string ToHexString(uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = kDigits[value & 0xF];
  return text;
}

}  // namespace zelvor_encrypted_index::internal::backing_store
