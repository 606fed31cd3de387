// Failures of the encrypted layer's free functions: written at ERROR to the layer's current
// logger, then thrown (some contracts throw a shorter text than they log).
#pragma once

#include <string>

#include "core/log_and_throw.h"

namespace zelvor_encrypted_index::internal {

template <typename Exception>
[[noreturn]] void LogAndThrow(const std::string& logged, const std::string& thrown) {
  zelvor::LogAndThrow<Exception>(encrypted_index::GetLogger(), logged, thrown);
}

}  // namespace zelvor_encrypted_index::internal
