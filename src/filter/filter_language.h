// The metadata filter language: parsing filter text into normal form, checking its top level,
// and listing the field paths it names.
//
// A filter is a JSON object (nlohmann::json's default object type: keys iterate in ascending
// byte order, and every walk here relies on that order). Its entries are
//   - logical entries: "$and", "$or", "$nor" with an array of filters, "$not" with one filter;
//   - field entries: any key not starting with '$' (the empty key included), a path of member
//     names joined by '.', mapped to a condition: an object of field operators and operands.
// In normal form every field entry maps to an object holding at least one '$' key; a field
// mapped to anything else is an implicit equality, {"f": v} -> {"f": {"$eq": v}}.
//
// Thread safety: every function is re-entrant; the operator sets are immutable constants.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelvor::filter {

// The eleven field operators, ascending: "$eq", "$exists", "$gt", "$gte", "$in", "$lt",
// "$lte", "$ne", "$nin", "$regex", "$type".
const std::set<std::string>& FilterOperators();

// The empty text gives an empty object. Otherwise the text must be exactly one JSON value
// (no comments, no NUL byte); a parse error throws std::invalid_argument "Invalid JSON format for
// filters: " + the parser's message, unlogged (a number too large for a double throws the JSON
// library's out_of_range 406 instead). A filter nested deeper than kMaxJsonNesting is logged at
// ERROR and refused with std::invalid_argument before anything recurses into it. Null, {} and []
// come back as they are: callers read them as "no filter". Anything else is normalised,
// validated (exceptions pass through) and returned.
[[nodiscard]] nlohmann::json ParseFilters(const std::string& text);

// Rewrites `filter` into normal form in place; a non-object is left as it is. Recurses into the
// operands of "$and", "$or", "$nor" and "$not" (object operands and the object elements of array
// operands) and into field condition objects, whose plain keys are field entries in their turn.
// The operand of a field operator is a value to compare with, never rewritten: in
// {"o": {"$eq": {"x": 1}}} the object {"x": 1} stays as it is. Never fails.
void NormalizeFilters(nlohmann::json& filter);

// Checks the top level of a normalised filter: an object with exactly one entry, which is a
// logical entry (its operand is not examined) or a field with a single known operator whose
// operand is neither null nor {} (and is an array for "$in" and "$nin"). Failures are logged at ERROR and thrown as
// std::invalid_argument with the same text. Conditions below logical entries are not checked;
// the evaluators judge them when they reach them.
void ValidateFilters(const nlohmann::json& filter);

// "$in" and "$nin" take an array of items. Both evaluators and validation refuse any other
// operand with this text, so a query behaves alike whichever evaluator judges it.
inline constexpr const char* kMembershipNeedsArray = "$in/$nin requires an array";

// False for an "$in" or "$nin" operand that is not an array; true for every other operator.
[[nodiscard]] bool MembershipOperandIsValid(const std::string& op, const nlohmann::json& operand);

// The field paths the filter names, each once, ascending. Paths below "$nor" and "$not" (and
// below any field operator) are not collected.
[[nodiscard]] std::vector<std::string> CollectFilterFields(const nlohmann::json& filter);

// The recursive step of CollectFilterFields: adds the paths under `filter`, each prefixed by
// `prefix` + "." unless the prefix is empty.
void CollectFilterFieldPaths(const nlohmann::json& filter, std::set<std::string>& out, const std::string& prefix);

}  // namespace zelvor::filter
