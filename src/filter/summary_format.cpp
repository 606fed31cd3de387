#include "filter/summary_format.h"

#include <iostream>
#include <stdexcept>

#include "core/logger.h"
#include "filter/log_and_throw.h"

namespace zelvor::filter {

std::vector<uint8_t> SerializeFieldSummaries(const CentroidSummaries& summaries) {
  flatbuffers::FlatBufferBuilder builder(1024);
  builder.DedupVtables(true);
  builder.ForceDefaults(false);
  std::vector<flatbuffers::Offset<stored::CentroidFieldSummary>> tables;
  tables.reserve(summaries.size());
  for (const auto& [centroid_id, summary] : summaries) {
    const auto hashes = builder.CreateVector(summary.value_hashes);
    stored::CentroidFieldSummaryBuilder table(builder);
    table.add_max(summary.max);
    table.add_min(summary.min);
    table.add_value_hashes(hashes);
    table.add_centroid_id(centroid_id);
    tables.push_back(table.Finish());
  }
  const auto list = builder.CreateVector(tables);
  stored::FieldSummaryListBuilder root(builder);
  root.add_summaries(list);
  builder.Finish(root.Finish());
  const uint8_t* bytes = builder.GetBufferPointer();
  return {bytes, bytes + builder.GetSize()};
}

const stored::FieldSummaryList& ReadFieldSummaryList(const std::vector<uint8_t>& buffer, const std::string& path) {
  // Stored buffers are authenticated by the store layer, but a truncated or foreign one must
  // fail here rather than be read out of bounds. Every table takes at least 4 bytes, so a
  // well-formed buffer never holds more than size / 4 tables.
  bool well_formed = buffer.size() < FLATBUFFERS_MAX_BUFFER_SIZE;
  if (well_formed) {
    flatbuffers::Verifier::Options options;
    options.max_tables = static_cast<flatbuffers::uoffset_t>(buffer.size() / 4 + 1);
    flatbuffers::Verifier verifier(buffer.data(), buffer.size(), options);
    well_formed = stored::VerifyFieldSummaryListBuffer(verifier);
  }
  if (!well_formed) {
    throw std::runtime_error("Metadata summary buffer for field '" + path + "' is malformed (" +
                             std::to_string(buffer.size()) + " bytes)");
  }
  return *stored::GetFieldSummaryList(buffer.data());
}

CentroidSummaries DecodeFieldSummaryBuffer(const stored::FieldSummaryList& root) {
  CentroidSummaries summaries;
  if (root.summaries() == nullptr) return summaries;
  for (const stored::CentroidFieldSummary* table : *root.summaries()) {
    CentroidFieldSummary summary;
    summary.centroid_id = table->centroid_id();
    summary.min = table->min();
    summary.max = table->max();
    if (table->value_hashes() != nullptr) {
      summary.value_hashes.assign(table->value_hashes()->begin(), table->value_hashes()->end());
    }
    summaries.insert_or_assign(summary.centroid_id, std::move(summary));
  }
  return summaries;
}

MetadataCentroidMap DeserializeMetadataCentroidMap(const std::vector<std::string>& names,
                                                   const std::vector<std::vector<uint8_t>>& buffers) {
  if (names.size() != buffers.size()) {
    throw std::invalid_argument("DeserializeMetadataCentroidMap: expected one buffer per field path, got " +
                                std::to_string(buffers.size()) + " buffers for " + std::to_string(names.size()) +
                                " paths");
  }
  MetadataCentroidMap map;
  try {
    for (size_t j = 0; j < names.size(); ++j) {
      if (buffers[j].empty()) {
        const std::string warning = "Warning: Empty metadata buffer for field '" + names[j] + "'.";
        GetLogger().Log(LogLevel::WARNING, warning);
        std::cerr << warning << std::endl;
        continue;
      }
      map.insert_or_assign(names[j], DecodeFieldSummaryBuffer(ReadFieldSummaryList(buffers[j], names[j])));
    }
  } catch (const std::exception& e) {
    LogAndThrow<std::runtime_error>(LogLevel::CRITICAL,
                                    std::string("Error while converting buffer to map of centroid map: ") + e.what());
  }
  return map;
}

}  // namespace zelvor::filter
