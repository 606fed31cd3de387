// What every storage benchmark prints next to its numbers: machine, threads, build, data.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/array2d.h"

namespace zelvor_bench {

inline std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

inline void AddStorageContext(size_t rows, size_t row_bytes, uint64_t seed) {
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("openmp_max_threads", std::to_string(omp_get_max_threads()));
  benchmark::AddCustomContext("blas_threads", "not used");
#ifdef NDEBUG
  benchmark::AddCustomContext("build", "optimized, assertions off");
#else
  benchmark::AddCustomContext("build", "WARNING: assertions on; numbers are not representative");
#endif
  benchmark::AddCustomContext("data", std::to_string(rows) + " rows x " + std::to_string(row_bytes) +
                                          " bytes, uniform random bytes, random 64-bit keys, seed " +
                                          std::to_string(seed));
}

// `count` distinct random keys and one row of random bytes per key.
struct BatchData {
  std::vector<uint64_t> keys;
  zelvor::Array2D<unsigned char> rows;
};

inline BatchData MakeBatch(size_t count, size_t row_bytes, uint64_t seed) {
  std::mt19937_64 random(seed);
  BatchData batch{{}, zelvor::Array2D<unsigned char>(count, row_bytes)};
  batch.keys.reserve(count);
  for (size_t i = 0; i < count; ++i) batch.keys.push_back(random() | 1);  // odd: never a map key of tests
  for (size_t i = 0; i < count * row_bytes; ++i) batch.rows.data[i] = static_cast<unsigned char>(random());
  return batch;
}

}  // namespace zelvor_bench
