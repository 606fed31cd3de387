#include "search/distance.h"

#include <stdexcept>
#include <string>

#include "search/blas_threads.h"

namespace zelvor::search {

namespace {

// Every product below goes through BLAS, so its pool is pinned as soon as the kernels are
// part of the program, before any of them can run.
[[maybe_unused]] const bool kBlasPinnedAtLoad = (PinBlasThreads(), true);

// armadillo checks operand sizes only in debug builds (release builds define ARMA_NO_DEBUG),
// and BLAS would read past the end of the smaller operand, so the kernels check themselves
// and raise the error armadillo would: left^T * right needs equal row counts.
void CheckProductShapes(const arma::fmat& left, const arma::fmat& right) {
  if (left.n_rows == right.n_rows) return;
  throw std::logic_error("matrix multiplication: incompatible matrix dimensions: " + std::to_string(left.n_cols) +
                         "x" + std::to_string(left.n_rows) + " and " + std::to_string(right.n_rows) + "x" +
                         std::to_string(right.n_cols));
}

void CheckCachedNormShape(const arma::fmat& points, const arma::fmat& squared_norms) {
  if (squared_norms.n_rows == points.n_cols && squared_norms.n_cols == 1) return;
  throw std::logic_error("each_col(): incompatible size; expected " + std::to_string(points.n_cols) + "x1, got " +
                         std::to_string(squared_norms.n_rows) + "x" + std::to_string(squared_norms.n_cols));
}

// products(i, j) = b_i.a_j becomes (-2 b_i.a_j + |b_i|^2) + |a_j|^2, clamped at zero when asked.
// The comparison form of the clamp vectorises and sends NaN to 0 as fmax would.
void SquaredDistancesFromProducts(arma::fmat& products, const arma::fmat& b_norms, const arma::fvec& a_norms,
                                  bool clamp_at_zero) {
  const arma::uword n = products.n_rows;
  if (products.n_elem == 0) return;
  for (arma::uword j = 0; j < products.n_cols; ++j) {
    float* column = products.colptr(j);
    const float* row_norms = b_norms.memptr();
    const float column_norm = a_norms[j];
    for (arma::uword i = 0; i < n; ++i) {
      const float distance = (-2.0f * column[i] + row_norms[i]) + column_norm;
      column[i] = clamp_at_zero ? (distance > 0.0f ? distance : 0.0f) : distance;
    }
  }
}

// 0 below 0, 2 above 2; a comparison with NaN is false, so NaN stays NaN.
void ClampToRange(arma::fmat& values) {
  float* p = values.memptr();
  for (arma::uword i = 0; i < values.n_elem; ++i) {
    const float x = p[i];
    p[i] = x < 0.0f ? 0.0f : (x > 2.0f ? 2.0f : x);
  }
}

arma::fmat SquaredEuclidean(const arma::fmat& a, const arma::fmat& b, bool clamp_at_zero) {
  CheckProductShapes(b, a);
  arma::fmat distances = b.t() * a;
  SquaredDistancesFromProducts(distances, SquaredColumnNorms(b), SquaredColumnNorms(a), clamp_at_zero);
  return distances;
}

}  // namespace

float SquaredNorm(const float* x, size_t dim) {
  // Eight independent partial sums, so the loop vectorises without the reassociation the
  // compiler would need -ffast-math for.
  float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  size_t r = 0;
  for (; r + 8 <= dim; r += 8) {
    for (int lane = 0; lane < 8; ++lane) partial[lane] += x[r + lane] * x[r + lane];
  }
  for (int lane = 0; r < dim; ++r, ++lane) partial[lane] += x[r] * x[r];
  return ((partial[0] + partial[1]) + (partial[2] + partial[3])) + ((partial[4] + partial[5]) + (partial[6] + partial[7]));
}

// The squared norm of every column. Plain loops rather than armadillo's sum(square()),
// which touches the (null) storage of a matrix with no rows.
arma::fvec SquaredColumnNorms(const arma::fmat& points) {
  arma::fvec norms(points.n_cols);
  for (arma::uword j = 0; j < points.n_cols; ++j) {
    norms[j] = points.n_rows == 0 ? 0.0f : SquaredNorm(points.colptr(j), points.n_rows);
  }
  return norms;
}

// armadillo's normalise divides a zero column by 1 (it stays zero) and falls back to a
// rescaled sum of squares when the plain one underflows or overflows. Points of dimension 0
// are returned as they are, since normalise would touch their null storage.
arma::fmat UnitColumns(const arma::fmat& points) {
  if (points.n_rows == 0) return points;
  return arma::normalise(points, 2, 0);
}

arma::fmat PairwiseSquaredEuclidean(const arma::fmat& a, const arma::fmat& b) { return SquaredEuclidean(a, b, false); }

arma::fmat PairwiseSquaredEuclideanClamped(const arma::fmat& a, const arma::fmat& b) {
  return SquaredEuclidean(a, b, true);
}

arma::fmat PairwiseSquaredEuclideanCachedNorms(const arma::fmat& a, const arma::fmat& b,
                                               const arma::fmat& b_squared_norms) {
  CheckProductShapes(b, a);
  CheckCachedNormShape(b, b_squared_norms);
  arma::fmat distances = b.t() * a;
  SquaredDistancesFromProducts(distances, b_squared_norms, SquaredColumnNorms(a), true);
  return distances;
}

arma::fmat PairwiseCosine(const arma::fmat& a, const arma::fmat& b) {
  CheckProductShapes(b, a);
  return PairwiseCosineFromUnitColumns(a, UnitColumns(b));
}

arma::fmat PairwiseCosineFromUnitColumns(const arma::fmat& a, const arma::fmat& unit_b) {
  CheckProductShapes(unit_b, a);
  return 1.0f - unit_b.t() * UnitColumns(a);
}

arma::fmat PairwiseCosineClamped(const arma::fmat& a, const arma::fmat& b) {
  arma::fmat distances = PairwiseCosine(a, b);
  ClampToRange(distances);
  return distances;
}

arma::fmat PairwiseCosineClampedFromUnitColumns(const arma::fmat& a, const arma::fmat& unit_b) {
  arma::fmat distances = PairwiseCosineFromUnitColumns(a, unit_b);
  ClampToRange(distances);
  return distances;
}

arma::fvec SquaredEuclideanToVector(const arma::fmat& x, const arma::fvec& v) {
  CheckProductShapes(v, x);
  return SquaredEuclideanToVector(x, v, SquaredColumnNorms(x));
}

arma::fvec SquaredEuclideanToVector(const arma::fmat& x, const arma::fvec& v, const arma::fvec& x_squared_norms) {
  CheckProductShapes(v, x);
  if (x_squared_norms.n_elem != x.n_cols) {
    throw std::logic_error("SquaredEuclideanToVector(): " + std::to_string(x_squared_norms.n_elem) + " norms for " +
                           std::to_string(x.n_cols) + " columns");
  }
  const float v_norm = arma::dot(v, v);
  arma::fvec distances = x.t() * v;
  for (arma::uword j = 0; j < distances.n_elem; ++j) {
    const float distance = (v_norm + x_squared_norms[j]) - 2.0f * distances[j];
    distances[j] = distance > 0.0f ? distance : 0.0f;
  }
  return distances;
}

arma::fvec CosineToVector(const arma::fmat& x, const arma::fvec& v) {
  CheckProductShapes(v, x);
  return CosineToVectorFromUnitColumns(UnitColumns(x), v);
}

arma::fvec CosineToVectorFromUnitColumns(const arma::fmat& unit_x, const arma::fvec& v) {
  CheckProductShapes(v, unit_x);
  float v_norm = v.n_elem == 0 ? 0.0f : arma::norm(v, 2);
  if (v_norm == 0.0f) v_norm = 1.0f;
  const arma::fvec unit_v = v / v_norm;
  arma::fvec distances = 1.0f - unit_x.t() * unit_v;
  ClampToRange(distances);
  return distances;
}

}  // namespace zelvor::search
