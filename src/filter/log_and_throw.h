// Filter failures are logged through the current logger before they are thrown, with the
// thrown text equal to the logged one.
#pragma once

#include <string>

#include "core/logger.h"

namespace zelvor::filter {

template <typename Exception>
[[noreturn]] void LogAndThrow(LogLevel level, const std::string& message) {
  GetLogger().Log(level, message);
  throw Exception(message);
}

}  // namespace zelvor::filter
