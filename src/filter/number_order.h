// Numbers of filters and metadata compared by their exact values, whatever their JSON kinds.
//
// The JSON library compares a signed with an unsigned integer after casting the unsigned one to
// signed (so -1 equals 18446744073709551615) and an integer with a double after rounding the
// integer (so 9007199254740993 equals 9007199254740992.0), and reading both sides as doubles
// makes 64-bit neighbours such as nanosecond timestamps or large ids compare equal. Filters
// compare the values themselves instead.
//
// Thread safety: re-entrant.
#pragma once

#include <compare>

#include <nlohmann/json.hpp>

namespace zelvor::filter {

// The order of two JSON numbers (signed, unsigned or floating-point) by exact value.
[[nodiscard]] std::partial_ordering CompareNumbers(const nlohmann::json& a, const nlohmann::json& b);

// JSON equality with numbers equal by exact value: arrays element by element in order, objects
// member by member, values of different non-numeric types never equal, other values as the JSON
// library compares them.
[[nodiscard]] bool JsonEqual(const nlohmann::json& a, const nlohmann::json& b);

}  // namespace zelvor::filter
