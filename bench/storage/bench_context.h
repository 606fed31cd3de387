// What every storage benchmark prints next to its numbers: machine, threads, build, data.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/machine_context.h"
#include "core/array2d.h"

namespace zelvor_bench {

inline void AddStorageContext(size_t rows, size_t row_bytes, uint64_t seed) {
  benchmark::AddCustomContext("cpu_model", zelvor::bench::CpuModel());
  benchmark::AddCustomContext("openmp_max_threads", std::to_string(zelvor::bench::OpenMPThreads()));
  benchmark::AddCustomContext("blas_threads", "not used");
  benchmark::AddCustomContext("build", zelvor::bench::BuildDescription());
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
