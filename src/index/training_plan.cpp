#include "index/training_plan.h"

#include <omp.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "core/parallel_errors.h"

namespace zelvor {

size_t AutomaticListCount(uint64_t n, uint64_t d) {
  if (n < kMinimumTrainingItems) return 1;
  const double size_factor = n < 100000 ? 4.0 : (n < 1000000 ? 6.0 : 8.0);
  const double dimension_factor = d > 128 ? 1.0 + 0.2 * std::log10(static_cast<double>(d) / 128.0) : 1.0;
  const auto lists = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)) * size_factor * dimension_factor);
  return static_cast<size_t>(std::bit_floor(std::clamp<uint64_t>(lists, 16, 65536)));
}

uint64_t TrainingBatchSize(uint64_t requested, size_t n_lists) {
  if (requested != 0) return requested;
  return n_lists < 1024 ? 8192 : 16384;
}

search::ScalarQuantizer TrainScalarQuantizer(const Array2D<float>& vectors, int32_t bits) {
  const size_t n = vectors.rows;
  const size_t d = vectors.cols;
  std::vector<float> minimum(d, std::numeric_limits<float>::max());
  std::vector<float> maximum(d, -std::numeric_limits<float>::max());
  // Each thread's bound buffers are allocated inside the region, where an exception may not
  // leave: a failed allocation is carried out and thrown once the region has ended.
  ParallelErrors errors(AfterFailure::SkipRest);
#pragma omp parallel
  errors.Run([&] {
    const size_t threads = static_cast<size_t>(omp_get_num_threads());
    const size_t block = (n + threads - 1) / threads;
    const size_t first = std::min(n, static_cast<size_t>(omp_get_thread_num()) * block);
    const size_t last = std::min(n, first + block);
    std::vector<float> low(d, std::numeric_limits<float>::max());
    std::vector<float> high(d, -std::numeric_limits<float>::max());
    for (size_t r = first; r < last; ++r) {
      const float* row = vectors.row(r);
      for (size_t c = 0; c < d; ++c) {
        // Written so that a NaN compares false and never becomes a bound.
        if (row[c] < low[c]) low[c] = row[c];
        if (row[c] > high[c]) high[c] = row[c];
      }
    }
#pragma omp critical(zelvor_sq_range)
    for (size_t c = 0; c < d; ++c) {
      minimum[c] = std::min(minimum[c], low[c]);
      maximum[c] = std::max(maximum[c], high[c]);
    }
  });
  errors.RethrowIfAny();
  const auto top_code = static_cast<float>((uint64_t{1} << bits) - 1);
  search::ScalarQuantizer quantizer;
  quantizer.bits = bits;
  quantizer.scale.resize(d);
  for (size_t c = 0; c < d; ++c) {
    const float range = maximum[c] - minimum[c];
    // Bounds further apart than the largest float overflow the range in single precision;
    // its step of one code still fits.
    const float step = std::isinf(range) ? static_cast<float>((static_cast<double>(maximum[c]) -
                                                               static_cast<double>(minimum[c])) / top_code)
                                         : range / top_code;
    quantizer.scale[c] = range > 0.0f ? step : 1.0f;
  }
  quantizer.minimum = std::move(minimum);
  return quantizer;
}

}  // namespace zelvor
