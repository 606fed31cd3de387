#include "filter/summary_walk.h"

#include <algorithm>
#include <stdexcept>

#include "core/logger.h"
#include "filter/json_text.h"
#include "filter/log_and_throw.h"
#include "filter/value_hash.h"

namespace zelvor::filter {
namespace {

using nlohmann::json;

void WidenRange(CentroidFieldSummary& record, double number) {
  record.min = std::min(record.min, number);
  record.max = std::max(record.max, number);
}

void SetNoNumberRange(CentroidFieldSummary& record) {
  record.min = -kSummaryBound;
  record.max = kSummaryBound;
}

CentroidFieldSummary RecordOf(const json& value, uint32_t centroid_id) {
  CentroidFieldSummary record;
  record.centroid_id = centroid_id;
  if (value.is_number()) {
    WidenRange(record, value.get<double>());
  } else if (value.is_string()) {
    SetNoNumberRange(record);
    record.string_or_boolean = true;
    record.value_hashes.push_back(ValueHash(value.get_ref<const std::string&>()));
  } else if (value.is_boolean()) {
    SetNoNumberRange(record);
    record.string_or_boolean = true;
    record.value_hashes.push_back(BooleanHash(value.get<bool>()));
  } else if (value.is_array()) {
    record.value_hashes.push_back(ValueHash(value.dump()));
    for (const json& element : value) {
      if (element.is_number()) WidenRange(record, element.get<double>());
      if (element.is_string()) record.value_hashes.push_back(ValueHash(element.get_ref<const std::string&>()));
      if (element.is_boolean()) record.value_hashes.push_back(BooleanHash(element.get<bool>()));
    }
  }
  return record;
}

// `prefix` is nullptr at the document's root: an empty prefix is the path of a member whose
// name is empty, and its members' paths start with ".".
void Walk(const json& document, FieldPathSet& keys, uint32_t centroid_id, SummaryRecords& records,
          const std::string* prefix) {
  try {
    if (document.is_array()) {
      for (const json& element : document) Walk(element, keys, centroid_id, records, prefix);
      return;
    }
    if (!document.is_object()) return;
    for (const auto& member : document.items()) {
      const std::string path = prefix == nullptr ? member.key() : *prefix + "." + member.key();
      keys.insert(path);
      records[path].push_back(RecordOf(member.value(), centroid_id));
      Walk(member.value(), keys, centroid_id, records, &path);
    }
  } catch (const std::exception& e) {
    LogAndThrow<std::runtime_error>(LogLevel::CRITICAL,
                                    std::string("Error while retrieving keys and metadata centroid map: ") + e.what());
  }
}

}  // namespace

void RetrieveKeysAndMetadataCentroidMap(const json& document, FieldPathSet& keys, const uint32_t& centroid_id,
                                        SummaryRecords& records, const std::string& prefix) {
  try {
    RequireNestingWithinLimit(document);
  } catch (const NestingTooDeep& e) {
    LogAndThrow<std::runtime_error>(
        LogLevel::CRITICAL, std::string("Error while retrieving keys and metadata centroid map: Metadata document is ") +
                                e.what() + ".");
  }
  Walk(document, keys, centroid_id, records, prefix.empty() ? nullptr : &prefix);
}

}  // namespace zelvor::filter
