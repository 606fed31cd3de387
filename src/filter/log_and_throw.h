// Filter failures are logged through the current logger before they are thrown, with the
// thrown text equal to the logged one.
#pragma once

#include <string>

#include "core/log_and_throw.h"

namespace zelvor::filter {

template <typename Exception>
[[noreturn]] void LogAndThrow(LogLevel level, const std::string& message) {
  zelvor::LogAndThrow<Exception>(GetLogger(), message, level);
}

}  // namespace zelvor::filter
