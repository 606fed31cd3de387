// What every search benchmark prints about its machine, and the data they share.
//
// Header-only; used by the bench_* programs of this folder only.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/array2d.h"

namespace zelvor::bench {

inline constexpr size_t kBlobDim = 128;
inline constexpr size_t kBlobCentres = 1000;
inline constexpr float kBlobCentreSpread = 4.0f;
inline constexpr unsigned kBlobSeed = 20240611;

struct Blobs {
  Array2D<float> points;
  Array2D<float> queries;    // drawn like the points, after them
  double noise_floor = 0.0;  // mean squared distance of a point to its own centre
};

// n points and n_queries queries of kBlobDim floats: Gaussian blobs around kBlobCentres
// centres drawn with standard deviation kBlobCentreSpread, unit noise, seed kBlobSeed. The
// points do not depend on n_queries.
inline Blobs MakeBlobs(size_t n, size_t n_queries = 0) {
  std::mt19937 rng(kBlobSeed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<size_t> pick(0, kBlobCentres - 1);
  std::vector<float> centres(kBlobCentres * kBlobDim);
  for (float& c : centres) c = kBlobCentreSpread * normal(rng);
  const auto draw = [&](Array2D<float>& out, double* floor) {
    for (size_t i = 0; i < out.rows; ++i) {
      const float* centre = centres.data() + pick(rng) * kBlobDim;
      for (size_t d = 0; d < kBlobDim; ++d) {
        const float noise = normal(rng);
        out.row(i)[d] = centre[d] + noise;
        if (floor != nullptr) *floor += static_cast<double>(noise) * noise;
      }
    }
  };
  Blobs blobs{Array2D<float>(n, kBlobDim), Array2D<float>(n_queries, kBlobDim)};
  double floor = 0.0;
  draw(blobs.points, &floor);
  draw(blobs.queries, nullptr);
  blobs.noise_floor = n == 0 ? 0.0 : floor / static_cast<double>(n);
  return blobs;
}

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

// OpenBLAS's thread count, or -1 when the BLAS library is not OpenBLAS.
inline int BlasThreads() {
  void* get = dlsym(RTLD_DEFAULT, "openblas_get_num_threads");
  if (get == nullptr) return -1;
  int (*get_num_threads)() = nullptr;
  std::memcpy(&get_num_threads, &get, sizeof(get));
  return get_num_threads();
}

}  // namespace zelvor::bench
