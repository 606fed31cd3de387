// PreFilterResult: the coarse codebook a filtered query probes, and where its rows came from.
#pragma once

#include <cstdint>
#include <vector>

#include "index/quantizer_set.h"

namespace zelvor {

struct PreFilterResult {
  // Entry r is the centroid id of row r of the probed coarse codebook.
  std::vector<uint32_t> centroid_mapping;
  // The set whose coarse codebook the probe uses (the index's quantizers, or its reduced
  // set when the filter removed centroids). Not owned; valid until the query ends.
  QuantizerSet* probe_set = nullptr;
};

}  // namespace zelvor
