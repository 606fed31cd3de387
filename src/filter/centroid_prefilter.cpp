#include "filter/centroid_prefilter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/logger.h"
#include "filter/filter_evaluation.h"
#include "filter/filter_language.h"
#include "filter/log_and_throw.h"
#include "filter/value_hash.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

bool InRange(const CentroidFieldSummary& summary, double x) { return summary.min <= x && x <= summary.max; }

// Doubles below 2^53 in magnitude are the rounding of no number but themselves; at and beyond
// that a double may be a rounded integer (9007199254740993 is summarised as 9007199254740992).
constexpr double kExactDoubleLimit = 9007199254740992.0;

// Whether a number that rounds to `a` may be strictly less than a number that rounds to `b`.
// Rounding keeps order, so a > b rules it out, and a == b does unless the double is inexact.
bool MayBeLess(double a, double b) { return a < b || (a == b && std::fabs(a) >= kExactDoubleLimit); }

bool HashMayBePresent(const CentroidFieldSummary& summary, const json& value) {
  const uint32_t hash =
      value.is_boolean() ? BooleanHash(value.get<bool>()) : ValueHash(value.get_ref<const std::string&>());
  // Stored summaries hold their hashes ascending and distinct. A field of distinct values keeps
  // thousands per centroid, and an "$in" of thousands of items looks each up in every centroid.
  return std::binary_search(summary.value_hashes.begin(), summary.value_hashes.end(), hash);
}

// Whether an item of the centroid may hold a value equal to `operand`.
bool MayEqual(const CentroidFieldSummary& summary, const json& operand) {
  // Equal numbers round to the same double, whatever their kinds.
  if (operand.is_number()) return InRange(summary, operand.get<double>());
  if (operand.is_string() || operand.is_boolean()) return HashMayBePresent(summary, operand);
  return true;  // null, arrays and objects are not summarised
}

bool OperatorMayPass(const std::string& op, const json& operand, const CentroidFieldSummary& summary) {
  if (!MembershipOperandIsValid(op, operand)) {
    LogAndThrow<std::invalid_argument>(LogLevel::CRITICAL, kMembershipNeedsArray);
  }
  if (op == "$eq") return MayEqual(summary, operand);
  if (op == "$in") {
    return std::any_of(operand.begin(), operand.end(), [&](const json& item) { return MayEqual(summary, item); });
  }
  if (!operand.is_number()) return true;
  const double x = operand.get<double>();
  if (op == "$gt") return MayBeLess(x, summary.max);
  if (op == "$gte") return x <= summary.max;
  if (op == "$lt") return MayBeLess(summary.min, x);
  if (op == "$lte") return summary.min <= x;
  return true;  // "$ne", "$nin", "$exists", "$type", "$regex" and unknown keys
}

bool FieldMayMatch(const FilterInputs& inputs, const std::string& path, const json& condition, uint32_t centroid_id) {
  if (!condition.is_object()) return false;
  const auto field = inputs.centroid_map.find(path);
  if (field == inputs.centroid_map.end()) return AbsentFieldSatisfies(condition);
  const auto summary = field->second.find(centroid_id);
  if (summary == field->second.end()) return AbsentFieldSatisfies(condition);
  for (const auto& entry : condition.items()) {
    if (!OperatorMayPass(entry.key(), entry.value(), summary->second)) return false;
  }
  return true;
}

}  // namespace

FilterInputs BuildCentroidSet(const MetadataCentroidMap& map, const std::vector<uint32_t>& centroids) {
  FilterInputs inputs;
  inputs.centroid_map = map;
  inputs.centroids = centroids;
  return inputs;
}

std::vector<uint32_t> PreFilterCentroids(const FilterInputs& inputs, const json& filter, bool validate) {
  if (validate) ValidateFilters(filter);
  std::vector<uint32_t> passing;
  for (const uint32_t centroid_id : inputs.centroids) {
    if (CentroidMayMatch(inputs, filter, centroid_id)) passing.push_back(centroid_id);
  }
  return passing;
}

bool CentroidMayMatch(const FilterInputs& inputs, const json& filter, uint32_t centroid_id) {
  for (auto it = filter.begin(); it != filter.end(); ++it) {
    const std::string& key = it.key();  // invalid_iterator 207 for a non-object filter
    const json& operand = it.value();
    bool holds = true;
    if (key == "$and") {
      holds = std::all_of(operand.begin(), operand.end(),
                          [&](const json& item) { return CentroidMayMatch(inputs, item, centroid_id); });
    } else if (key == "$or") {
      holds = std::any_of(operand.begin(), operand.end(),
                          [&](const json& item) { return CentroidMayMatch(inputs, item, centroid_id); });
    } else if (!key.empty() && key.front() == '$') {
      // Negations, and below "$and" or "$or" a "$" key naming no operator (a field path to
      // the evaluator, whose summaries are never collected), cannot rule a list out.
      holds = true;
    } else {
      holds = FieldMayMatch(inputs, key, operand, centroid_id);
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace zelvor::filter

