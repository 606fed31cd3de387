/*
 * Decides which metadata documents satisfy a filter by walking the filter and reading the document
 * at each field path. Matches handles the logical keys by recursion; any other key goes to
 * FieldMatches, which resolves the path and puts each operator through Evaluate. A path that
 * resolves to nothing skips Evaluate and is judged by AbsentFieldSatisfies. The only state shared
 * along the walk is a RegexCache, created by each public matching call and dropped when it
 * returns.
 */
#include "filter/filter_evaluation.h"

#include <algorithm>
#include <compare>
#include <stdexcept>
#include <string_view>

#include "core/logger.h"
#include "filter/filter_language.h"
#include "filter/json_text.h"
#include "filter/log_and_throw.h"
#include "filter/number_order.h"
#include "filter/regex_search.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

// The value at `path` ("a.b.c": member c of member b of member a), or nullptr when absent.
const json* ResolveField(const json& document, const std::string& path) {
  // For "a.b" the first round looks up "a" and moves begin to 2, the second looks up "b", finds no
  // further dot and returns. A member whose own name contains a dot is therefore unreachable.
  const json* current = &document;
  size_t begin = 0;
  while (true) {
    if (!current->is_object()) return nullptr;
    const size_t dot = path.find('.', begin);
    const std::string name = path.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    const auto member = current->find(name);
    if (member == current->end()) return nullptr;
    current = &*member;
    // Null needs a test only on the last member; a null on the way fails is_object in the next
    // round.
    if (dot == std::string::npos) return current->is_null() ? nullptr : current;
    begin = dot + 1;
  }
}

// Items of an "$in" or "$nin" operand: its elements.
bool EqualsSomeItem(const json& value, const json& operand) {
  // An empty operand gives false, so "$in" [] holds for no value and "$nin" [] for every present
  // one.
  for (const json& item : operand) {
    if (JsonEqual(value, item)) return true;
  }
  return false;
}

// Compares elements, not the array as a whole: [1, 2] does not equal the operand [1, 2], but [[1,
// 2]] does.
bool ArrayHasElementEqualTo(const json& array, const json& operand) {
  for (const json& element : array) {
    if (JsonEqual(element, operand)) return true;
  }
  return false;
}

bool ArrayHasElementIn(const json& array, const json& operand) {
  for (const json& element : array) {
    if (EqualsSomeItem(element, operand)) return true;
  }
  return false;
}

// The last return serves "$lte", so callers must pass one of the four comparison operators. An
// unordered result fails all four.
bool Satisfies(std::string_view op, std::partial_ordering order) {
  if (op == "$gt") return order > 0;
  if (op == "$gte") return order >= 0;
  if (op == "$lt") return order < 0;
  return order <= 0;
}

// "$gt", "$gte", "$lt", "$lte": numbers only, never strings; an array needs one numeric element.
bool EvaluateComparison(std::string_view op, const json& value, const json& operand) {
  if (!operand.is_number()) return false;
  const auto holds = [&](const json& x) { return x.is_number() && Satisfies(op, CompareNumbers(x, operand)); };
  if (!value.is_array()) return holds(value);
  return std::any_of(value.begin(), value.end(), holds);
}

bool EvaluateType(const json& value, const json& operand) {
  const std::string name = operand.get<std::string>();
  if (name == "string") return value.is_string();
  if (name == "number") return value.is_number();
  if (name == "boolean") return value.is_boolean();
  if (name == "array") return value.is_array();
  if (name == "object") return value.is_object();
  // Reached only when a present value is evaluated, so a bad name goes unreported if no document
  // gets this far.
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, "Unsupported type in $type operator: " + name);
}

bool EvaluateRegex(const json& value, const json& operand, RegexCache& regexes) {
  // The pattern is compiled (and a bad one reported) whatever the value holds.
  const CompiledPattern& pattern = regexes.Compile(operand.get<std::string>());
  // Elements of an array are not searched here, unlike in the equality and comparison operators.
  return value.is_string() && pattern.FoundIn(value.get_ref<const std::string&>());
}

