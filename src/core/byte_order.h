// Fixed byte orders of stored and hashed integers, independent of the machine's order. The
// readers are unchecked: the caller guarantees that 8 (or 4) bytes are readable.
#pragma once

#include <cstdint>
#include <string>

namespace zelvor {

inline void StoreLittleEndian64(uint64_t value, uint8_t* bytes) {
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void StoreLittleEndian32(uint32_t value, uint8_t* bytes) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendLittleEndian64(std::string& out, uint64_t value) {
  uint8_t bytes[8];
  StoreLittleEndian64(value, bytes);
  out.append(reinterpret_cast<const char*>(bytes), 8);
}

inline uint64_t LoadLittleEndian64(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

inline uint32_t LoadLittleEndian32(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | b[i];
  return value;
}

inline uint64_t LoadBigEndian64(const void* bytes) {
  const auto* b = static_cast<const uint8_t*>(bytes);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | b[i];
  return value;
}

}  // namespace zelvor
