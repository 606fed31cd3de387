// Which retrieved candidates a filter accepts, judged on their stored metadata texts.
//
// Stored texts are read leniently: an item upserted without metadata (an empty or blank text)
// is the document {}, and a text that is not JSON (written before upsert refused such texts)
// is a document no filter accepts, not a failure of the whole query; so is a text holding a NUL
// byte or nested too deeply to walk safely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/logger.h"

namespace zelvor {

// Positions (ascending) of the texts whose document satisfies `filter` (normal form, validated
// first). Unparsable texts are counted in one WARNING line. Evaluation failures of the filter
// itself (a bad operator below a logical one, a bad pattern) pass through.
[[nodiscard]] std::vector<uint32_t> MatchingMetadata(const std::vector<std::string>& texts,
                                                     const nlohmann::json& filter, Logger& logger);

}  // namespace zelvor
