/*
 * Pins the ownership rule of SecretKey: it cannot be copied, and moving from another key or from
 * raw bytes wipes the source. Moved-from objects are read on purpose, to see their zeros.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "encrypted/secret_bytes.h"

namespace zelvor_encrypted_index::internal::cryptography {
namespace {

// Bytes 1 to 32, none of them zero, so AllZero fails if even one byte is left unwiped.
Bytes32 Pattern() {
  Bytes32 bytes;
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  return bytes;
}

bool AllZero(const uint8_t* bytes, size_t n) { return std::all_of(bytes, bytes + n, [](uint8_t b) { return b == 0; }); }

static_assert(!std::is_copy_constructible_v<SecretKey> && !std::is_copy_assignable_v<SecretKey>,
              "a copy of a key would be one more place to wipe");

TEST(SecretKeyTest, MovingLeavesNoCopyBehind) {
  SecretKey first(Pattern());
  SecretKey second(std::move(first));
  EXPECT_EQ(second.bytes(), Pattern());
  EXPECT_TRUE(AllZero(first.data(), 32));  // NOLINT(bugprone-use-after-move): the wipe is the point
  SecretKey third;
  // Assigning to an existing key must wipe the source just as construction does.
  third = std::move(second);
  EXPECT_EQ(static_cast<const Bytes32&>(third), Pattern());
  EXPECT_TRUE(AllZero(second.data(), 32));  // NOLINT(bugprone-use-after-move)

  Bytes32 derived = Pattern();
  third = std::move(derived);  // a derivation's temporary is wiped once taken
  EXPECT_TRUE(AllZero(derived.data(), 32));
  EXPECT_EQ(third.bytes(), Pattern());
}

}  // namespace
}  // namespace zelvor_encrypted_index::internal::cryptography
