// What every benchmark prints about the machine it ran on, so its numbers can be compared
// and repeated (CPU, threads, BLAS library, load and build), and a wall-clock timer.
//
// Header-only; shared by the bench_* programs of every folder.
#pragma once

#include <dlfcn.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace zelvor::bench {

inline std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// The shared object that actually provides sgemm_ in this process, and what it says of itself.
inline std::string BlasLibrary() {
  std::string text = "unknown";
  Dl_info info{};
  if (void* sgemm = dlsym(RTLD_DEFAULT, "sgemm_"); sgemm != nullptr && dladdr(sgemm, &info) != 0) {
    char resolved[4096];
    text = realpath(info.dli_fname, resolved) != nullptr ? resolved : info.dli_fname;
  }
  if (void* config = dlsym(RTLD_DEFAULT, "openblas_get_config")) {
    const char* (*get_config)() = nullptr;
    std::memcpy(&get_config, &config, sizeof(config));
    text += std::string(" (") + get_config() + ")";
  }
  return text;
}

// OpenBLAS's thread count, or -1 when the BLAS library is not OpenBLAS (or not loaded).
inline int BlasThreads() {
  void* get = dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
  if (get == nullptr) return -1;
  int (*get_num_threads)() = nullptr;
  std::memcpy(&get_num_threads, &get, sizeof(get));
  return get_num_threads();
}

// Other work on the machine matters: OpenMP's spinning waits then hold cores that the
// working threads need.
inline std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five, fifteen;
  loadavg >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

inline std::string WaitPolicy() {
  const char* policy = std::getenv("OMP_WAIT_POLICY");
  return policy != nullptr ? policy : "unset";
}

inline std::string BuildDescription() {
#ifdef NDEBUG
  return "optimized, assertions off";
#else
  return "WARNING: assertions on; numbers are not representative";
#endif
}

inline int OpenMPThreads() { return omp_get_max_threads(); }

// Wall-clock seconds of one run of `work`, and the best of `repeats` runs.
inline double Seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double BestOf(int repeats, const std::function<void()>& work) {
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) best = std::min(best, Seconds(work));
  return best;
}

}  // namespace zelvor::bench
