// Parallel loops for the stores' batch reads that keep exceptions inside the OpenMP region.
#pragma once

#include <cstddef>

#include "core/parallel_errors.h"

namespace zelvor_encrypted_index::internal::backing_store {

// Runs body(i) for every i in [0, n): on the OpenMP team with the static schedule when n is
// above `serial_limit`, on the calling thread otherwise. Iterations must touch disjoint
// outputs. The first exception thrown by any iteration is rethrown once the loop has ended;
// iterations not yet started are then skipped.
template <typename Body>
void ParallelFor(size_t n, size_t serial_limit, Body&& body) {
  zelvor::ParallelErrors errors(zelvor::AfterFailure::SkipRest);
  const long count = static_cast<long>(n);
#pragma omp parallel for schedule(static) if (n > serial_limit)
  for (long i = 0; i < count; ++i) errors.Run([&] { body(static_cast<size_t>(i)); });
  errors.RethrowIfAny();
}

// Runs body(part) for every part in [0, parts) on the OpenMP team, each thread taking the
// next part as it comes free, so that a thread the machine holds back delays the loop by
// one part rather than by its whole share. Parts must touch disjoint outputs. The first
// exception thrown by any part is rethrown once the loop has ended; parts not yet started
// are then skipped.
template <typename Body>
void ParallelForEachPart(size_t parts, Body&& body) {
  zelvor::ParallelErrors errors(zelvor::AfterFailure::SkipRest);
  const long count = static_cast<long>(parts);
#pragma omp parallel for schedule(dynamic, 1) if (parts > 1)
  for (long part = 0; part < count; ++part) errors.Run([&] { body(static_cast<size_t>(part)); });
  errors.RethrowIfAny();
}

}  // namespace zelvor_encrypted_index::internal::backing_store
