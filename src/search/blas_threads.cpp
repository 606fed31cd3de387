#include "search/blas_threads.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace zelvor::search {

namespace {

using SetNumThreads = void (*)(int);

void CallIfPresent(void* scope, const char* symbol) {
  void* address = dlsym(scope, symbol);
  if (address == nullptr) return;
  SetNumThreads set_num_threads = nullptr;
  static_assert(sizeof(set_num_threads) == sizeof(address));
  // dlsym hands out functions as object pointers; POSIX guarantees the round trip.
  std::memcpy(&set_num_threads, &address, sizeof(address));
  set_num_threads(1);
}

}  // namespace

void PinBlasThreads() {
  // The BLAS library reads the variable when it initialises; setting it also covers a
  // library loaded later (OpenBLAS in a module imported after this one).
  setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/0);

  // The library that armadillo loaded is only reachable through the global symbol scope.
  void* scope = dlopen(nullptr, RTLD_LAZY);
  if (scope == nullptr) return;
  CallIfPresent(scope, "openblas_set_num_threads");
  CallIfPresent(scope, "mkl_set_num_threads");
  dlclose(scope);
}

}  // namespace zelvor::search
