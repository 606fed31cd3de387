// Codebook: the k centroids (codewords) of one sub-space.
//
// A quantizer is a std::vector<Codebook> with one entry per sub-space, in sub-space order;
// entry s covers dimensions s * dsub to (s + 1) * dsub - 1 of a vector. The coarse quantizer
// has a single entry spanning the whole vector.
//
// Invariant: centroids.rows == k and centroids.cols == dsub (vector dimension / number of
// codebooks). Readers take the number of codewords from k and the row width from the
// dimension, so both must hold. Copies share the centroid storage.
#pragma once

#include <cstdint>

#include "core/array2d.h"

namespace zelvor::search {

struct Codebook {
  int32_t k = 0;
  Array2D<float> centroids;  // k rows x dsub columns; row i is centroid i
};

}  // namespace zelvor::search
