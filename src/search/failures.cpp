#include "search/failures.h"

#include <stdexcept>

#include "core/logger.h"

namespace zelvor::search {

void FailUnsupportedMetric() {
  GetLogger().Log(LogLevel::ERROR, kUnsupportedMetricMessage);
  throw std::runtime_error(kUnsupportedMetricMessage);
}

void FailInvalidArgument(const std::string& logged, const std::string& thrown) {
  GetLogger().Log(LogLevel::ERROR, logged);
  throw std::invalid_argument(thrown);
}

}  // namespace zelvor::search
