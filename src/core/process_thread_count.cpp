#include "core/process_thread_count.h"

#include <omp.h>

#include <atomic>

namespace zelvor {
namespace {

std::atomic<int> process_thread_count{0};

}  // namespace

void SetProcessThreadCount(int count) {
  if (count <= 0) return;
  process_thread_count.store(count, std::memory_order_relaxed);
  omp_set_num_threads(count);
}

void ApplyProcessThreadCount() {
  const int count = process_thread_count.load(std::memory_order_relaxed);
  if (count > 0 && omp_get_max_threads() != count) omp_set_num_threads(count);
}

}  // namespace zelvor
