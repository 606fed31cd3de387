#include "filter/number_order.h"

#include <cmath>
#include <cstdint>

namespace zelvor::filter {
namespace {

using nlohmann::json;

// Holds every signed and every unsigned 64-bit integer.
using WideInteger = __int128;

WideInteger IntegerOf(const json& number) {
  return number.is_number_unsigned() ? WideInteger{number.get<uint64_t>()} : WideInteger{number.get<int64_t>()};
}

std::partial_ordering Order(WideInteger a, WideInteger b) {
  if (a < b) return std::partial_ordering::less;
  return a > b ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

// `real` against `integer`, exactly: by the whole part of `real` first, then by its fraction.
std::partial_ordering CompareRealWithInteger(double real, WideInteger integer) {
  constexpr double kTwoTo64 = 18446744073709551616.0;  // every 64-bit integer lies strictly inside +-2^64
  if (std::isnan(real)) return std::partial_ordering::unordered;
  if (real >= kTwoTo64) return std::partial_ordering::greater;
  if (real <= -kTwoTo64) return std::partial_ordering::less;
  const double whole = std::floor(real);  // exact, and within the wide integer's range
  const std::partial_ordering by_whole = Order(static_cast<WideInteger>(whole), integer);
  if (by_whole != 0) return by_whole;
  return real > whole ? std::partial_ordering::greater : std::partial_ordering::equivalent;
}

}  // namespace

std::partial_ordering CompareNumbers(const json& a, const json& b) {
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() <=> b.get<double>();
  if (a.is_number_float()) return CompareRealWithInteger(a.get<double>(), IntegerOf(b));
  if (b.is_number_float()) return 0 <=> CompareRealWithInteger(b.get<double>(), IntegerOf(a));
  return Order(IntegerOf(a), IntegerOf(b));
}

bool JsonEqual(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) return CompareNumbers(a, b) == 0;
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!JsonEqual(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both iterate their keys in ascending byte order.
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
      if (x.key() != y.key() || !JsonEqual(x.value(), y.value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace zelvor::filter
