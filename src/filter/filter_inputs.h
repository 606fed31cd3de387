// What a filter is evaluated against: parsed metadata documents (post-filtering), or the
// summaries of candidate centroids (pre-filtering). Each path reads only its own members.
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "filter/centroid_summary.h"

namespace zelvor::filter {

struct FilterInputs {
  std::vector<nlohmann::json> documents;  // post-filtering: one document per candidate
  MetadataCentroidMap centroid_map;       // pre-filtering: summaries of the filter's fields
  std::vector<uint32_t> centroids;        // pre-filtering: centroid ids, in the order tested
};

}  // namespace zelvor::filter