bool Evaluate(const std::string& op, const json& value, const json& operand, RegexCache& regexes) {
  // Must precede the dispatch: the library iterates a scalar as a single element, so "$in" 5 would
  // otherwise act like "$in" [5].
  if (!MembershipOperandIsValid(op, operand)) {
    LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, kMembershipNeedsArray);
  }
  const bool is_array = value.is_array();
  if (op == "$eq") return is_array ? ArrayHasElementEqualTo(value, operand) : JsonEqual(value, operand);
  // The negation covers the whole array: [1, 2] fails "$ne" 2, and an empty array passes.
  if (op == "$ne") return is_array ? !ArrayHasElementEqualTo(value, operand) : !JsonEqual(value, operand);
  if (op == "$gt" || op == "$gte" || op == "$lt" || op == "$lte") return EvaluateComparison(op, value, operand);
  // The value is already known to be present, so the operand itself is the answer.
  if (op == "$exists") return operand.get<bool>();
  if (op == "$regex") return EvaluateRegex(value, operand, regexes);
  if (op == "$in") return is_array ? ArrayHasElementIn(value, operand) : EqualsSomeItem(value, operand);
  if (op == "$nin") return is_array ? !ArrayHasElementIn(value, operand) : !EqualsSomeItem(value, operand);
  if (op == "$type") return EvaluateType(value, operand);
  LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, "Unsupported operator: " + op);
}

bool FieldMatches(const std::string& path, const json& condition, const json& document, RegexCache& regexes) {
  // Conditions are objects in normal form; anything else cannot hold (as in the pre-filter).
  if (!condition.is_object()) return false;
  const json* value = ResolveField(document, path);
  if (value == nullptr) return AbsentFieldSatisfies(condition);
  // Each operator searches an array on its own, so different elements may satisfy them: [1, 9]
  // passes {"$gt": 5, "$lt": 3}. An empty condition holds here, but fails for an absent field.
  for (const auto& entry : condition.items()) {
    if (!Evaluate(entry.key(), *value, entry.value(), regexes)) return false;
  }
  return true;
}

bool Matches(const json& filter, const json& document, RegexCache& regexes) {
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();  // invalid_iterator 207 for a non-object filter
    const json& operand = it.value();
    bool holds = true;
    if (key == "$and") {
      for (const json& item : operand) {
        if (!Matches(item, document, regexes)) {
          holds = false;
          break;
        }
      }
    } else if (key == "$or") {
      // Starts false so that an empty "$or" fails, whereas an empty "$and" or "$nor" holds.
      holds = false;
      for (const json& item : operand) {
        if (Matches(item, document, regexes)) {
          holds = true;
          break;
        }
      }
    } else if (key == "$nor") {
      for (const json& item : operand) {
        if (Matches(item, document, regexes)) {
          holds = false;
          break;
        }
      }
    } else if (key == "$not") {
      // The operand is one filter, not a list. Negation also accepts documents lacking the field:
      // {"$not": {"f": {"$eq": 1}}} matches {}.
      holds = !Matches(operand, document, regexes);
    } else {
      holds = FieldMatches(key, operand, document, regexes);
    }
    // Stopping here means later entries are not evaluated, so their errors do not surface for this
    // document.
    if (!holds) return false;
  }
  return true;
}

}  // namespace

FilterInputs ParseMetadataStrings(const std::vector<std::string>& texts) {
  FilterInputs inputs;
  inputs.documents.reserve(texts.size());
  for (const std::string& text : texts) {
    if (text.empty()) {
      // The strict parser would reject an empty text; adding an object keeps document positions
      // aligned with the texts.
      inputs.documents.emplace_back(json::object());
      continue;
    }
    try {
      inputs.documents.push_back(ParseJsonText(text));  // strict: one value, whole text, no comments
    } catch (const json::parse_error& e) {
      LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, std::string("Invalid JSON string provided: ") + e.what());
    } catch (const NestingTooDeep& e) {
      LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, std::string("Metadata text is ") + e.what() + ".");
    }
  }
  return inputs;
}

std::vector<uint32_t> FilterDocuments(const FilterInputs& inputs, const json& filter, bool validate) {
  if (validate) ValidateFilters(filter);
  RegexCache regexes;
  std::vector<uint32_t> matching;
  for (size_t i = 0; i < inputs.documents.size(); ++i) {
    if (Matches(filter, inputs.documents[i], regexes)) matching.push_back(static_cast<uint32_t>(i));
  }
  return matching;
}

bool MatchesFilter(const json& filter, const json& document) {
  RegexCache regexes;
  return Matches(filter, document, regexes);
}

bool EvaluateFieldOperator(const std::string& op, const json& value, const json& operand) {
  RegexCache regexes;
  return Evaluate(op, value, operand, regexes);
}

bool AbsentFieldSatisfies(const json& condition) {
  // Without this test the loop would accept an empty condition vacuously.
  if (condition.empty()) return false;
  for (const auto& entry : condition.items()) {
    // Comparing with json(false) instead of converting makes a non-boolean "$exists" operand fail
    // rather than throw. "$ne" is not accepted, so {"$ne": 1} fails on an absent field while
    // {"$nin": [1]} holds.
    const bool holds = entry.key() == "$nin" || (entry.key() == "$exists" && entry.value() == json(false));
    if (!holds) return false;
  }
  return true;
}

}  // namespace zelvor::filter
