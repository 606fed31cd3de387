// The choices training makes before any k-means work: how many lists, how large the
// mini-batches, and the scalar quantizer's per-dimension range.
//
// Thread safety: pure functions; TrainScalarQuantizer runs an OpenMP region.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/array2d.h"
#include "search/scalar_quantizer.h"

namespace zelvor {

// Below this many items an index is not trained.
inline constexpr uint64_t kMinimumTrainingItems = 10000;

// The number of lists for n vectors of dimension d when the caller gives none: 1 below
// 10,000 vectors; otherwise sqrt(n) x f x g truncated, with f = 4 below 100,000 vectors, 6
// below 1,000,000 and 8 above, g = 1 + 0.2 log10(d / 128) above dimension 128 (else 1),
// clamped to 16..65,536 and reduced to the largest power of two not above it.
[[nodiscard]] size_t AutomaticListCount(uint64_t n, uint64_t d);

// The k-means mini-batch: the caller's, or 8,192 (16,384 from 1,024 lists up).
[[nodiscard]] uint64_t TrainingBatchSize(uint64_t requested, size_t n_lists);

// The scalar quantizer of `bits` (8 or 16) over the rows of `vectors`: per dimension the
// smallest value and (largest - smallest) / (2^bits - 1), or 1.0 where that is not above 0.
// NaN values never set a bound.
[[nodiscard]] search::ScalarQuantizer TrainScalarQuantizer(const Array2D<float>& vectors, int32_t bits);

}  // namespace zelvor
