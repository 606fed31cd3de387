// The value hash of metadata summaries: zlib's CRC-32 (started from 0) over a value's text.
// Stored summaries hold these hashes, so the texts hashed are part of the stored format.
#pragma once

#include <cstdint>
#include <string_view>

namespace zelvor::filter {

// CRC-32 of the bytes: a string's own UTF-8 bytes, or an array's compact JSON text.
uint32_t ValueHash(std::string_view bytes);

// CRC-32 of "true" or "false".
uint32_t BooleanHash(bool value);

}  // namespace zelvor::filter
