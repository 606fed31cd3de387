// Distance kernels: all distances between two point sets, or between a point set and one
// vector, in single precision, under the squared Euclidean and the cosine measure.
//
// Orientation. Point sets have one point per column: n points of dimension d form a d x n
// matrix (see column_matrix.h to read an Array2D in place). A pairwise kernel given A (d x m)
// and B (d x n) returns an n x m matrix: row i belongs to column i of B, column j to column j
// of A. A to-vector kernel given X (d x n) and v (d) returns n distances, entry j for column j.
//
// Measures. Squared Euclidean |x - y|^2 is always formed from the two squared norms and one
// dot product, so identical points may come out slightly negative. Cosine distance is
// 1 - x.y / (|x| |y|), where a zero vector counts as having norm 1 (its distance to anything
// is exactly 1). No kernel takes square roots: families that report Euclidean distances do.
//
// Clamping, where a kernel says so:
//   clamp-at-zero   max(x, 0) with fmax semantics: negatives and NaN become 0;
//   clamp-to-range  below 0 becomes 0, above 2 becomes 2, NaN stays NaN.
//
// Failures: operands whose dimensions disagree, and a cached-norm column of the wrong shape,
// raise std::logic_error with armadillo's wording ("matrix multiplication: incompatible matrix
// dimensions: ...", "each_col(): incompatible size; ..."). The kernels check this themselves:
// release builds compile armadillo's own checks out (ARMA_NO_DEBUG).
//
// Thread safety: the kernels keep no state; any thread may call them at any time. Matrix
// products go through BLAS, pinned to one thread at load (blas_threads.h).
#pragma once

#include <cstddef>

#include <armadillo>

namespace zelvor::search {

// x.x over `dim` floats, for callers that keep norms of their own (k-means centroids).
float SquaredNorm(const float* x, size_t dim);

// |b_i|^2 + |a_j|^2 - 2 b_i.a_j, evaluated as (-2 b_i.a_j + |b_i|^2) + |a_j|^2; not clamped.
arma::fmat PairwiseSquaredEuclidean(const arma::fmat& a, const arma::fmat& b);

// PairwiseSquaredEuclidean, then clamp-at-zero.
arma::fmat PairwiseSquaredEuclideanClamped(const arma::fmat& a, const arma::fmat& b);

// As PairwiseSquaredEuclidean with |b_i|^2 taken from `b_squared_norms` (n x 1), then
// clamp-at-zero. A norm column of another shape raises armadillo's size-mismatch error.
arma::fmat PairwiseSquaredEuclideanCachedNorms(const arma::fmat& a, const arma::fmat& b,
                                               const arma::fmat& b_squared_norms);

// 1 - a^_j.b^_i, columns normalised to unit length (zero columns stay zero); not clamped.
arma::fmat PairwiseCosine(const arma::fmat& a, const arma::fmat& b);

// PairwiseCosine for a `unit_b` that is already UnitColumns(b), bit for bit, for callers that
// measure many blocks against one point set (code assignment): they normalise it once.
arma::fmat PairwiseCosineFromUnitColumns(const arma::fmat& a, const arma::fmat& unit_b);

// PairwiseCosine, then clamp-to-range.
arma::fmat PairwiseCosineClamped(const arma::fmat& a, const arma::fmat& b);

// PairwiseCosineClamped for a `unit_b` that is already UnitColumns(b), bit for bit: the cosine
// k-means step normalises its centroids once per iteration, not once per block.
arma::fmat PairwiseCosineClampedFromUnitColumns(const arma::fmat& a, const arma::fmat& unit_b);

// (|v|^2 + |x_j|^2) - 2 x_j.v, then clamp-at-zero.
arma::fvec SquaredEuclideanToVector(const arma::fmat& x, const arma::fvec& v);

// 1 - x^_j.v^, then clamp-to-range.
arma::fvec CosineToVector(const arma::fmat& x, const arma::fvec& v);

// For callers that measure one point set against many vectors in turn (k-means++ seeding):
// the per-column work of the two to-vector kernels, done once. Handing its results to the
// overloads below gives bit for bit what the two-argument kernels give.
arma::fvec SquaredColumnNorms(const arma::fmat& points);  // |x_j|^2, one entry per column
arma::fmat UnitColumns(const arma::fmat& points);         // x^_j, zero columns left as they are

// SquaredEuclideanToVector with |x_j|^2 taken from `x_squared_norms` (n entries).
arma::fvec SquaredEuclideanToVector(const arma::fmat& x, const arma::fvec& v, const arma::fvec& x_squared_norms);

// CosineToVector for columns that are already UnitColumns(x).
arma::fvec CosineToVectorFromUnitColumns(const arma::fmat& unit_x, const arma::fvec& v);

}  // namespace zelvor::search
