/*
 * The static's initialiser runs once, so concurrent first callers share one configured logger.
 */
#include "support/quiet_logger.h"

namespace zelvor::test_support {

Logger& QuietLogger() {
  static Logger* logger = [] {
    auto* made = new Logger();
    made->Configure("critical", true, "/dev/null");
    return made;
  }();
  return *logger;
}

}  // namespace zelvor::test_support
