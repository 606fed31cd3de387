#include "core/utf8.h"

#include <cstddef>
#include <cstdint>

namespace zelvor {

namespace {

// The length of the sequence a lead byte starts and the range its second byte must lie in;
// the narrower second-byte ranges are what exclude overlong forms, surrogates and code
// points above U+10FFFF. Length 0: the byte cannot start a sequence.
struct SequenceShape {
  size_t length = 0;
  uint8_t second_low = 0x80;
  uint8_t second_high = 0xBF;
};

SequenceShape ShapeOf(uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  return {};
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const SequenceShape shape = ShapeOf(static_cast<uint8_t>(text[i]));
    if (shape.length == 0 || text.size() - i < shape.length) return false;
    for (size_t k = 1; k < shape.length; ++k) {
      const auto byte = static_cast<uint8_t>(text[i + k]);
      const uint8_t low = k == 1 ? shape.second_low : 0x80;
      const uint8_t high = k == 1 ? shape.second_high : 0xBF;
      if (byte < low || byte > high) return false;
    }
    i += shape.length;
  }
  return true;
}

}  // namespace zelvor
