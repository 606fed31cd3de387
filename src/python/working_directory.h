// The working directory that set_working_dir records for clients built afterwards.
//
// Thread safety: read and written only with the GIL held.
#pragma once

#include <string>

namespace zelvor::python {

// Empty until set_working_dir is called; an empty text means none was set.
std::string& WorkingDirectory();

}  // namespace zelvor::python
