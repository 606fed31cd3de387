// Pins the thread pools of external BLAS libraries to one thread.
//
// Every parallel loop of the search code already spreads work over OpenMP threads and calls
// BLAS from inside them; a BLAS library that starts its own pool per call would multiply the
// thread count and thrash. The kernels' translation unit calls PinBlasThreads once from a
// static initializer, so it has run before any kernel can be reached.
#pragma once

namespace zelvor::search {

// Sets OPENBLAS_NUM_THREADS to "1" when it is unset (a value the user set is kept), then
// calls openblas_set_num_threads(1) and mkl_set_num_threads(1) for whichever of the two the
// process provides. Either may be missing; nothing fails.
void PinBlasThreads();

}  // namespace zelvor::search
