// QueryParams: what one query call asks for. EncryptedIndex::Query works on its own copy.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvor {

struct QueryParams {
  uint64_t top_k = 0;             // results wanted per query
  uint64_t n_probes = 0;          // lists probed per query; 0 lets a trained index choose
  std::vector<int32_t> include;   // result fields: 0 distance, 1 metadata (only 1 changes the work)
  bool greedy = false;            // probe expansion factor 1.0 when true, 0.0 when false
  std::string filters;            // metadata filter as JSON text; empty: no filter
};

}  // namespace zelvor
