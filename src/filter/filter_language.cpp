/*
 * Turns filter text into a checked JSON tree and reads field paths back out of such a tree.
 * Parsing runs in a fixed order: text to value, early return for the forms meaning no filter,
 * rewriting in place, then the top-level check. Rewriting is mutually recursive, since logical
 * operands and field conditions both lead back into NormalizeFilters. The only state shared
 * between calls is the two constant operator sets.
 */
#include "filter/filter_language.h"

#include <stdexcept>
#include <unordered_set>

#include "core/logger.h"
#include "filter/json_text.h"
#include "filter/log_and_throw.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

bool IsOperatorKey(const std::string& key) { return !key.empty() && key.front() == '$'; }

const std::unordered_set<std::string>& LogicalOperators() {
  static const std::unordered_set<std::string> kLogical = {"$and", "$or", "$nor", "$not"};
  return kLogical;
}

// One operator key is enough: {"$gt": 1, "x": 2} counts as a condition, and its "x" is then
// normalised as a field entry.
bool HasOperatorKey(const json& condition) {
  for (const auto& entry : condition.items()) {
    if (IsOperatorKey(entry.key())) return true;
  }
  return false;
}

// Array elements that are not objects stay untouched, nested arrays included, so {"$and": [5]}
// comes through unchanged.
void NormalizeLogicalOperand(json& operand) {
  if (operand.is_object()) {
    NormalizeFilters(operand);
  } else if (operand.is_array()) {
    for (json& element : operand) {
      if (element.is_object()) NormalizeFilters(element);
    }
  }
}

// The value 5 becomes {"$eq": 5}, and {} becomes {"$eq": {}}, which RequireField then refuses at
// the top level. A condition already in normal form is not wrapped again.
void NormalizeFieldCondition(json& condition) {
  if (condition.is_object() && HasOperatorKey(condition)) {
    NormalizeFilters(condition);
  } else {
    // An object without operators is compared as a whole, so its keys are kept as they are.
    condition = json{{"$eq", std::move(condition)}};
  }
}

[[noreturn]] void Refuse(const std::string& message) { LogAndThrow<std::invalid_argument>(LogLevel::ERROR, message); }

void RequireField(const std::string& field, const json& condition) {
  if (!condition.is_object()) Refuse("The field condition must be a JSON object.");
  // A range such as {"$gt": 1, "$lt": 5} on one field stops here. The size check also guarantees
  // that begin() below points at an entry.
  if (condition.size() != 1) {
    Refuse("A single field can only have one condition. Found multiple conditions for field: " + field);
  }
  const auto entry = condition.begin();
  const std::string& op = entry.key();
  if (FilterOperators().count(op) == 0) Refuse("Unsupported operator: " + op + " for field: " + field);
  const json& operand = entry.value();
  // An empty array is not refused, so {"$in": []} passes.
  if (operand.is_null() || (operand.is_object() && operand.empty())) {
    Refuse("Invalid query: Operator `" + op + "` cannot have an empty object or null as a value.");
  }
  if (!MembershipOperandIsValid(op, operand)) Refuse(kMembershipNeedsArray);
}

}  // namespace

bool MembershipOperandIsValid(const std::string& op, const json& operand) {
  return operand.is_array() || (op != "$in" && op != "$nin");
}

const std::set<std::string>& FilterOperators() {
  static const std::set<std::string> kOperators = {"$eq", "$ne",    "$gt", "$gte", "$lt",  "$lte",
                                                   "$exists", "$regex", "$in", "$nin", "$type"};
  return kOperators;
}

json ParseFilters(const std::string& text) {
  if (text.empty()) return json::object();
  json filter;
  try {
    filter = ParseJsonText(text);  // strict: one value, whole text, no comments
  } catch (const json::parse_error& e) {
    throw std::invalid_argument(std::string("Invalid JSON format for filters: ") + e.what());
  } catch (const NestingTooDeep& e) {
    Refuse(std::string("The filters argument is ") + e.what() + ".");
  }
  // Must precede validation, which would refuse all three of these values. A scalar such as 5 goes
  // on and is refused there as not being an object.
  if (filter.is_null() || (filter.is_object() && filter.empty()) || (filter.is_array() && filter.empty())) {
    return filter;
  }
  // Validation relies on this step: without it {"a": 5} would fail in RequireField, whose
  // condition must be an object.
  NormalizeFilters(filter);
  ValidateFilters(filter);
  return filter;
}

void NormalizeFilters(json& filter) {
  if (!filter.is_object()) return;
  // Only values are replaced, never keys, so the iteration stays valid while entries are
  // rewritten.
  for (auto& entry : filter.items()) {
    const std::string& key = entry.key();
    if (!IsOperatorKey(key)) {
      NormalizeFieldCondition(entry.value());
    } else if (LogicalOperators().count(key) != 0) {
      NormalizeLogicalOperand(entry.value());
    }
  }
}

void ValidateFilters(const json& filter) {
  if (!filter.is_object()) Refuse("The filters argument must be a JSON object.");
  if (filter.size() != 1) Refuse("The filters argument must contain exactly one top-level filter.");
  const auto entry = filter.begin();
  if (!IsOperatorKey(entry.key())) {
    RequireField(entry.key(), entry.value());
  } else if (LogicalOperators().count(entry.key()) == 0) {
    Refuse("The top-level filter must be one of: $and, $or, $nor, $not.");
  }
}

std::vector<std::string> CollectFilterFields(const json& filter) {
  std::set<std::string> paths;
  CollectFilterFieldPaths(filter, paths, "");
  return {paths.begin(), paths.end()};
}

// For {"a": {"$exists": true, "b": {"$eq": 5}}} the walk adds "a", skips "$exists", then adds
// "a.b". Logical operands keep the current prefix, as "$and" and "$or" are not part of a path.
void CollectFilterFieldPaths(const json& filter, std::set<std::string>& out, const std::string& prefix) {
  if (filter.is_array()) {
    for (const json& element : filter) CollectFilterFieldPaths(element, out, prefix);
    return;
  }
  if (!filter.is_object()) return;
  for (const auto& entry : filter.items()) {
    const std::string& key = entry.key();
    if (key == "$and" || key == "$or") {
      // Items of a logical operand: array elements, object member values, a scalar itself,
      // nothing for null; iterating a json value yields exactly these.
      for (const json& item : entry.value()) CollectFilterFieldPaths(item, out, prefix);
    } else if (!IsOperatorKey(key)) {
      const std::string path = prefix.empty() ? key : prefix + "." + key;
      out.insert(path);
      CollectFilterFieldPaths(entry.value(), out, path);
    }
  }
}

}  // namespace zelvor::filter
