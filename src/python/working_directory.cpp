/*
 * Holds one process-wide string, built on first use, which callers change in place.
 */
#include "python/working_directory.h"

namespace zelvor::python {

std::string& WorkingDirectory() {
  static std::string directory;
  return directory;
}

}  // namespace zelvor::python
