// Exact filter evaluation over metadata documents (post-filtering of retrieved candidates).
//
// Field values: a path resolves through nested objects only (never through arrays); a missing
// member, a non-object on the way, a non-object document, or a member holding null all make
// the field absent. Absent fields never reach an operator; they are judged by
// AbsentFieldSatisfies. Numbers compare by exact value across kinds, in equality as in order
// (number_order.h).
//
// Thread safety: every function is re-entrant; documents and filters are read-only inputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/filter_inputs.h"

namespace zelvor::filter {

// One document per text, in order; the empty text reads as an empty object. A text that is not
// exactly one JSON value (a NUL byte included) is logged at CRITICAL and thrown as
// std::invalid_argument "Invalid JSON string provided: " + the parser's message (a number too
// large for a double throws the JSON library's out_of_range 406, unlogged); so is a document
// nested deeper than kMaxJsonNesting, with its own text. Stops at the first bad text.
[[nodiscard]] FilterInputs ParseMetadataStrings(const std::vector<std::string>& texts);

// Positions (strictly ascending) of the documents of `inputs` that match `filter`, a filter in
// normal form. With `validate` set, ValidateFilters runs first and its exception passes through.
// Each "$regex" pattern is compiled once for the whole call. Either the complete list or an
// exception; nothing is modified.
[[nodiscard]] std::vector<uint32_t> FilterDocuments(const FilterInputs& inputs, const nlohmann::json& filter,
                                                    bool validate);

// Whether one document satisfies a filter in normal form. Entries are taken in ascending key
// order and combined by conjunction; null and [] have no entries and match everything; any other
// non-object filter throws the JSON library's invalid_iterator 207.
[[nodiscard]] bool MatchesFilter(const nlohmann::json& filter, const nlohmann::json& document);

// Applies one field operator to a present, non-null field value. Unknown operators, unknown
// "$type" names, bad patterns and "$in"/"$nin" operands that are not arrays are logged at
// CRITICAL and thrown as std::invalid_argument;
// operands of the wrong JSON type throw the JSON library's type_error 302.
[[nodiscard]] bool EvaluateFieldOperator(const std::string& op, const nlohmann::json& value,
                                         const nlohmann::json& operand);

// How a condition (an object of operators, combined by conjunction) judges a field that is
// absent: it holds when every operator is "$nin" (whatever its operand) or "$exists" with false,
// and fails otherwise, and for the empty condition. The centroid pre-filter applies the same
// rule to a centroid without a summary for the field.
[[nodiscard]] bool AbsentFieldSatisfies(const nlohmann::json& condition);

}  // namespace zelvor::filter
