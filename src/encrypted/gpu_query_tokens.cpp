/*
 * Ends a request for GPU query tokens with the no-CUDA message, which goes to the current logger
 * and into the exception.
 */
#include "encrypted/gpu_query_tokens.h"

#include <stdexcept>

#include "core/logger.h"
#include "core/store_config.h"

namespace zelvor_encrypted_index::internal::encrypted_index::gpu {

// The parameter names are commented out because the body reads none of them.
cpu::QueryTokens GenerateQueryTokens(const std::vector<uint32_t>& /*centroids*/,
                                     const std::vector<SaltsAndSeeds>& /*salts_and_seeds*/,
                                     const std::vector<uint32_t>& /*counts*/, unsigned /*depth*/) {
  GetLogger().Log(zelvor::LogLevel::ERROR, zelvor::kNoCudaMessage);
  throw std::runtime_error(zelvor::kNoCudaMessage);
}

}  // namespace zelvor_encrypted_index::internal::encrypted_index::gpu
