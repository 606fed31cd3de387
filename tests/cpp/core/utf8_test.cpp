#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zelvor {
namespace {

// The shortest encoding of a code point, written from the bit layout (surrogates included,
// so that the check has to refuse them by value).
std::string Encode(uint32_t cp) {
  auto byte = [](uint32_t v) { return static_cast<char>(v); };
  if (cp < 0x80) return std::string(1, byte(cp));
  if (cp < 0x800) return {byte(0xC0 | (cp >> 6)), byte(0x80 | (cp & 0x3F))};
  if (cp < 0x10000) return {byte(0xE0 | (cp >> 12)), byte(0x80 | ((cp >> 6) & 0x3F)), byte(0x80 | (cp & 0x3F))};
  return {byte(0xF0 | (cp >> 18)), byte(0x80 | ((cp >> 12) & 0x3F)), byte(0x80 | ((cp >> 6) & 0x3F)),
          byte(0x80 | (cp & 0x3F))};
}

TEST(Utf8Test, EveryScalarValueIsValidAndEverySurrogateIsNot) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    // Embedded between ASCII, so that a wrong length would misread the neighbours.
    std::string text = "a";
    text.append(Encode(cp)).push_back('z');
    ASSERT_EQ(IsValidUtf8(text), !surrogate) << std::hex << cp;
  }
}

TEST(Utf8Test, MalformedSequences) {
  const struct {
    const char* label;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"NUL is a character", std::string("a\0b", 3), true},
      {"lone continuation byte", "\x80", false},
      {"overlong two-byte NUL", "\xC0\x80", false},
      {"overlong two-byte ASCII", "\xC1\xBF", false},
      {"overlong three-byte", "\xE0\x9F\xBF", false},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead byte F5", "\xF5\x80\x80\x80", false},
      {"lead byte FF", "\xFF", false},
      {"two-byte cut short", "\xC3", false},
      {"four-byte cut short", "\xF0\x9F\x98", false},
      {"ASCII in place of a continuation", "\xE2\x82" "a", false},
      {"continuation byte after a complete sequence", "\xC3\xA9\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace zelvor
