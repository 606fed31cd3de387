// Copies of sub-vectors, laid out as the columns of a column-major matrix.
//
// Sub-space s of a vector of dimension dim = M * dsub covers dimensions s * dsub to
// (s + 1) * dsub - 1. Inside a row-major matrix those slices are strided, so the k-means and
// code-assignment loops copy the slices they need (one block of vectors at a time) into a
// dsub x count matrix that the distance kernels take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <armadillo>

#include "core/array2d.h"

namespace zelvor::search {

// Column j = dimensions first_dim .. first_dim + width - 1 of row rows[j] of `data`.
inline arma::fmat GatherSubvectors(const Array2D<float>& data, size_t first_dim, size_t width, const arma::uword* rows,
                                   size_t count) {
  arma::fmat out(width, count, arma::fill::none);
  if (out.n_elem == 0) return out;
  for (size_t j = 0; j < count; ++j) {
    std::memcpy(out.colptr(j), data.row(rows[j]) + first_dim, width * sizeof(float));
  }
  return out;
}

// Column j = the same slice of row first_row + j, for `count` consecutive rows.
inline arma::fmat GatherSubvectors(const Array2D<float>& data, size_t first_dim, size_t width, size_t first_row,
                                   size_t count) {
  arma::fmat out(width, count, arma::fill::none);
  if (out.n_elem == 0) return out;
  for (size_t j = 0; j < count; ++j) {
    std::memcpy(out.colptr(j), data.row(first_row + j) + first_dim, width * sizeof(float));
  }
  return out;
}

}  // namespace zelvor::search
