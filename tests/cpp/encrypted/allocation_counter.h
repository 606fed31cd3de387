// Counts calls of the global operator new made on the current thread, to check that the
// fixed-input hashing paths allocate nothing.
#pragma once

#include <cstddef>

namespace zelvor_encrypted_index::testing {

// Number of operator new calls of this thread so far.
size_t AllocationsOnThisThread();

}  // namespace zelvor_encrypted_index::testing
