#include "filter/centroid_prefilter.h"

#include <algorithm>
#include <limits>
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

// Whether some number the summary's range stands for may equal `number` under the JSON
// library's equality. That equality compares a signed with an unsigned integer after casting the
// unsigned one to signed, so -1 equals 18446744073709551615: such pairs are checked too.
bool NumberMayEqual(const CentroidFieldSummary& summary, const json& number) {
  if (InRange(summary, number.get<double>())) return true;
  if (number.is_number_integer() && !number.is_number_unsigned() && number.get<int64_t>() < 0) {
    return InRange(summary, static_cast<double>(static_cast<uint64_t>(number.get<int64_t>())));
  }
  constexpr auto kMaxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (number.is_number_unsigned() && number.get<uint64_t>() > kMaxSigned) {
    return InRange(summary, static_cast<double>(static_cast<int64_t>(number.get<uint64_t>())));
  }
  return false;
}

bool HashMayBePresent(const CentroidFieldSummary& summary, const json& value) {
  const uint32_t hash =
      value.is_boolean() ? BooleanHash(value.get<bool>()) : ValueHash(value.get_ref<const std::string&>());
  return std::find(summary.value_hashes.begin(), summary.value_hashes.end(), hash) != summary.value_hashes.end();
}

// Whether an item of the centroid may hold a value equal to `operand`.
bool MayEqual(const CentroidFieldSummary& summary, const json& operand) {
  if (operand.is_number()) return NumberMayEqual(summary, operand);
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
  if (op == "$gt") return x < summary.max;
  if (op == "$gte") return x <= summary.max;
  if (op == "$lt") return summary.min < x;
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
    } else if (key == "$nor" || key == "$not") {
      holds = true;
    } else {
      holds = FieldMayMatch(inputs, key, operand, centroid_id);
    }
    if (!holds) return false;
  }
  return true;
}

}  // namespace zelvor::filter

