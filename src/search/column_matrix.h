// Row-major buffers read as column-major armadillo matrices, without copying.
//
// The distance kernels take point sets with one point per column. A row-major matrix of n
// points of dimension d has exactly the element order of a d x n column-major matrix, so the
// kernels read it in place: column j is row j.
//
// Lifetime: the returned matrix borrows the buffer. It must not outlive the storage, and it
// is fixed-size (armadillo refuses to resize it). It is returned const because the inputs are:
// the const_cast below only satisfies armadillo's constructor, nothing writes through it.
#pragma once

#include <armadillo>

#include "core/array2d.h"
#include "search/codebook.h"

namespace zelvor::search {

// `rows` points of `cols` floats each at `data`, as a cols x rows matrix.
inline const arma::fmat ColumnsOf(const float* data, size_t rows, size_t cols) {
  // An empty buffer may have a null pointer, which armadillo must never be handed.
  if (rows == 0 || cols == 0) return arma::fmat(cols, rows);
  return arma::fmat(const_cast<float*>(data), cols, rows, /*copy_aux_mem=*/false, /*strict=*/true);
}

// The rows of `points` as the columns of a dim x n matrix.
inline const arma::fmat ColumnsOf(const Array2D<float>& points) {
  return ColumnsOf(points.data, points.rows, points.cols);
}
inline const arma::fmat ColumnsOf(Array2DView<const float> points) {
  return ColumnsOf(points.data, points.rows, points.cols);
}

// The codewords of `codebook` as the columns of a dsub x k matrix. k comes from codebook.k:
// callers first check that the centroids hold k rows (the Codebook invariant).
inline const arma::fmat CodewordColumns(const Codebook& codebook) {
  return ColumnsOf(codebook.centroids.data, static_cast<size_t>(codebook.k), codebook.centroids.cols);
}

// One vector of `dim` floats as a column vector, in place.
inline const arma::fvec VectorOf(const float* data, size_t dim) {
  if (dim == 0) return arma::fvec();
  return arma::fvec(const_cast<float*>(data), dim, /*copy_aux_mem=*/false, /*strict=*/true);
}

}  // namespace zelvor::search
