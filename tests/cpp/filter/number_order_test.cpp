// The exact order of JSON numbers against a reference that holds every signed, unsigned and
// double value exactly (the x87 extended double), over edge values and random neighbours.
#include <gtest/gtest.h>

#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "filter/number_order.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

// Checks CompareNumbers and JsonEqual on every ordered pair from a list of edge values and seeded
// random neighbours, taking the expected answer from long double. That reference is exact only if
// its significand holds all 64 bits of an integer, so the build stops where it does not. A second
// test covers equality inside arrays and objects, and between different JSON types.
static_assert(std::numeric_limits<long double>::digits >= 64, "the reference needs a 64-bit significand");

long double Exact(const json& number) {
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values
  // and reading 18446744073709551615 as int64_t would give -1.
  if (number.is_number_unsigned()) return static_cast<long double>(number.get<uint64_t>());
  if (number.is_number_integer()) return static_cast<long double>(number.get<int64_t>());
  return static_cast<long double>(number.get<double>());
}

std::vector<json> Numbers() {
  constexpr int64_t kMinSigned = std::numeric_limits<int64_t>::min();
  constexpr uint64_t kMaxUnsigned = std::numeric_limits<uint64_t>::max();
  std::vector<json> numbers = {0, -0.0, 0.0, 1, -1, 0.5, -0.5, 1.5, -1.5,
                               json(kMinSigned), json(kMaxUnsigned), json(uint64_t{1} << 63),
                               json(std::numeric_limits<int64_t>::max()), 9223372036854775808.0,
                               -9223372036854775808.0, 18446744073709551616.0, -18446744073709551616.0,
                               1e30, -1e30, std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(7);
  // Around 2^53 in magnitude and beyond, doubles no longer hold every integer, so integers near
  // these centers often lie between two doubles.
  for (const double center : {9007199254740992.0, -9007199254740992.0, 1.7e18, 1.8446744073709550e19}) {
    for (int i = 0; i < 6; ++i) {
      const int64_t step = std::uniform_int_distribution<int64_t>(-600, 600)(rng);
      numbers.push_back(std::nextafter(center, step > 0 ? INFINITY : -INFINITY) + static_cast<double>(step % 4));
      if (center < 0) {
        numbers.push_back(json(static_cast<int64_t>(center) + step));
      } else if (center < 9.2e18) {
        numbers.push_back(json(static_cast<int64_t>(center) + step));
        // 600 + step runs from 0 to 1200, so the unsigned offset never wraps.
        numbers.push_back(json(static_cast<uint64_t>(center) + static_cast<uint64_t>(600 + step)));
      } else {
        // This center is above the int64_t range, so the integers are counted down from the
        // unsigned maximum instead of cast from the center.
        numbers.push_back(json(kMaxUnsigned - static_cast<uint64_t>(600 + step)));
      }
    }
  }
  return numbers;
}

TEST(NumberOrderTest, ComparesEveryKindByExactValue) {
  const std::vector<json> numbers = Numbers();
  for (const json& a : numbers) {
    for (const json& b : numbers) {
      // NaN compares as unordered, even with itself, so equality is expected to be false there;
      // -0.0 and 0.0 are equivalent.
      const std::partial_ordering expected = Exact(a) <=> Exact(b);
      EXPECT_EQ(CompareNumbers(a, b), expected) << a.dump() << " against " << b.dump();
      EXPECT_EQ(JsonEqual(a, b), expected == 0) << a.dump() << " against " << b.dump();
    }
  }
}

TEST(NumberOrderTest, EqualityWalksArraysAndObjects) {
  const json minus_one = json::parse(R"({"a": [-1, {"b": 9007199254740993}]})");
  EXPECT_TRUE(JsonEqual(minus_one, json::parse(R"({"a": [-1.0, {"b": 9007199254740993}]})")));
  // Converting -1 to unsigned gives 18446744073709551615, so equality by conversion would wrongly
  // accept this pair; the next line does the same for 2^53 + 1, which rounds to 2^53 as a double.
  EXPECT_FALSE(JsonEqual(minus_one, json::parse(R"({"a": [18446744073709551615, {"b": 9007199254740993}]})")));
  EXPECT_FALSE(JsonEqual(minus_one, json::parse(R"({"a": [-1, {"b": 9007199254740992.0}]})")));
  EXPECT_FALSE(JsonEqual(minus_one, json::parse(R"({"a": [-1, {"c": 9007199254740993}]})")));
  EXPECT_FALSE(JsonEqual(minus_one, json::parse(R"({"a": [-1]})")));
  EXPECT_FALSE(JsonEqual(json("1"), json(1)));
  EXPECT_FALSE(JsonEqual(json(true), json(1)));
  EXPECT_TRUE(JsonEqual(json(nullptr), json(nullptr)));
}

}  // namespace
}  // namespace zelvor::filter
