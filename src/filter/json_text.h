// Filter and metadata texts as JSON values, with the two guards every reader of them needs.
//
// A NUL byte: the JSON library's lexer takes a NUL between tokens for the end of the input, so
// `{"a": 1}` followed by a NUL and anything at all would read as {"a": 1}. A raw NUL is never
// valid JSON text, so it is refused as a parse error.
//
// Nesting: filters and documents are walked recursively (normalisation, evaluation, the
// summary walk) and the JSON library itself copies, compares and prints values recursively, so
// a value nested tens of thousands of levels deep overflows the stack. Values nested deeper than
// kMaxJsonNesting levels of arrays and objects are refused before anything recurses into them.
//
// Thread safety: re-entrant.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvor::filter {

// Levels of arrays and objects: {"a": [1]} is nested 2 levels deep, a scalar 0. A filter of a
// few logical operators uses about a dozen.
inline constexpr size_t kMaxJsonNesting = 256;

// A value nested deeper than kMaxJsonNesting.
class NestingTooDeep : public std::invalid_argument {
 public:
  NestingTooDeep();
};

// Parses `text`, which must be exactly one JSON value (no comments). Throws the JSON library's
// parse_error (also for a NUL byte anywhere in the text) or out_of_range 406 for a number beyond
// double range, and NestingTooDeep before a too-deep value is built.
[[nodiscard]] nlohmann::json ParseJsonText(const std::string& text);

// Throws NestingTooDeep when `value` is nested deeper than kMaxJsonNesting. Uses no recursion,
// so any value can be checked.
void RequireNestingWithinLimit(const nlohmann::json& value);

}  // namespace zelvor::filter
