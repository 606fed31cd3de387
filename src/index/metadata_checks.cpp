#include "index/metadata_checks.h"

#include <stdexcept>

#include "filter/metadata_filter.h"

namespace zelvor {

bool IsBlankMetadata(const std::string& text) { return text.find_first_not_of(" \t\n\r") == std::string::npos; }

void RequireMetadataPerVector(const std::vector<std::string>& metadata, size_t vector_count, Logger& logger) {
  if (metadata.empty() || metadata.size() == vector_count) return;
  static constexpr const char* kMismatch = "Mismatch between the number of vectors and metadata.";
  logger.Log(LogLevel::ERROR, kMismatch);
  throw std::invalid_argument(kMismatch);
}

void RequireParsableMetadata(const std::vector<std::string>& metadata, Logger& logger) {
  for (size_t i = 0; i < metadata.size(); ++i) {
    const std::string& text = metadata[i];
    if (IsBlankMetadata(text)) continue;
    // The same reader the filters use, so a text the post-filter would refuse (a NUL byte with
    // text after it, nesting too deep for the summary walk) never gets stored.
    std::string reason;
    try {
      (void)filter::ParseJsonText(text);
      continue;
    } catch (const std::exception& error) {
      reason = error.what();
    }
    const std::string message = "Invalid JSON metadata at index " + std::to_string(i) + ": " + reason;
    logger.Log(LogLevel::CRITICAL, message);
    throw std::invalid_argument(message);
  }
}

}  // namespace zelvor
