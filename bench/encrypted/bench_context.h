// What every benchmark of the encrypted layer prints next to its numbers.
#pragma once

#include <benchmark/benchmark.h>
#include <omp.h>

#include <fstream>
#include <string>

namespace zelvor_bench {

inline std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown";
}

// Machine, threads and build, plus the data and parameters of this program.
inline void AddEncryptedContext(const std::string& data, const std::string& parameters) {
  benchmark::AddCustomContext("cpu_model", CpuModel());
  benchmark::AddCustomContext("openmp_max_threads", std::to_string(omp_get_max_threads()));
  benchmark::AddCustomContext("blas_threads", "not used");
#ifdef NDEBUG
  benchmark::AddCustomContext("build", "optimized, assertions off");
#else
  benchmark::AddCustomContext("build", "WARNING: assertions on; numbers are not representative");
#endif
  benchmark::AddCustomContext("data", data);
  benchmark::AddCustomContext("parameters", parameters);
}

}  // namespace zelvor_bench
