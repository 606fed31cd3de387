#include "filter/value_hash.h"

#include <zlib.h>

namespace zelvor::filter {

uint32_t ValueHash(std::string_view bytes) {
  // crc32_z takes a size_t length, so strings beyond 4 GiB are hashed whole.
  return static_cast<uint32_t>(
      crc32_z(crc32_z(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

uint32_t BooleanHash(bool value) { return ValueHash(value ? "true" : "false"); }

}  // namespace zelvor::filter
