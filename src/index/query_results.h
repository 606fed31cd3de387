// QueryResults: the answer to one query call, one entry per query vector in each member.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvor {

struct QueryResults {
  uint64_t n_queries = 0;
  std::vector<std::vector<std::string>> ids;        // best first
  std::vector<std::vector<float>> distances;        // under the index's metric, parallel to ids
  std::vector<int32_t> counts;                      // results per query
  std::vector<std::vector<std::string>> metadata;   // one text per result when asked for, else empty
};

}  // namespace zelvor
