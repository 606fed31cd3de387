// The GPU counterpart of cpu::GenerateQueryTokens. This build has no GPU code.
#pragma once

#include <cstdint>
#include <vector>

#include "encrypted/centroid_tokens.h"
#include "encrypted/query_tokens.h"

namespace zelvor_encrypted_index::internal::encrypted_index::gpu {

// Always throws std::runtime_error with the no-CUDA text (after logging it).
[[noreturn]] cpu::QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& centroids,
                                                  const std::vector<SaltsAndSeeds>& salts_and_seeds,
                                                  const std::vector<uint32_t>& counts, unsigned depth);

}  // namespace zelvor_encrypted_index::internal::encrypted_index::gpu
