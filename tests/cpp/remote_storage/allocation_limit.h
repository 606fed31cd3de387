// AllocationLimit: while one lives, operator new throws std::bad_alloc for any single request
// larger than the limit, as it would on a machine out of memory. For failures no server can
// cause: an allocation that fails halfway through a batch.
//
// The replacement operator new serves the whole test binary; without a limit it is malloc.
// One limit at a time; the test that sets it must not share the process with other threads
// that allocate large blocks.
#pragma once

#include <cstddef>

namespace zelvor_encrypted_index::testing_support {

class AllocationLimit {
 public:
  explicit AllocationLimit(size_t largest_bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace zelvor_encrypted_index::testing_support
