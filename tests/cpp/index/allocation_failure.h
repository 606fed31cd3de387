// FailNthAllocationOfSize: while one lives, one request to operator new for exactly a given
// number of bytes throws std::bad_alloc, as it would on a machine out of memory: the nth such
// request counted from its creation, made on whichever thread. For failures inside parallel
// regions, where only a request's size and order tell it apart.
//
// The replacement operator new serves the whole test binary; unarmed it is malloc. One at a
// time.
#pragma once

#include <cstddef>

namespace zelvor::testing {

class FailNthAllocationOfSize {
 public:
  FailNthAllocationOfSize(size_t bytes, size_t nth);
  ~FailNthAllocationOfSize();
  FailNthAllocationOfSize(const FailNthAllocationOfSize&) = delete;
  FailNthAllocationOfSize& operator=(const FailNthAllocationOfSize&) = delete;
};

}  // namespace zelvor::testing
