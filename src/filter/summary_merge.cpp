#include "filter/summary_merge.h"

#include <algorithm>
#include <stdexcept>

#include "core/logger.h"
#include "filter/log_and_throw.h"
#include "filter/summary_format.h"

namespace zelvor::filter {
namespace {

CentroidSummaries StoredSummaries(const std::vector<uint8_t>& buffer, const std::string& path) {
  if (buffer.empty()) return {};
  try {
    return DecodeFieldSummaryBuffer(ReadFieldSummaryList(buffer, path));
  } catch (const std::runtime_error& e) {
    LogAndThrow<std::runtime_error>(LogLevel::CRITICAL, e.what());
  }
}

bool Covers(const CentroidSummaries& existing, const CentroidFieldSummary& record) {
  const auto found = existing.find(record.centroid_id);
  if (found == existing.end()) return false;
  const CentroidFieldSummary& summary = found->second;
  if (!HasEmptyRange(record) && (record.min < summary.min || record.max > summary.max)) return false;
  // Stored hashes are ascending and distinct.
  return std::all_of(record.value_hashes.begin(), record.value_hashes.end(), [&](uint32_t hash) {
    return std::binary_search(summary.value_hashes.begin(), summary.value_hashes.end(), hash);
  });
}

CentroidSummaries Merge(CentroidSummaries summaries, const std::vector<CentroidFieldSummary>& records) {
  for (const CentroidFieldSummary& record : records) {
    auto [it, inserted] = summaries.try_emplace(record.centroid_id);
    CentroidFieldSummary& summary = it->second;
    if (inserted) summary.centroid_id = record.centroid_id;
    if (!record.string_or_boolean) {
      summary.min = std::min(summary.min, record.min);
      summary.max = std::max(summary.max, record.max);
    }
    summary.value_hashes.insert(summary.value_hashes.end(), record.value_hashes.begin(), record.value_hashes.end());
  }
  // Sorting once per summary instead of once per record keeps a large upsert linear-logarithmic.
  for (auto& [centroid_id, summary] : summaries) {
    std::sort(summary.value_hashes.begin(), summary.value_hashes.end());
    summary.value_hashes.erase(std::unique(summary.value_hashes.begin(), summary.value_hashes.end()),
                               summary.value_hashes.end());
  }
  return summaries;
}

}  // namespace

std::vector<std::vector<uint8_t>> SerializeMetadataCentroidMaps(const std::vector<std::string>& names,
                                                                const std::vector<std::vector<uint8_t>>& stored,
                                                                const SummaryRecords& records) {
  if (names.size() != stored.size()) {
    throw std::invalid_argument("SerializeMetadataCentroidMaps: expected one stored buffer per field path, got " +
                                std::to_string(stored.size()) + " buffers for " + std::to_string(names.size()) +
                                " paths");
  }
  static const std::vector<CentroidFieldSummary> kNoRecords;
  std::vector<std::vector<uint8_t>> output;
  output.reserve(names.size());
  for (size_t j = 0; j < names.size(); ++j) {
    CentroidSummaries existing = StoredSummaries(stored[j], names[j]);
    const auto found = records.find(names[j]);
    const std::vector<CentroidFieldSummary>& recs = found == records.end() ? kNoRecords : found->second;
    const bool covered = !recs.empty() && !existing.empty() &&
                         std::all_of(recs.begin(), recs.end(), [&](const auto& r) { return Covers(existing, r); });
    if (covered) {
      output.push_back(stored[j]);
    } else {
      output.push_back(SerializeFieldSummaries(Merge(std::move(existing), recs)));
    }
  }
  return output;
}

}  // namespace zelvor::filter
