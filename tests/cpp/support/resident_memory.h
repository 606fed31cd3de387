// The resident memory of the test process, for tests that bound what a call holds at once.
#pragma once

#include <malloc.h>
#include <omp.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace zelvor::test_support {

// Resident memory of this process in KiB, from the named line of /proc/self/status ("VmRSS",
// or "VmHWM" for its peak); 0 when the line cannot be read.
inline uint64_t ResidentKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return 0;
}

// Makes the peak resident size start again from the present one; false where the kernel
// offers no such reset. Blocks of a megabyte and more are mapped and unmapped on their own
// from then on, so the peak counts the memory in use, not what the allocator keeps for reuse.
inline bool ResetResidentPeak() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  std::ofstream clear_refs("/proc/self/clear_refs");
  clear_refs << "5";
  clear_refs.flush();
  return clear_refs.good() && ResidentKiB("VmHWM") <= ResidentKiB("VmRSS") + 1024;
}

// Runs `call` on a team of `threads` OpenMP threads and returns how far the resident size rose
// above where it stood before, in KiB at its peak; nullopt where the peak cannot be reset, and
// under AddressSanitizer, which keeps freed blocks resident.
template <typename Call>
std::optional<uint64_t> PeakGrowthKiB(int threads, Call call) {
#if defined(__SANITIZE_ADDRESS__)
  return std::nullopt;
#endif
  const int saved_threads = omp_get_max_threads();
  omp_set_num_threads(threads);
  std::optional<uint64_t> growth;
  if (ResetResidentPeak()) {
    const uint64_t before = ResidentKiB("VmRSS");
    call();
    growth = ResidentKiB("VmHWM") - before;
  }
  omp_set_num_threads(saved_threads);
  return growth;
}

}  // namespace zelvor::test_support
