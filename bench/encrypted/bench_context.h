// What every benchmark of the encrypted layer prints next to its numbers.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "common/machine_context.h"

namespace zelvor_bench {

// Machine, threads and build, plus the data and parameters of this program.
inline void AddEncryptedContext(const std::string& data, const std::string& parameters) {
  benchmark::AddCustomContext("cpu_model", zelvor::bench::CpuModel());
  benchmark::AddCustomContext("openmp_max_threads", std::to_string(zelvor::bench::OpenMPThreads()));
  benchmark::AddCustomContext("blas_threads", "not used");
  benchmark::AddCustomContext("build", zelvor::bench::BuildDescription());
  benchmark::AddCustomContext("data", data);
  benchmark::AddCustomContext("parameters", parameters);
}

}  // namespace zelvor_bench
