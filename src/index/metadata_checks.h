// The checks Upsert makes of the metadata texts before anything is stored.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/logger.h"

namespace zelvor {

// True for a text that stands for "no metadata": empty, or only spaces, tabs, line feeds
// and carriage returns.
[[nodiscard]] bool IsBlankMetadata(const std::string& text);

// A non-empty list must hold one text per vector: otherwise logs at ERROR and throws
// std::invalid_argument "Mismatch between the number of vectors and metadata.".
void RequireMetadataPerVector(const std::vector<std::string>& metadata, size_t vector_count, Logger& logger);

// Every text that is not blank must be strict JSON (no comments, no NaN or Infinity): the
// first that is not is logged at CRITICAL and thrown as std::invalid_argument
// "Invalid JSON metadata at index <i>: <the parser's message>". The text itself is neither
// logged nor thrown: metadata is the user's data.
void RequireParsableMetadata(const std::vector<std::string>& metadata, Logger& logger);

}  // namespace zelvor
