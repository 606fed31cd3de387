// Code assignment and product-quantizer encoding: every vector, in every sub-space, replaced
// by the index of its nearest codeword.
//
// With the coarse codebook (one sub-space spanning the whole vector) AssignCodes gives each
// vector its list; with the product-quantizer codebooks EncodePQ / EncodePQCosine write each
// item's codes straight into the payload rows the caller allocated. Codes encode the vector
// itself, not its residual from the coarse centroid (the codebooks are trained the same way).
//
// Layout: one row per vector, one unsigned 32-bit code per sub-space; codes of vector i are
// at i * cols + s. Ties go to the lower codeword index; a distance that is NaN never wins,
// and a vector with no finite distance (a NaN component) gets code 0.
//
// Failures are logged at ERROR, then thrown as std::invalid_argument; nothing is written:
//   dim not a multiple of the number of codebooks, or no codebooks:
//     "Vector dimension must be divisible by the number of subvectors."
//   a codebook without codewords, or whose centroids are not k x dim / M:
//     "Codebook <s> holds <rows> x <cols> centroids for k = <k>; expected at least one codeword of <dsub> dimensions."
//   (encoders) an output view that is not n x M:
//     "Output view dimensions do not match expected dimensions" (logged with a final full stop)
//
// Thread safety: calls run on the caller's thread and spread work over OpenMP threads;
// inputs are only read.
#pragma once

#include <vector>

#include "core/array2d.h"
#include "core/index_config.h"
#include "search/codebook.h"

namespace zelvor::search {

// Codes of the n rows of `data` against `codebooks` (M entries): a new n x M matrix.
// Euclidean and SquaredEuclidean give the same codes (squared distances); Cosine uses cosine
// distance. Any other metric: std::runtime_error "Unsupported distance metric.".
Array2D<unsigned int> AssignCodes(const Array2D<float>& data, const std::vector<Codebook>& codebooks,
                                  DistanceMetric metric);

// Product-quantizer codes under squared Euclidean distance, written to `out` (n x M).
void EncodePQ(const Array2D<float>& data, const std::vector<Codebook>& pq, Array2DView<unsigned int> out);

// Product-quantizer codes under cosine distance, written to `out` (n x M).
void EncodePQCosine(const Array2D<float>& data, const std::vector<Codebook>& pq, Array2DView<unsigned int> out);

}  // namespace zelvor::search
