// A logger that writes nothing, for tests that must hand one to a client or an index but do
// not read what it says.
#pragma once

#include "core/logger.h"

namespace zelvor::test_support {

// Only CRITICAL lines pass, and they go to /dev/null. Built on first use and never destroyed:
// indexes, stores and the process's current-logger pointers keep it, and some of them log
// while the process exits.
Logger& QuietLogger();

}  // namespace zelvor::test_support
