#include "search/blas_threads.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zelvor::search {

namespace {

using SetNumThreads = void (*)(int);

constexpr const char* kSetters[] = {"openblas_set_num_threads", "mkl_set_num_threads"};

void CallIfPresent(void* scope, const char* symbol) {
  void* address = dlsym(scope, symbol);
  if (address == nullptr) return;
  SetNumThreads set_num_threads = nullptr;
  static_assert(sizeof(set_num_threads) == sizeof(address));
  // dlsym hands out functions as object pointers; POSIX guarantees the round trip.
  std::memcpy(&set_num_threads, &address, sizeof(address));
  set_num_threads(1);
}

std::vector<std::string> LoadedObjectNames() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') {
          static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &names);
  return names;
}

}  // namespace

void PinBlasThreads() {
  // The BLAS library reads the variable when it initialises; setting it also covers a
  // library loaded later (OpenBLAS in a module imported after this one).
  setenv("OPENBLAS_NUM_THREADS", "1", /*overwrite=*/0);

  // The global scope holds the BLAS library of a program linked against it. A library that
  // came in with a Python extension module is loaded with RTLD_LOCAL and is found only
  // through its own handle, so every loaded object is asked as well.
  if (void* scope = dlopen(nullptr, RTLD_LAZY)) {
    for (const char* setter : kSetters) CallIfPresent(scope, setter);
    dlclose(scope);
  }
  for (const std::string& name : LoadedObjectNames()) {
    void* object = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (object == nullptr) continue;
    for (const char* setter : kSetters) CallIfPresent(object, setter);
    dlclose(object);
  }
}

}  // namespace zelvor::search
