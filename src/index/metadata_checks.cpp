#include "index/metadata_checks.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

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
    // accept() checks without building the document; only a refusal parses again for the text.
    if (IsBlankMetadata(text) || nlohmann::json::accept(text, /*ignore_comments=*/false)) continue;
    std::string reason;
    try {
      const nlohmann::json document =
          nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::parse_error& error) {
      reason = error.what();
    }
    const std::string message = "Invalid JSON metadata at index " + std::to_string(i) + ": " + reason;
    logger.Log(LogLevel::CRITICAL, message);
    throw std::invalid_argument(message);
  }
}

}  // namespace zelvor
