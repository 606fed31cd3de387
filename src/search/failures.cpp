/*
 * Ties each kind of search failure to one exception type and the current logger, so callers choose
 * neither.
 */
#include "search/failures.h"

#include <stdexcept>

#include "core/log_and_throw.h"

namespace zelvor::search {

void FailUnsupportedMetric() { LogAndThrow<std::runtime_error>(GetLogger(), kUnsupportedMetricMessage); }

void FailInvalidArgument(const std::string& logged, const std::string& thrown) {
  LogAndThrow<std::invalid_argument>(GetLogger(), logged, thrown);
}

}  // namespace zelvor::search
