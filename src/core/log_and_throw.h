// Failures that are written to a logger before they are thrown. Each folder binds these to
// its own current logger in a one-line wrapper; the thrown text is usually the logged one,
// but some callers' contracts throw a shorter text than they log.
#pragma once

#include <string>

#include "core/logger.h"

namespace zelvor {

template <typename Exception>
[[noreturn]] void LogAndThrow(Logger& logger, const std::string& logged, const std::string& thrown,
                              LogLevel level = LogLevel::ERROR) {
  logger.Log(level, logged);
  throw Exception(thrown);
}

template <typename Exception>
[[noreturn]] void LogAndThrow(Logger& logger, const std::string& text, LogLevel level = LogLevel::ERROR) {
  LogAndThrow<Exception>(logger, text, text, level);
}

}  // namespace zelvor
