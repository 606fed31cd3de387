// Allocation failures no machine can be made to produce on demand: while one of these lives,
// operator new throws std::bad_alloc for the requests it picks, as it would on a machine out
// of memory.
//
// - AllocationLimit: every single request larger than a limit (an allocation that fails
//   halfway through a batch).
// - FailNthAllocationOfSize: the nth request for exactly a given number of bytes counted from
//   its creation, made on whichever thread (failures inside parallel regions, where only a
//   request's size and order tell it apart).
//
// A test binary that uses either gets the replacement operator new for the whole binary;
// unarmed it is malloc. One at a time; the test that arms one must not share the process with
// other threads that make the requests it picks.
#pragma once

#include <cstddef>

namespace zelvor::test_support {

class AllocationLimit {
 public:
  explicit AllocationLimit(size_t largest_bytes);
  ~AllocationLimit();
  AllocationLimit(const AllocationLimit&) = delete;
  AllocationLimit& operator=(const AllocationLimit&) = delete;
};

class FailNthAllocationOfSize {
 public:
  FailNthAllocationOfSize(size_t bytes, size_t nth);
  ~FailNthAllocationOfSize();
  FailNthAllocationOfSize(const FailNthAllocationOfSize&) = delete;
  FailNthAllocationOfSize& operator=(const FailNthAllocationOfSize&) = delete;
};

}  // namespace zelvor::test_support
